// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sandbox/oci/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "cat.hpp"
#include "support/child_io.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/fd.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "wsproto/json.hpp"

namespace daemon_sandbox {

namespace {

using oci::cat;
namespace json = wsproto::json;

// The log target for warnings from destroy.
constexpr std::string_view kLogTarget = "daemon_sandbox::oci::runtime";
constexpr std::string_view kEmDash = " \u2014 ";
// The interval between state queries while wait_until_stopped waits.
constexpr auto kStatePoll = std::chrono::milliseconds(100);
// The most of create's standard error that a failure quotes.
constexpr std::size_t kCaptureLimit = 64 * 1024;

// Runtime commands see only a standard search path.
std::vector<std::string> child_env() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

std::string exit_text(const support::ExitStatus& status) {
  // When status has no exit code the text is "by signal"; exit code 1 reads "1".
  return status.code() ? std::to_string(*status.code()) : std::string("by signal");
}

std::string runtime_exited(std::string_view verb, const support::ExitStatus& status, std::string_view err) {
  // Standard error is decoded lossily and trimmed, giving for example "oci start: runtime exited 1
  // — " followed by the message.
  const std::string text = support::utf8_lossy(err);
  return cat("oci ", verb, ": runtime exited ", exit_text(status), kEmDash, support::trim_white_space(text));
}

// Runs `job` on the runtime's blocking pool, or in place when no runtime is set.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_thread(F job) {
  if (auto* rt = support::Runtime::current()) co_return co_await support::run_blocking(rt->blocking_pool(), job);
  co_return job();
}

// The first file-system error of removing `dir` and everything below it; a
// directory that is already gone is an error too (nothing was cleaned up).
std::error_code remove_tree(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat comes first so that a directory already gone reports its errno; remove_all alone would
  // succeed on a missing path.
  if (::lstat(dir.c_str(), &st) != 0) return support::errno_code(errno);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec;
}

// The blocking jobs of pause and destroy, made outside the coroutines that run
// them: a closure type defined in a coroutine's body has its copy and move
// constructors taken for the coroutine's own reference parameters by the
// check that keeps those out.
auto freeze_job(std::string path) {
  return [path = std::move(path)]() -> std::error_code {
    // Writing "1" to the cgroup's cgroup.freeze file freezes the processes in that cgroup.
    auto fd = support::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return fd.error();
    auto written = support::write_all(fd->get(), "1");
    if (!written) return written.error();
    // The close is checked as well, since a write error can surface only when the file is closed.
    auto closed = fd->close();
    return closed ? std::error_code{} : closed.error();
  };
}

auto remove_tree_job(std::filesystem::path dir) {
  return [dir = std::move(dir)]() { return remove_tree(dir); };
}

}  // namespace

OciBackend::OciBackend(oci::OciSettings settings) : settings_(std::move(settings)) {}

std::string OciBackend::program() const {
  // An explicit runtime_program path overrides the program named by the runtime setting.
  return settings_.runtime_program.empty() ? std::string(oci::runtime_name(settings_.runtime))
                                           : settings_.runtime_program.string();
}

std::vector<std::string> OciBackend::command(std::string_view verb, const std::string& id) const {
  return {program(), std::string(verb), id};
}

bool OciBackend::has_container(const std::string& id) {
  std::lock_guard lock(mu_);
  // mu_ guards containers_ here and in every other method that reads or changes it.
  return containers_.contains(id);
}

// Writes the bundle, runs the runtime's create with standard error captured to a file, and records
// the container only once create has succeeded; start and pause look that record up by container
// id, and destroy erases it.
asio::awaitable<SandboxResult<SandboxHandle>> OciBackend::create(WorkspaceSpec spec) {
  if (spec.entrypoint.empty())
    co_return std::unexpected(SandboxError::spawn("OCI bundle requires a non-empty entrypoint"));
  const auto paths = oci::bundle_paths(settings_.bundles_dir, spec.id);
  // The id ranges are checked before anything is written, so a bad range leaves no bundle behind.
  if (auto r = oci::check_id_range("subuid", settings_.host_uid, settings_.subuid); !r)
    co_return std::unexpected(r.error());
  if (auto r = oci::check_id_range("subgid", settings_.host_gid, settings_.subgid); !r)
    co_return std::unexpected(r.error());
  const auto doc = oci::build_oci_spec(spec, settings_);
  if (auto r = oci::write_oci_config(paths, doc); !r) {
    std::error_code ignored;
    // A failed config write removes the partly written bundle directory; errors from that removal
    // are ignored.
    std::filesystem::remove_all(paths.dir, ignored);
    co_return std::unexpected(r.error());
  }
  const std::string id = oci::container_id(spec.id);
  const std::string leaf = oci::cgroup_name(spec.id);

  Container entry;
  entry.cgroup_name = leaf;
  // pause later writes this file directly instead of calling the runtime.
  entry.freeze_path = (std::filesystem::path(settings_.cgroup_parent) / leaf / "cgroup.freeze").string();
  if (spec.policy) {
    const auto& net = spec.policy->net;
    // For Deny, parsed keeps its default empty vector, so the error check passes and egress stays
    // unset; RelayOnly takes its endpoints from the settings and Allowlist from the policy.
    std::expected<std::vector<oci::EgressDestination>, std::string> parsed;
    if (net.kind == wsproto::NetPolicy::Kind::RelayOnly) parsed = oci::parse_egress_list(settings_.relay_endpoints);
    if (net.kind == wsproto::NetPolicy::Kind::Allowlist) parsed = oci::parse_egress_list(net.endpoints);
    if (!parsed) co_return std::unexpected(SandboxError::unsupported(parsed.error()));
    if (net.kind != wsproto::NetPolicy::Kind::Deny) entry.egress = std::move(*parsed);
  }
  // prepare_rootfs runs after the config is written and before the runtime sees the bundle.
  if (settings_.prepare_rootfs) settings_.prepare_rootfs(paths);

  support::SpawnOptions opts{{program(), "create", "--bundle", support::utf8_lossy(paths.dir.native()), id},
                             child_env()};
  const auto capture_path = paths.dir / "create.stderr";
  auto capture = support::open_fd(capture_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!capture)
    co_return std::unexpected(
        SandboxError::spawn(cat("oci create: open stderr capture: ", support::error_code_text(capture.error()))));
  const std::string runtime(oci::runtime_name(settings_.runtime));
  auto spawn_failed = [&](std::error_code ec) {
    return std::unexpected(SandboxError::spawn(cat("oci create: spawn ", runtime, ": ", support::error_code_text(ec))));
  };
  // The container's init inherits these: a pipe here would never reach its end.
  auto null_fd = support::open_fd("/dev/null", O_RDWR);
  if (!null_fd) co_return spawn_failed(null_fd.error());
  opts.stdin_fd = null_fd->get();
  opts.stdout_fd = null_fd->get();
  opts.stderr_fd = capture->get();
  auto spawned = support::Child::spawn(opts);
  // These descriptors are closed right after the spawn, whether or not it succeeded.
  capture->reset();
  null_fd->reset();
  if (!spawned) co_return spawn_failed(spawned.error());
  auto ex = co_await asio::this_coro::executor;
  support::ChildGuard guard(std::move(*spawned), ex);
  auto waiting = guard.get().async_wait(ex);
  // This awaits the exit of the create command itself, not of the container.
  auto status = co_await std::move(waiting);
  if (!status) co_return spawn_failed(status.error());
  if (!status->success()) {
    // Unreadable or not UTF-8: no text.
    auto captured = support::read_file(capture_path, kCaptureLimit);
    std::string err = captured && support::is_valid_utf8(*captured) ? std::move(*captured) : std::string();
    co_return std::unexpected(SandboxError::spawn(cat("oci create: runtime exited ", exit_text(*status), kEmDash,
                                                      support::trim_white_space(err))));
  }
  {
    std::lock_guard lock(mu_);
    // insert_or_assign replaces any record left under the same id.
    containers_.insert_or_assign(id, std::move(entry));
  }
  co_return SandboxHandle{id, spec.id, SandboxKind::Oci};
}

// Runs one runtime command with inherited standard input and no deadline, collecting both outputs;
// a nonzero exit is not an error here, so callers inspect status themselves.
asio::awaitable<SandboxResult<OciBackend::RuntimeOutput>> OciBackend::run_runtime(std::vector<std::string> argv) {
  if (argv.empty()) co_return std::unexpected(SandboxError::spawn("empty runtime argv"));
  support::ChildIoRequest run;
  run.spawn.argv = argv;
  run.spawn.env = child_env();
  run.stdin_mode = support::ChildStdin::Inherit;
  auto work = support::run_child_io(std::move(run));
  auto result = co_await std::move(work);
  // Covers both a failed run and one that ended by deadline, the latter reported as "timed out".
  if (!result || !*result)
    co_return std::unexpected(SandboxError::spawn(cat("spawn oci runtime ", oci::runtime_name(settings_.runtime),
                                                      ": ", result ? std::string("timed out") : result.error().text())));
  auto& out = **result;
  co_return RuntimeOutput{out.status, std::move(out.out), std::move(out.err)};
}

asio::awaitable<SandboxResult<void>> OciBackend::run_runtime_or_fail(std::string_view verb,
                                                                     std::vector<std::string> argv) {
  auto result = co_await run_runtime(argv);
  if (!result) co_return std::unexpected(result.error());
  // Turns a nonzero exit into an error that quotes the runtime's standard error.
  if (!result->status.success()) co_return std::unexpected(SandboxError::spawn(runtime_exited(verb, result->status, result->err)));
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> OciBackend::load_egress(SandboxHandle handle, Container entry) {
  auto argv = command("state", handle.id);
  auto state = co_await run_runtime(argv);
  if (!state) co_return std::unexpected(state.error());
  // The init pid is read only from a successful state command; without it start returns this error
  // and never runs the runtime's start.
  const auto pid = state->status.success() ? parse_runtime_pid(state->out) : std::nullopt;
  if (!pid)
    co_return std::unexpected(SandboxError::spawn(
        cat("oci start: the runtime gives no init process id for ", handle.id, "; egress ruleset not loaded")));
  // The table name is derived from the container's cgroup name.
  const auto text = oci::render_egress_ruleset(oci::egress_table_name(entry.cgroup_name), *entry.egress);
  // Blocks this task while nft runs; the namespace check inside refuses the
  // daemon's own network namespace.
  auto loaded = oci::load_egress_ruleset(entry.cgroup_name, static_cast<pid_t>(*pid), text);
  if (!loaded) co_return std::unexpected(SandboxError::spawn(loaded.error()));
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> OciBackend::start(SandboxHandle handle) {
  Container entry;
  {
    std::lock_guard lock(mu_);
    auto it = containers_.find(handle.id);
    if (it == containers_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    entry.cgroup_name = it->second.cgroup_name;
    entry.egress = it->second.egress;
  }
  // The egress ruleset is loaded before the runtime's start command runs, and a failed load keeps
  // the container from being started.
  if (entry.egress) {
    auto loaded = co_await load_egress(handle, entry);
    if (!loaded) co_return loaded;
  }
  auto argv = command("start", handle.id);
  co_return co_await run_runtime_or_fail("start", argv);
}

// Polls the runtime's state every kStatePoll until the container is no longer created, running or
// frozen, or until settings_.stop_wait passes; true means stopped or gone, false means time ran
// out. With a stop_wait of 2 s, at most about 20 queries are made, fewer when each query is slow.
asio::awaitable<SandboxResult<bool>> OciBackend::wait_until_stopped(SandboxHandle handle) {
  const auto begin = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    if (std::chrono::steady_clock::now() - begin >= settings_.stop_wait) co_return false;
    auto argv = command("state", handle.id);
    auto state = co_await run_runtime(argv);
    if (!state) co_return std::unexpected(state.error());
    // A failing state command is taken to mean the container no longer exists.
    if (!state->status.success()) co_return true;
    switch (parse_runtime_state(state->out)) {
      case SandboxState::Created:
      case SandboxState::Running:
      case SandboxState::Frozen:
        break;
      default:
        co_return true;
    }
    timer.expires_after(kStatePoll);
    // A timer error is ignored; the elapsed-time check at the top of the loop still ends it.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<SandboxResult<void>> OciBackend::stop(SandboxHandle handle) {
  // SIGTERM gets a full stop_wait window first; SIGKILL is sent only when that window ends with
  // the container still up, and gets a window of its own.
  for (std::string_view signal : {"SIGTERM", "SIGKILL"}) {
    auto argv = command("kill", handle.id);
    argv.emplace_back(signal);
    auto killed = co_await run_runtime(argv);
    (void)killed;  // a container that is already gone cannot be signalled
    auto stopped = co_await wait_until_stopped(handle);
    // An error from a state query ends stop at once, without sending SIGKILL.
    if (!stopped) co_return std::unexpected(stopped.error());
    if (*stopped) co_return SandboxResult<void>{};
  }
  co_return std::unexpected(SandboxError::spawn(cat("oci stop: container ", handle.id, " did not stop after SIGKILL")));
}

asio::awaitable<SandboxResult<void>> OciBackend::pause(SandboxHandle handle) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = containers_.find(handle.id);
    if (it == containers_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    path = it->second.freeze_path;
  }
  auto job = freeze_job(path);
  // The file write runs on the blocking pool when a runtime is set, so the coroutine's thread is
  // not held up.
  const std::error_code ec = co_await off_thread(std::move(job));
  if (ec) co_return std::unexpected(SandboxError::io(ec));
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> OciBackend::destroy(SandboxHandle handle) {
  std::vector<std::string> argv = {program(), "delete", "--force", handle.id};
  auto deleted = co_await run_runtime_or_fail("destroy", argv);
  // When the runtime's delete fails, the bundle directory and the record are both kept.
  if (!deleted) co_return deleted;
  const auto dir = oci::bundle_paths(settings_.bundles_dir, handle.workspace).dir;
  auto job = remove_tree_job(dir);
  const std::error_code ec = co_await off_thread(std::move(job));
  // A cleanup failure is only logged and destroy still succeeds, since the container itself is
  // already deleted.
  if (ec) {
    support::log::warn(kLogTarget, "oci destroy: bundle dir cleanup failed (container already deleted)",
                       {{"dir", support::utf8_lossy(dir.native())}, {"error", support::error_code_text(ec)}});
  }
  {
    std::lock_guard lock(mu_);
    containers_.erase(handle.id);
  }
  co_return SandboxResult<void>{};
}

// Runs the command inside the container through the runtime's exec verb, mapping each failure
// stage to its own message and a passed deadline to a timed-out result.
asio::awaitable<SandboxResult<ExecResult>> OciBackend::exec(SandboxHandle handle, ExecRequest request) {
  if (request.cmd.empty()) co_return std::unexpected(SandboxError::spawn("exec requires a non-empty command"));
  support::ChildIoRequest run;
  run.spawn.argv = command("exec", handle.id);
  // The command's words follow the container id, as in: program exec id sh -c ls.
  run.spawn.argv.insert(run.spawn.argv.end(), request.cmd.begin(), request.cmd.end());
  run.spawn.env = child_env();
  if (request.stdin) {
    run.stdin_mode = support::ChildStdin::Pipe;
    run.input = *request.stdin;
  } else {
    // Without input the command reads the null device, not the daemon's own standard input.
    run.stdin_mode = support::ChildStdin::Null;
  }
  if (request.timeout_secs) {
    // The timeout is capped at kMaxTimeoutSecs before it becomes an absolute deadline.
    const auto secs = std::min(*request.timeout_secs, kMaxTimeoutSecs);
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  }
  auto work = support::run_child_io(std::move(run));
  auto result = co_await std::move(work);
  const std::string runtime(oci::runtime_name(settings_.runtime));
  if (!result) {
    using Stage = support::ChildIoFailure::Stage;
    switch (result.error().stage) {
      case Stage::Spawn:
        co_return std::unexpected(SandboxError::spawn(cat("spawn oci exec ", runtime, ": ", result.error().text())));
      case Stage::Write:
        co_return std::unexpected(SandboxError::spawn(cat("write exec stdin: ", result.error().text())));
      case Stage::Collect:
        co_return std::unexpected(SandboxError::spawn(cat("collect exec output: ", result.error().text())));
    }
  }
  // An empty optional means the deadline passed; no output is returned and the exit code is
  // kKilledExitCode.
  if (!*result) co_return ExecResult{{}, {}, kKilledExitCode, true};
  auto& out = **result;
  const auto code = out.status.code();
  // A command ended by a signal has no exit code and also reports kKilledExitCode.
  co_return ExecResult{std::move(out.out), std::move(out.err), code ? *code : kKilledExitCode, false};
}

asio::awaitable<SandboxResult<SandboxStatus>> OciBackend::status(SandboxHandle handle) {
  auto argv = command("state", handle.id);
  auto state = co_await run_runtime(argv);
  if (!state) co_return std::unexpected(state.error());
  // A failing state query is reported as Gone with no pid, not as an error.
  if (!state->status.success()) co_return SandboxStatus{handle, std::nullopt, SandboxState::Gone};
  co_return SandboxStatus{handle, parse_runtime_pid(state->out), parse_runtime_state(state->out)};
}

// Reads the status field of the runtime's state JSON; anything unreadable or unrecognised becomes
// Gone.
SandboxState OciBackend::parse_runtime_state(std::string_view state_json) {
  static constexpr json::FieldSpec kFields[] = {{"status", true}};
  static constexpr json::RecordSpec kRecord{"runtime state", kFields, false};
  std::optional<std::string> status;
  auto r = json::decode(state_json, [&](json::Value& v) {
    return v.read_record(kRecord, [&](std::size_t, json::Value& x) -> json::Result<void> {
      std::string s;
      auto read = x.read_string(s);
      if (read) status = std::move(s);
      return read;
    });
  });
  if (!r || !status) return SandboxState::Gone;
  // Both "creating" and "created" map to Created, and "paused" maps to Frozen.
  if (*status == "creating" || *status == "created") return SandboxState::Created;
  if (*status == "running") return SandboxState::Running;
  if (*status == "paused") return SandboxState::Frozen;
  if (*status == "stopped") return SandboxState::Stopped;
  return SandboxState::Gone;
}

std::optional<std::uint32_t> OciBackend::parse_runtime_pid(std::string_view state_json) {
  static constexpr json::FieldSpec kFields[] = {{"pid", true}};
  static constexpr json::RecordSpec kRecord{"runtime state", kFields, false};
  std::optional<std::uint64_t> pid;
  auto r = json::decode(state_json, [&](json::Value& v) {
    return v.read_record(kRecord, [&](std::size_t, json::Value& x) -> json::Result<void> {
      std::uint64_t n = 0;
      auto read = x.read_u64(n);
      if (read) pid = n;
      return read;
    });
  });
  // A pid of 0 or one that needs more than 32 bits is refused; 4294967296 gives nullopt.
  if (!r || !pid || *pid == 0 || *pid > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace daemon_sandbox
