// Data streams of a real relay session: every stream the relay opens after the
// control stream names a workspace and a channel in its first frame. Health
// probes are answered here; "http", "file" and "ws" are relayed to the
// workspace's port on 127.0.0.1; anything else is closed.
//
// One accept task per relay session hands each stream to a handler task of its
// own at once (a full inbound queue would stall the whole connection) and never
// waits for one. A handler owns its stream and its TCP connection; it reads the
// workspace table only for one port look-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "corvind/supervisor/control_loop.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// Workspace-to-relay reads go into one buffer of this size; each read becomes
// at most one data frame.
inline constexpr std::size_t kRelayChunk = 16384;

// Accepts inbound streams until the multiplexer closes (DEBUG "data-stream
// accept ended (mux closed)") or the task is cancelled.
boost::asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table,
                                                 std::int64_t start_time);

// One data stream from its open frame to the end of its relaying. The error is
// the outermost context text that the task logs.
boost::asio::awaitable<std::expected<void, std::string>> handle_data_stream(
    tunnel::MuxStream stream, std::string version, std::shared_ptr<WorkspaceTable> table,
    std::int64_t start_time);

// Seconds since `start_time`, 0 when the clock reads earlier; never overflows.
std::uint64_t uptime_secs(std::int64_t now, std::int64_t start_time);

}  // namespace corvind::supervisor
