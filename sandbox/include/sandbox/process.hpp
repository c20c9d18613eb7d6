// ProcessBackend: the sandbox backend without isolation. A workspace's
// entrypoint runs as a plain child process of the daemon, in the workspace
// directory, with exactly the WorkspaceSpec's environment; exec runs further children
// there. The table lives in memory only; nothing survives the daemon.
//
// The backend is shared by the supervisor's tasks. One mutex guards the table;
// it is held for look-ups and updates, and by start while it spawns the
// entrypoint (short system calls), never across a wait. Children are killed
// (SIGKILL, with their process group) and reaped when their record is dropped,
// and so when the backend is.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "support/fd.hpp"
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

  asio::awaitable<SandboxResult<SandboxHandle>> create(WorkspaceSpec spec) override;
  asio::awaitable<SandboxResult<void>> start(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> stop(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> pause(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<void>> destroy(SandboxHandle handle) override;
  asio::awaitable<SandboxResult<ExecResult>> exec(SandboxHandle handle,
                                                  ExecRequest request) override;
  asio::awaitable<SandboxResult<SandboxStatus>> status(SandboxHandle handle) override;
  SandboxKind kind() const override { return SandboxKind::Process; }
  // The daemon's own effective uid: the workload is a plain child of it.
  std::optional<std::uint32_t> workload_uid(const SandboxHandle& handle) const override;

  // A command ready to spawn.
  struct Command {
    support::SpawnOptions options;  // program and arguments, environment, working directory
    bool pipe_stdin = false;        // else the null device
    // The working directory, open; options.cwd_fd names it, so it must stay open
    // until the spawn has returned.
    std::shared_ptr<support::UniqueFd> work_dir;
  };

  // The command for `args`, with exactly `env` as its environment and `work_dir`
  // (created with its missing parents) as its working directory; standard input
  // a pipe when `pipe_stdin`, else the null device; standard output and error
  // pipes. Fails with Spawn("empty command") or Spawn("create work_dir {}: {}").
  // The data directory (all of `work_dir` but its last two components) is
  // reached from "/" on open directories, each owned by this user or root and
  // writable by no one else unless sticky (support::open_trusted_directory);
  // the last two components (the daemon's "workspaces" directory and the
  // workspace's own) are created and entered through directory descriptors
  // without following links. The child starts in the directory so opened, so a
  // link or rename there, before or after, never moves a workload elsewhere.
  // The data directory and both below it must also be writable by no one else,
  // sticky or not. Whatever is made here is made so whatever the umask.
  // Anything else fails as a failed create, naming the directory, its owner or
  // mode and what to change. The child leads its own process group and dies
  // with this process (SIGKILL as its parent-death signal).
  static SandboxResult<Command> build_command(const std::vector<std::string>& args, const EnvMap& env,
                                              const std::filesystem::path& work_dir, bool pipe_stdin);

  // A child that is killed (SIGKILL, with its process group) and reaped when it
  // is dropped before its exit status was collected.
  class OwnedChild {
   public:
    explicit OwnedChild(support::Child child) : child_(std::move(child)) {}
    OwnedChild(OwnedChild&&) = default;
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    ~OwnedChild() { kill_and_reap(); }
    support::Child& get() { return child_; }

   private:
    void kill_and_reap();
    support::Child child_;
  };

 private:
  struct Record {
    std::optional<OwnedChild> child;  // held exactly while Running and not seen to exit
    WorkspaceSpec spec;
    SandboxState state = SandboxState::Created;
  };

  std::mutex mu_;
  std::map<std::string, Record> table_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace daemon_sandbox
