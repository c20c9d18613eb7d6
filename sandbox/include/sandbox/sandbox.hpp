// The sandbox interface: what every workspace backend (plain process, OCI
// container, microVM) offers the supervisor, and the records that cross it.
//
// One backend object lives for a whole `run`; the factory (factory.hpp) builds it
// and the supervisor shares it between its tasks. Every operation but `kind` is a
// coroutine that borrows the backend and its arguments until it completes, so the
// caller keeps both alive across the co_await. Operations may run at the same
// time on any threads of the runtime: each backend guards its own tables with
// ordinary mutexes, never held across a wait. A coroutine resumes on the executor
// of the coroutine that awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sandbox/policy.hpp"
#include "wsproto/control.hpp"
#include "wsproto/json_uuid.hpp"

namespace daemon_sandbox {

namespace asio = boost::asio;
using wsproto::Uuid;

enum class SandboxKind : std::uint8_t { Process = 0, Oci = 1, MicroVm = 2 };
// "Process", "Oci", "MicroVm".
std::string_view kind_name(SandboxKind kind);
// The tier a host reports for its backend: 2 minus the kind.
wsproto::IsolationTier isolation_tier(SandboxKind kind);

enum class SandboxState : std::uint8_t { Created = 0, Running = 1, Frozen = 2, Stopped = 3, Gone = 4 };
// "Created", "Running", "Frozen", "Stopped", "Gone": the text messages print for a state.
std::string_view state_name(SandboxState state);

class SandboxError {
 public:
  enum class Kind : std::uint8_t { Io = 0, Unsupported = 1, NotFound = 2, Spawn = 3, Timeout = 4 };

  static SandboxError io(std::error_code ec) { return SandboxError(Kind::Io, {}, ec); }
  static SandboxError unsupported(std::string text) { return SandboxError(Kind::Unsupported, std::move(text)); }
  // `id`: the id of the handle that was not found.
  static SandboxError not_found(std::string id) { return SandboxError(Kind::NotFound, std::move(id)); }
  static SandboxError spawn(std::string text) { return SandboxError(Kind::Spawn, std::move(text)); }
  static SandboxError timeout() { return SandboxError(Kind::Timeout, {}); }

  Kind kind() const { return kind_; }
  // The payload of Unsupported, NotFound and Spawn; empty for the others.
  const std::string& text() const { return text_; }
  // The I/O error of Io; empty for the others.
  std::error_code io_error() const { return ec_; }

  // "io error: {}", "operation not supported on this platform/backend: {}",
  // "sandbox not found: {}", "spawn/exec failed: {}", "exec timed out".
  std::string message() const;

  bool operator==(const SandboxError&) const = default;

 private:
  SandboxError(Kind kind, std::string text, std::error_code ec = {})
      : kind_(kind), text_(std::move(text)), ec_(ec) {}
  Kind kind_;
  std::string text_;
  std::error_code ec_;
};

// The texts a backend reports (as Spawn) for a table lock whose holder failed.
inline constexpr std::string_view kProcessTablePoisoned = "process table lock poisoned";
inline constexpr std::string_view kOciTablePoisoned = "oci container table mutex poisoned";
inline constexpr std::string_view kMicroVmTablePoisoned = "microvm table lock poisoned";
inline constexpr std::string_view kCidLeasesPoisoned = "vsock CID lease table lock poisoned";

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

// Environment maps are ordered by name.
using EnvMap = std::map<std::string, std::string>;

// Everything create needs. The supervisor assembles one per open; a backend that
// needs it after create keeps a copy.
struct WorkspaceSpec {
  Uuid id;                              // the workspace id
  std::string image = "scratch";        // resolved image text (carried, not read)
  std::vector<std::string> entrypoint;  // program (absolute path) and arguments
  std::filesystem::path work_dir;       // process backend: created, used as cwd
  std::optional<CompiledPolicy> policy; // isolating backends only
  EnvMap env;                           // the workload's whole environment
  std::uint64_t memory_bytes = 0;
  std::uint32_t cpus = 0;
};

// Names one sandbox in every call after create.
struct SandboxHandle {
  std::string id;  // the backend's own name: "proc-N", "daemon-ws-<uuid>"
  Uuid workspace;  // the WorkspaceSpec's id
  SandboxKind kind = SandboxKind::Process;
  bool operator==(const SandboxHandle&) const = default;
};

struct SandboxStatus {
  SandboxHandle handle;              // a copy of the handle passed in
  std::optional<std::uint32_t> pid;  // the backend's child, while it holds one
  SandboxState state = SandboxState::Created;
  bool operator==(const SandboxStatus&) const = default;
};

// A command to run inside an existing sandbox.
struct ExecRequest {
  std::vector<std::string> cmd;  // program first; must not be empty
  EnvMap env;                    // the command's whole environment
  // Written to the command's standard input, which is then closed; absent: the
  // null device. (glibc's stdin/stdout/stderr macros expand to themselves, so the
  // member names are safe.)
  std::optional<std::string> stdin;
  std::optional<std::uint64_t> timeout_secs;  // whole seconds; absent: none
};

struct ExecResult {
  std::string stdout;
  std::string stderr;
  // 0-255 for a normal exit; 137 for any death by signal and for a time-out.
  std::int32_t exit_code = 0;
  bool timed_out = false;
  bool operator==(const ExecResult&) const = default;
};

// The exit code an exec reports for a command ended by a signal or a time-out.
inline constexpr std::int32_t kKilledExitCode = 137;

// Time-outs beyond this are treated as this: a u64 count of seconds would
// overflow the clock's arithmetic.
inline constexpr std::uint64_t kMaxTimeoutSecs = 30ull * 365 * 24 * 60 * 60;

class Sandbox {
 public:
  virtual ~Sandbox() = default;

  virtual asio::awaitable<SandboxResult<SandboxHandle>> create(WorkspaceSpec spec) = 0;
  virtual asio::awaitable<SandboxResult<void>> start(SandboxHandle handle) = 0;
  virtual asio::awaitable<SandboxResult<void>> stop(SandboxHandle handle) = 0;
  virtual asio::awaitable<SandboxResult<void>> pause(SandboxHandle handle) = 0;
  virtual asio::awaitable<SandboxResult<void>> destroy(SandboxHandle handle) = 0;
  virtual asio::awaitable<SandboxResult<ExecResult>> exec(SandboxHandle handle,
                                                          ExecRequest request) = 0;
  virtual asio::awaitable<SandboxResult<SandboxStatus>> status(SandboxHandle handle) = 0;
  virtual SandboxKind kind() const = 0;

  // The host user id that a workspace's processes run as, as the host sees it:
  // the owner of every socket its workload opens. The supervisor relays a
  // workspace's traffic only to a listener owned by this user. nullopt: the
  // backend's workloads are not reached through a host listener it can name,
  // and nothing is relayed to them. Synchronous, cannot fail.
  virtual std::optional<std::uint32_t> workload_uid(const SandboxHandle& handle) const = 0;
};

}  // namespace daemon_sandbox
