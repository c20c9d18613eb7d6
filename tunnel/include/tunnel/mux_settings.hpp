// The settings every multiplexer connection runs with, and the texts of its
// refusals. Plain constants, shared by the public interface (mux.hpp) and the
// protocol core, which has no Asio in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tunnel::mux {

inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;
inline constexpr std::uint64_t kMaxConnectionReceiveWindow = 1ull << 30;
inline constexpr std::size_t kMaxStreams = 512;
inline constexpr std::size_t kMaxUnackedOutbound = 256;
inline constexpr std::size_t kMaxDataFrameBody = 16 * 1024;
// Inbound streams waiting for accept(): 32 queued plus the one in hand.
inline constexpr std::size_t kInboundQueue = 32;
// How long a stream may stay half-closed without progress before it is reset
// (see mux.hpp). Such streams no longer count toward the stream limit, so the
// bound can be as long as common multiplexers give a half-closed stream.
inline constexpr std::chrono::milliseconds kStreamCloseTimeout{5 * 60 * 1000};
// Streams the host has finished with that may wait for the peer's FIN at once;
// beyond this the one idle longest is reset, so a peer that never closes cannot make the
// connection's memory grow without bound.
inline constexpr std::size_t kMaxLingeringStreams = 4096;

// Texts of the multiplexer's refusals.
inline constexpr std::string_view kDriverGone = "mux driver gone";
inline constexpr std::string_view kMaxStreamsReached = "maximum number of streams reached";
inline constexpr std::string_view kConnectionClosed = "connection is closed";
inline constexpr std::string_view kOutboundLimit = "outbound stream limit reached; retry";
inline constexpr std::string_view kClosedBeforeInbound = "connection closed before inbound stream";

}  // namespace tunnel::mux
