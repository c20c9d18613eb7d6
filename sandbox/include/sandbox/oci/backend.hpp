// OciBackend: each workspace is one OCI container run by `crun`: a bundle
// directory (config.json and an empty rootfs) under `bundles_dir`, a user
// namespace mapping container user 0 to the daemon's own ids and the rest to a
// subordinate range, cgroup v2 limits, a seccomp filter from the compiled policy
// and, for relay_only and allowlist workspaces, an nftables egress ruleset loaded
// before the container starts.
//
// Construction: `OciBackend()` gives the factory's fixed settings
// (/var/lib/daemon/bundles, /sys/fs/cgroup/daemon.slice, uid/gid 0, subordinate
// ranges 100000+65536, crun, no relay endpoints); `OciBackend(settings)` is for
// tests. Nothing is created on disk until the first create.
//
// The rootfs is created empty and no image is unpacked into it: a container
// runs only a program that something else put there.
//
// The backend is shared by the supervisor's tasks. The container table is
// guarded by one mutex held only to look up, copy, insert or remove an entry,
// never across a runtime command or a file operation. Runtime commands are
// awaited without blocking a thread; the freeze write and the bundle removal run
// on the runtime's blocking pool when there is one (inline otherwise); the
// egress loader blocks the calling task while nft runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/oci/config.hpp"
#include "sandbox/oci/egress.hpp"
#include "sandbox/sandbox.hpp"
#include "support/spawn.hpp"

namespace daemon_sandbox {

class OciBackend final : public Sandbox {
 public:
  explicit OciBackend(oci::OciSettings settings = {});
  ~OciBackend() override = default;
  OciBackend(const OciBackend&) = delete;
  OciBackend& operator=(const OciBackend&) = delete;

  asio::awaitable<SandboxResult<SandboxHandle>> create(WorkspaceSpec spec) override;
  asio::awaitable<SandboxResult<void>> start(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> stop(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> pause(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> destroy(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<ExecResult>> exec(SandboxHandle handle,
                                                  ExecRequest request) override;
  asio::awaitable<SandboxResult<SandboxStatus>> status(SandboxHandle handle) override;
  SandboxKind kind() const override { return SandboxKind::Oci; }
  // `host_uid`: the container's root, which runs the workload, maps to it.
  std::optional<std::uint32_t> workload_uid(const SandboxHandle&) const override { return settings_.host_uid; }

  const oci::OciSettings& settings() const { return settings_; }

  // The runtime's `state` document read: "creating"/"created" Created,
  // "running" Running, "paused" Frozen, "stopped" Stopped; anything else,
  // including a document that is not an object with a string "status", Gone.
  static SandboxState parse_runtime_state(std::string_view state_json);
  // Its "pid" member when it is a whole number in 1..2^32-1.
  static std::optional<std::uint32_t> parse_runtime_pid(std::string_view state_json);

  // Whether the table holds the container id (tests).
  bool has_container(const std::string& id);

 private:
  struct Container {
    std::string freeze_path;
    std::string cgroup_name;
    std::optional<std::vector<oci::EgressDestination>> egress;
  };
  struct RuntimeOutput {
    support::ExitStatus status = support::ExitStatus::exited(0);
    std::string out;
    std::string err;
  };

  // Coroutine arguments are borrowed (callers name them first: GCC 12 destroys
  // temporaries inside co_await expressions twice).
  std::vector<std::string> command(std::string_view verb, const std::string& id) const;
  std::string program() const;
  asio::awaitable<SandboxResult<RuntimeOutput>> run_runtime(std::vector<std::string> argv);
  asio::awaitable<SandboxResult<void>> run_runtime_or_fail(std::string_view verb,
                                                           std::vector<std::string> argv);
  // True when the container stopped (or the runtime no longer knows it) within
  // `stop_wait` (ten seconds).
  asio::awaitable<SandboxResult<bool>> wait_until_stopped(SandboxHandle handle);
  asio::awaitable<SandboxResult<void>> load_egress(SandboxHandle handle, Container entry);

  oci::OciSettings settings_;
  std::mutex mu_;
  std::map<std::string, Container> containers_;
};

}  // namespace daemon_sandbox
