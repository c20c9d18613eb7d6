// The control loop of a real relay session: reads every control message the
// relay sends, opens and closes workspaces in the sandbox backend, answers each
// open with an acknowledgement, and tears every workspace down when it ends.
// Beside it run the heartbeat task (writing through the same control writer)
// and the data-stream handlers (reading the workspace table).
//
// Ownership and threads:
// - WorkspaceTable: one per relay session, shared by reference count with the
//   data-stream handlers. Its plain mutex guards only a look-up, insert,
//   removal or drain; it is never held across a wait of any kind.
// - ControlWriter: the control stream's write half behind an asynchronous
//   mutex, shared by the loop's acknowledgements and the heartbeat task. It is
//   held for exactly one frame and never together with the table's mutex.
// - The loop itself runs on the session's task and is the only reader of the
//   control stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvind/supervisor/audit.hpp"
#include "corvind/config/config.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "sandbox/sandbox.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/control.hpp"

namespace corvind::supervisor {

class Supervisor;

struct WorkspaceEntry {
  daemon_sandbox::SandboxHandle sandbox;
  std::uint16_t port = 0;
  // Who must own the listener on `port` for a data stream to be relayed there:
  // the host uid the workload runs as (Sandbox::workload_uid). nullopt: no
  // listener qualifies.
  std::optional<std::uint32_t> listener_uid;
};

class WorkspaceTable {
 public:
  std::optional<std::uint16_t> port_of(const wsproto::Uuid& workspace) const;
  std::optional<WorkspaceEntry> find(const wsproto::Uuid& workspace) const;
  bool contains(const wsproto::Uuid& workspace) const;
  std::size_t size() const;
  void insert(const wsproto::Uuid& workspace, WorkspaceEntry entry);
  std::optional<WorkspaceEntry> remove(const wsproto::Uuid& workspace);
  std::vector<std::pair<wsproto::Uuid, WorkspaceEntry>> drain();

  // Runs `f` under the lock (for a test-and-act that must be atomic, such as
  // the cap test with its warning). `f` must not wait.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return f(entries_);
  }

 private:
  mutable std::mutex mu_;
  std::map<wsproto::Uuid, WorkspaceEntry> entries_;
};

// A mutex whose lock is awaited: a one-slot channel; lock() fills the slot
// (waiting while it is full), unlock() empties it.
class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}
  // False when the wait was cancelled (the lock is then not held).
  boost::asio::awaitable<bool> lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

class ControlWriter {
 public:
  ControlWriter(const boost::asio::any_io_executor& ex, tunnel::MuxWriteHalf half)
      : mu_(ex), half_(std::move(half)) {}
  // Writes one frame whole under the lock; the error is the TunnelError text
  // (or "cancelled" when the wait for the lock was cancelled).
  boost::asio::awaitable<std::expected<void, std::string>> write(const wsproto::Frame& frame);

 private:
  AsyncMutex mu_;
  tunnel::MuxWriteHalf half_;
};

struct HeartbeatInfo {
  wsproto::DaemonId daemon;
  wsproto::OrgId org;
  wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
  std::string version;
  std::chrono::steady_clock::duration interval;
};

// The heartbeat task of a real session: one heartbeat per tick through
// `writer`. Ends on its first encode failure (WARN "encode heartbeat failed",
// the session goes on) or send failure (WARN "heartbeat send failed; treating
// tunnel as down", then `lost` is triggered); otherwise runs until cancelled.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<ControlWriter> writer, HeartbeatInfo info,
                                            std::shared_ptr<ShutdownLatch> lost);

// Sends workspace_opened; failures are logged, not returned.
boost::asio::awaitable<void> send_workspace_opened(ControlWriter& writer, const wsproto::Uuid& workspace,
                                                   bool ok, std::optional<std::string> reason);

// The WorkspaceSpec for an open: policy (isolating backends only) and image, entrypoint,
// PORT, work directory and limits. The error is the reason text.
std::expected<daemon_sandbox::WorkspaceSpec, std::string> assemble_workspace_spec(
    const Config& config, daemon_sandbox::SandboxKind kind, const wsproto::OpenWorkspace& request,
    std::uint16_t port);

// The default entrypoint of every workspace.
std::vector<std::string> default_entrypoint();

// Runs until `shutdown` is triggered (false) or the tunnel is lost (true: the
// stream ended or failed, or a heartbeat could not be sent). Every workspace
// still in `table` is stopped and destroyed before it returns.
boost::asio::awaitable<bool> run_control_loop(Supervisor& supervisor, tunnel::MuxStream control,
                                              wsproto::DaemonId daemon,
                                              std::shared_ptr<WorkspaceTable> table,
                                              ShutdownLatch& shutdown);

// What the loop borrows of the Supervisor.
struct ControlLoopDeps {
  const Config& config;
  daemon_sandbox::Sandbox& backend;
  audit::AuditLog& audit;
};
boost::asio::awaitable<bool> run_control_loop(ControlLoopDeps deps, tunnel::MuxStream control,
                                              wsproto::DaemonId daemon,
                                              std::shared_ptr<WorkspaceTable> table,
                                              ShutdownLatch& shutdown);

}  // namespace corvind::supervisor
