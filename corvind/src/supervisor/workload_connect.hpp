// Reaching a data stream's workload: the connect to the workspace's port on
// 127.0.0.1, the check that the server's end of that connection is the
// workspace's, the looks and connects again while it is not there yet, and the
// stream's reset, which ends all of it at once. Runs in the stream's handler,
// on its executor; the socket is the handler's.
//
// A completed connect is not yet a connection to the workload: the listener
// that holds it must be the workspace's user's (listener_check.hpp) before a
// byte goes there. The listeners of the port are looked up before each connect
// (another user's gets no connection) and again once the server's end of the
// connection is found. Each "not yet" has its own wait, all on a timer and all
// within `bound`, which also bounds the TCP connect itself:
// - an end that is missing (a listener whose queues are full answered with a
//   SYN cookie, which exists on the server only once the client sends a
//   segment, and would then be taken by whichever listener holds the port) is
//   looked at a few times (the handshake's last step may still be on its
//   way), then the connection is dropped with a reset and made again after a
//   back-off;
// - a connection no listener was seen holding throughout (none in a look, or
//   the listener was replaced), one accepted under another uid by a process
//   not shown to hold the listener, and one reset before its check (the
//   listener closed with it queued) are dropped and made again after a
//   back-off;
// - a connect refused while the workload is alive and was started less than
//   `bound` ago (it has not bound its port yet) is made again after a short
//   back-off; once the workload has ended, or is older, a refusal is final.
// A connection held by the workspace's listener is relayed at once, whether
// half-open, queued or accepted (by the workload's user, or by a process that
// holds the listener): a workload that never takes it is the
// relay's to give up on. Only another user's listener, or listeners that
// cannot be learnt, are refused at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "corvind/supervisor/workspace_table.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/json_uuid.hpp"

namespace corvind::supervisor {

enum class Reached { Yes, No, Reset };

// Reaches the workload of `entry` (its port, owner and start), or stops at once
// when the stream is reset (a relay that resets streams during their connects
// holds no descriptor for them). `stream` and `socket` are the caller's and
// outlive the call; on Reset the socket is closed.
boost::asio::awaitable<Reached> reach_workload(tunnel::MuxStream* stream, boost::asio::ip::tcp::socket* socket,
                                               wsproto::Uuid workspace, WorkspaceEntry entry,
                                               std::chrono::steady_clock::duration bound);

// Whether a workload may still be about to listen: it runs and was started
// less than `bound` before `now`. False when its start is not known.
bool workload_starting(const std::optional<WorkloadStart>& started, std::chrono::steady_clock::duration bound,
                       std::chrono::steady_clock::time_point now);

}  // namespace corvind::supervisor
