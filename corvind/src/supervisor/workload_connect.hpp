// Reaching a data stream's workload: the connect to the workspace's port on
// 127.0.0.1, the check that the server's end of that connection is the
// workspace's, the connects again while it does not appear, and the stream's
// reset, which ends all of it at once. Runs in the stream's handler, on its
// executor; the socket is the handler's.
//
// A completed connect is not yet a connection to the workload: the server's end
// must be found by its exact four-tuple and belong to the workspace's user
// before a byte goes there. A listener whose queues are full leaves that end
// missing (a SYN cookie's connection exists on the server only once the client
// sends a segment, which we never do for this) or half-open for a second or
// more. "Not yet" is asked again a few times on a timer (the handshake's last
// step may simply still be on its way), then the connection is dropped with a
// reset (no FIN that could complete a half-open request) and made again after a
// back-off, within `bound` in all. Only a wrong owner, or an owner that cannot
// be learnt, is refused at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tunnel/mux.hpp"
#include "wsproto/json_uuid.hpp"

namespace corvind::supervisor {

enum class Reached { Yes, No, Reset };

// Reaches the workload, or stops at once when the stream is reset (a relay
// that resets streams during their connects holds no descriptor for them).
// `stream` and `socket` are the caller's and outlive the call; on Reset the
// socket is closed.
boost::asio::awaitable<Reached> reach_workload(tunnel::MuxStream* stream, boost::asio::ip::tcp::socket* socket,
                                               wsproto::Uuid workspace, std::uint16_t port,
                                               std::optional<std::uint32_t> owner,
                                               std::chrono::steady_clock::duration bound);

}  // namespace corvind::supervisor
