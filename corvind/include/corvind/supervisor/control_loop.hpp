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
#include <memory>
#include <string_view>

#include "corvind/config/config.hpp"
#include "corvind/supervisor/audit.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind/supervisor/workspace_table.hpp"
#include "sandbox/sandbox.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/ids.hpp"

namespace corvind::supervisor {

class Supervisor;

// `supervisor` and `shutdown` are the caller's and outlive the loop.
// Runs until `shutdown` is triggered (false) or the tunnel is lost (true: the
// stream ended or failed, or a heartbeat could not be sent). Every workspace
// still in `table` is stopped and destroyed before it returns.
boost::asio::awaitable<bool> run_control_loop(Supervisor* supervisor, tunnel::MuxStream control,
                                              wsproto::DaemonId daemon,
                                              std::shared_ptr<WorkspaceTable> table,
                                              ShutdownLatch* shutdown);

// What the loop borrows of the Supervisor.
struct ControlLoopDeps {
  const Config& config;
  daemon_sandbox::Sandbox& backend;
  audit::AuditLog& audit;
};
boost::asio::awaitable<bool> run_control_loop(ControlLoopDeps deps, tunnel::MuxStream control,
                                              wsproto::DaemonId daemon,
                                              std::shared_ptr<WorkspaceTable> table,
                                              ShutdownLatch* shutdown);

// A relay connection that ended under the loop is reported by the session
// with the loop's own two texts: INFO "relay closed the control stream" for an
// orderly end (`clean_connection_end` of the multiplexer's end reason), else
// WARN "control stream read error; treating tunnel as down" with the reason as
// `error`. The loop itself reports only a control stream that ended or failed
// while its connection runs.
bool clean_connection_end(std::string_view reason);
void report_connection_end(std::string_view reason);

}  // namespace corvind::supervisor
