// The control loop of a real relay session: reads every control message the
// relay sends and hands each to its handler (workspace_requests), one at a
// time, until a shutdown is requested or the tunnel is lost; then tears every
// workspace of the session down. Beside it run the heartbeat task, which it
// starts and cancels and which writes through the same control writer, and the
// data-stream handlers, which read the workspace table.
//
// The loop runs on the session's task and is the only reader of the control
// stream; it owns the control writer (shared with the heartbeat task) and
// shares the session's workspace table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "corvind/config/config.hpp"
#include "corvind/supervisor/audit.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind/supervisor/workspace_table.hpp"
#include "sandbox/sandbox.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/ids.hpp"

namespace corvind::supervisor {

class Supervisor;

// Why the control loop ended. Every end but Shutdown is a lost tunnel.
enum class LoopEnd : std::uint8_t {
  Shutdown,         // the shutdown signal
  StreamEnded,      // the control stream ended or failed, or its connection ended
  HeartbeatFailed,  // a heartbeat could not be sent
};

// `supervisor` and `shutdown` are the caller's and outlive the loop;
// `connection` is the control stream's multiplexer, read for how it ended.
// Runs until `shutdown` is triggered or the tunnel is lost. The loss is told
// once, by whichever of the loop and its heartbeat task meets it first, and
// always before the teardown: INFO "relay closed the control stream" for a
// stream the relay closed or an orderly end of its connection (the relay's
// close, a WebSocket Close, the host's own close), else WARN "control stream
// read error; treating tunnel as down" from the loop or WARN "heartbeat send
// failed; treating tunnel as down" from the heartbeat task, with the error:
// the connection's end reason when the connection ended, the read's or
// write's error otherwise. A shutdown tells nothing of the connection. Every
// workspace still in `table` is then stopped and destroyed before it returns.
boost::asio::awaitable<LoopEnd> run_control_loop(Supervisor* supervisor, tunnel::Mux connection,
                                                 tunnel::MuxStream control, wsproto::DaemonId daemon,
                                                 std::shared_ptr<WorkspaceTable> table, ShutdownLatch* shutdown);

// What the loop borrows of the Supervisor.
struct ControlLoopDeps {
  const Config& config;
  daemon_sandbox::Sandbox& backend;
  audit::AuditLog& audit;
};
boost::asio::awaitable<LoopEnd> run_control_loop(ControlLoopDeps deps, tunnel::Mux connection,
                                                 tunnel::MuxStream control, wsproto::DaemonId daemon,
                                                 std::shared_ptr<WorkspaceTable> table, ShutdownLatch* shutdown);

}  // namespace corvind::supervisor
