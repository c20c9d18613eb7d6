// The relay pump: the bytes of one admitted data stream between the relay
// and its workload's TCP connection, both directions in one task, with the
// watch that ends them when the stream is reset or its connection ends.
// Runs in the stream's handler, on its executor; nothing here is shared with
// another stream but the relay buffers (stream_memory.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "corvind/supervisor/kept_streams.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// The workspace's output is cut into data frames of at most this much: each
// area of a scatter read holds one frame's payload.
inline constexpr std::size_t kRelayChunk = 16384;

// One scatter read fills up to this many chunks, each already behind its
// record prefix and frame header, and the records go to the stream in one
// write (one pass through the connection instead of one per frame); a read
// that comes back short ends the batch, so nothing waits for bytes that are
// not there.
inline constexpr std::size_t kRelayBatch = 4;

// Relay-to-workspace reads take up to this much of a stream at once; a record
// larger than that goes to the workspace in pieces as it arrives. Relays commonly send
// four records of 16 KiB payloads in one stream write: the buffer holds all
// four whole, so they reach the workspace in one system call (64 KiB held
// only three, and every such write cost two).
inline constexpr std::size_t kRelayReadBuffer = 80 * 1024;

// Relays `stream` to and from `socket`, a connection to its workload, until
// neither direction can carry more, then closes the socket. The frames the
// host sends carry `s`, the stream number of the open record. `place`, when not
// null, is the stream's place (the caller's; it outlives the call): once the
// relay has ended its side, the stream may be kept, and cut (reset, with no
// close record) to free its place.
// `drain_stall` bounds a workload that takes nothing once the connection has
// ended.
boost::asio::awaitable<void> relay_stream(tunnel::MuxStream stream, std::uint32_t s,
                                          boost::asio::ip::tcp::socket socket, KeptStreams::Place* place,
                                          std::chrono::steady_clock::duration drain_stall);

}  // namespace corvind::supervisor
