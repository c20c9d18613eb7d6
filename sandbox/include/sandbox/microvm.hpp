// The microVM backend: one VM per workspace, each run by its own VMM process,
// driven through the VMM's REST API over a Unix socket (vmm_api.hpp) and reached
// for exec through an agent in the guest over vsock.
//
// Create always refuses in this version, so the VM table and the vsock lease
// table stay empty and every other operation answers NotFound. The operations
// are nonetheless built in full for tables that hold VMs; tests fill the tables
// through `insert_vm` and `lease_cid`.
//
// The backend object is shared by every task of a `run`. Its two tables have one
// mutex each; no operation holds both, and neither is held across a request, a
// signal, a wait or the vsock exchange.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sandbox/sandbox.hpp"
#include "sandbox/vmm_api.hpp"
#include "support/spawn.hpp"

namespace daemon_sandbox {

inline constexpr std::string_view kVmStateRoot = "/var/lib/daemon/vms";
inline constexpr std::string_view kVmRunRoot = "/tmp/daemon-vm";
inline constexpr std::string_view kVmmProgram = "cloud-hypervisor";
inline constexpr std::uint32_t kCidFirst = 10000;
inline constexpr std::uint32_t kCidLast = 50000;
inline constexpr std::uint32_t kAgentPort = 8080;

// The directories and files of one VM, from the workspace UUID.
struct VmPaths {
  std::filesystem::path state_dir;    // <state root>/<uuid>
  std::filesystem::path run_dir;      // <run root>/<uuid>
  std::filesystem::path api_socket;   // run_dir/api.sock
  std::filesystem::path vsock_socket; // run_dir/vsock.sock
  std::filesystem::path vm_json;      // state_dir/vm.json
  std::filesystem::path vmm_log;      // state_dir/ch.log
};

// One VM: its VMM process (owned: nothing else reaps it) and its API socket.
struct VmRecord {
  std::shared_ptr<support::Child> vmm;  // may be null in tests
  std::filesystem::path api_socket;
};

// The vsock context ids leased to workspaces.
struct CidLeases {
  std::map<Uuid, std::uint32_t> by_workspace;
  std::set<std::uint32_t> in_use;
  std::uint32_t first = kCidFirst;
  std::uint32_t last = kCidLast;
};

class MicroVmBackend final : public Sandbox {
 public:
  struct Settings {
    std::filesystem::path state_root{kVmStateRoot};
    std::filesystem::path run_root{kVmRunRoot};
    std::string vmm_program{kVmmProgram};
    // Opens a connected stream to the guest agent; tests hand in one end of a
    // socketpair instead of an AF_VSOCK socket.
    VsockConnector vsock_connect = vsock_connect_default;
  };

  MicroVmBackend() : MicroVmBackend(Settings{}) {}
  explicit MicroVmBackend(Settings settings);

  VmPaths vm_paths(const Uuid& workspace) const;

  asio::awaitable<SandboxResult<SandboxHandle>> create(WorkspaceSpec spec) override;
  asio::awaitable<SandboxResult<void>> start(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> stop(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> pause(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> destroy(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<ExecResult>> exec(SandboxHandle handle,
                                                  ExecRequest request) override;
  asio::awaitable<SandboxResult<SandboxStatus>> status(SandboxHandle handle) override;
  SandboxKind kind() const override { return SandboxKind::MicroVm; }
  // None: a guest's server is not a host listener of a user we could name
  // (and create refuses, so no workspace of this backend is ever open).
  std::optional<std::uint32_t> workload_uid(const SandboxHandle&) const override { return std::nullopt; }

  // What a successful create would record; used by tests.
  void insert_vm(const std::string& id, VmRecord record);
  void lease_cid(const Uuid& workspace, std::uint32_t cid);
  bool has_vm(const std::string& id) const;
  std::optional<std::uint32_t> leased_cid(const Uuid& workspace) const;

 private:
  // The API socket path of the handle's VM (NotFound when missing).
  SandboxResult<std::filesystem::path> api_socket_of(const SandboxHandle& handle) const;
  asio::awaitable<SandboxResult<void>> vmm_call(SandboxHandle handle, VmmEndpoint endpoint);

  Settings settings_;
  mutable std::mutex vms_mutex_;
  std::map<std::string, VmRecord> vms_;
  mutable std::mutex leases_mutex_;
  CidLeases leases_;
};

// The text of create's refusal (shown after "operation not supported on this
// platform/backend: ").
std::string microvm_unsupported_text(std::string_view operation);

}  // namespace daemon_sandbox
