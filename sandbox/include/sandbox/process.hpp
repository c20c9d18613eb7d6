// ProcessBackend: the sandbox backend without isolation. A workspace's
// entrypoint runs as a plain child process of the daemon, in the workspace
// directory, with exactly the spec's environment; exec runs further children
// there. The table lives in memory only; nothing survives the daemon.
//
// The backend is shared by the supervisor's tasks. One mutex guards the table;
// it is held for look-ups and updates, and by start while it spawns the
// entrypoint (short system calls), never across a wait. Children are killed
// (SIGKILL) and reaped when their record is dropped, and so when the backend is.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "support/spawn.hpp"

namespace daemon_sandbox {

inline constexpr std::string_view kPauseUnsupported =
    "freeze: process backend has no cgroup freezer (dev backend, PLAN \u00a78.1)";

class ProcessBackend final : public Sandbox {
 public:
  ProcessBackend() = default;
  ~ProcessBackend() override = default;
  ProcessBackend(const ProcessBackend&) = delete;
  ProcessBackend& operator=(const ProcessBackend&) = delete;

  asio::awaitable<SandboxResult<SandboxHandle>> create(const WorkspaceSpec& spec) override;
  asio::awaitable<SandboxResult<void>> start(const SandboxHandle& handle) override;
  asio::awaitable<SandboxResult<void>> stop(const SandboxHandle& handle) override;
  asio::awaitable<SandboxResult<void>> pause(const SandboxHandle& handle) override;
  asio::awaitable<SandboxResult<void>> destroy(const SandboxHandle& handle) override;
  asio::awaitable<SandboxResult<ExecResult>> exec(const SandboxHandle& handle,
                                                  const ExecRequest& request) override;
  asio::awaitable<SandboxResult<SandboxStatus>> status(const SandboxHandle& handle) override;
  SandboxKind kind() const override { return SandboxKind::Process; }

  // The spawn options for a command: the arguments, exactly `env` as the
  // environment, `work_dir` (created with its parents) as working directory,
  // standard input a pipe when `pipe_stdin` else the null device. `outputs`
  // says whether standard output and error are pipes (exec) or the null device
  // (the workload, whose output nobody reads). Fails with Spawn("empty command")
  // or Spawn("create work_dir {}: {}").
  static SandboxResult<support::SpawnOptions> build_command(const std::vector<std::string>& args,
                                                            const EnvMap& env,
                                                            const std::filesystem::path& work_dir,
                                                            bool pipe_stdin, bool pipe_outputs);

 private:
  struct Record {
    std::optional<support::Child> child;  // held exactly while Running and not seen to exit
    WorkspaceSpec spec;
    SandboxState state = SandboxState::Created;
  };

  std::mutex mu_;
  std::map<std::string, Record> table_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace daemon_sandbox
