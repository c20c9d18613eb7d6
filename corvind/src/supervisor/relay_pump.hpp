// The relay pump: the bytes of one admitted data stream between the relay
// and its workload's TCP connection, both directions in one task, with the
// watch that ends them when the stream is reset or its connection ends.
// Runs in the stream's handler, on its executor; nothing here is shared with
// another stream but the relay buffers (stream_memory.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "corvind/supervisor/kept_streams.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// Relays `stream` to and from `socket`, a connection to its workload, until
// neither direction can carry more, then closes the socket. The frames the
// host sends carry `s`, the stream number of the open record. `place`, when not
// null, is the stream's place (the caller's; it outlives the call): once the
// relay has ended its side, the stream may be kept and chosen to end.
// `drain_stall` bounds a workload that takes nothing once the connection has
// ended.
boost::asio::awaitable<void> relay_stream(tunnel::MuxStream stream, std::uint32_t s,
                                          boost::asio::ip::tcp::socket socket, KeptStreams::Place* place,
                                          std::chrono::steady_clock::duration drain_stall);

}  // namespace corvind::supervisor
