// The workspaces open in one relay session: each workspace id with its sandbox
// handle, the local port its workload listens on and the user that listener
// must belong to. The control loop inserts an entry after a workspace came up
// and removes it on close or at the session's end; the data-stream handlers
// only look entries up.
//
// One table per relay session, shared by reference count between the control
// loop and the data-stream handlers, which run on other threads. Its plain
// mutex guards only a look-up, insert, removal or drain; it is never held
// across a wait of any kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "support/fd.hpp"
#include "wsproto/json_uuid.hpp"

namespace corvind::supervisor {

// A workload that may still be starting: the open is acknowledged once it has
// been started, before it listens, so a stream may find its port refused.
struct WorkloadStart {
  std::chrono::steady_clock::time_point at;  // when the sandbox's start returned
  // A pidfd of the workload's process: readable once it has ended.
  std::shared_ptr<const support::UniqueFd> pidfd;
};

struct WorkspaceEntry {
  daemon_sandbox::SandboxHandle sandbox;
  std::uint16_t port = 0;
  // Who must own the listener on `port` for a data stream to be relayed there:
  // the host uid the workload runs as (Sandbox::workload_uid). nullopt: no
  // listener qualifies.
  std::optional<std::uint32_t> listener_uid;
  // nullopt: not known, and a refused connect is final.
  std::optional<WorkloadStart> started;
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

}  // namespace corvind::supervisor
