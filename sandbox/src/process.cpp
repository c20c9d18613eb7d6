#include "sandbox/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

#include "support/child_io.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace daemon_sandbox {

namespace {

using support::errno_code;
using support::UniqueFd;
std::string io_text(const std::error_code& ec) { return support::error_code_text(ec); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A C string ends at its first NUL: such an argument or variable would reach
// the child cut short.
std::error_code check_no_nul(const support::SpawnOptions& options) {
  for (const auto& a : options.argv)
    if (has_nul(a)) return errno_code(EINVAL);
  if (options.env)
    for (const auto& e : *options.env)
      if (has_nul(e)) return errno_code(EINVAL);
  return {};
}

// Links in the components this many levels above and at the working directory
// are refused: "workspaces" and the workspace's own directory.
constexpr int kNoFollowLevels = 2;

// The text after "create work_dir {}: " for a directory that cannot be used,
// naming it, its owner or mode, and what to change.
std::string refusal_text(const support::DirectoryRefusal& r) { return support::refusal_text(r, "data_dir"); }

// The refusal for a directory made or entered below the data directory, which
// must be private; nullopt when it is.
std::optional<support::DirectoryRefusal> check_private(int fd, const std::filesystem::path& path) {
  support::DirectoryRefusal r;
  r.dir = path;
  r.target = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = errno_code(errno);
    return r;
  }
  if (support::private_directory(st)) return std::nullopt;
  if (!support::trusted_owner(st.st_uid)) {
    r.reason = support::DirectoryRefusal::Reason::ForeignOwner;
    r.owner = st.st_uid;
  } else {
    r.reason = support::DirectoryRefusal::Reason::Writable;
    r.mode = st.st_mode & 07777;
  }
  return r;
}

// Creates `work_dir` and opens it; a failure is the text after "create work_dir
// {}: ". What lies above its last kNoFollowLevels components is the configured
// data directory: reached from "/" through directories that only this user or
// root can change (links among them followed only when theirs), and created
// with its missing parents without group or other write. The components below
// it are made and entered one at a time with mkdirat/openat, never following a
// link, and must be private too. Every check is made on the descriptor that is
// then used, and the child starts in the directory so opened.
std::expected<UniqueFd, std::string> open_work_dir(const std::filesystem::path& work_dir) {
  std::filesystem::path base = work_dir.lexically_normal();
  if (!base.has_filename()) base = base.parent_path();  // a trailing separator
  std::vector<std::string> below;
  while (static_cast<int>(below.size()) < kNoFollowLevels && base.has_filename() && base.filename() != "..") {
    below.push_back(base.filename().native());
    base = base.parent_path();
  }
  if (base.empty()) base = ".";
  auto opened = support::open_trusted_directory(base, true);
  if (!opened) return std::unexpected(refusal_text(opened.error()));
  UniqueFd dir = std::move(*opened);
  std::filesystem::path at = base;
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    auto next = support::make_directory_at(dir.get(), *it);
    if (!next) return std::unexpected(io_text(next.error()));
    at /= *it;
    if (auto refused = check_private(next->get(), at)) return std::unexpected(refusal_text(*refused));
    dir = std::move(*next);
  }
  return dir;
}

// A workload: nobody reads its output, so every standard stream is the null device
// (a pipe left unread would stall it once full).
std::expected<ProcessBackend::OwnedChild, std::error_code> spawn_workload(const ProcessBackend::Command& cmd) {
  if (auto ec = check_no_nul(cmd.options)) return std::unexpected(ec);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return std::unexpected(errno_code(errno));
  support::SpawnOptions opts = cmd.options;
  opts.stdin_fd = null_fd.get();
  opts.stdout_fd = null_fd.get();
  opts.stderr_fd = null_fd.get();
  auto child = support::Child::spawn(opts);
  if (!child) return std::unexpected(child.error());
  return ProcessBackend::OwnedChild(std::move(*child));
}

std::int32_t exit_code_of(const support::ExitStatus& st) {
  if (auto code = st.code()) return *code;
  return kKilledExitCode;
}

// Kills a dropped workload and waits for it without blocking a thread.
asio::awaitable<void> kill_and_wait(std::optional<ProcessBackend::OwnedChild>* slot) {
  auto& child = *slot;
  if (!child || child->get().pid() <= 0 || child->get().collected()) co_return;
  (void)child->get().kill_group(SIGKILL);
  auto ex = co_await asio::this_coro::executor;
  (void)co_await child->get().async_wait(ex);
  // Should the wait have failed, dropping the child kills and reaps it in place.
  child.reset();
}

}  // namespace

ProcessBackend::OwnedChild& ProcessBackend::OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    child_ = std::move(other.child_);
  }
  return *this;
}

void ProcessBackend::OwnedChild::kill_and_reap() {
  if (child_.pid() <= 0 || child_.collected()) return;
  (void)child_.kill_group(SIGKILL);
  // SIGKILL cannot be caught: the wait is short.
  (void)child_.wait();
}

SandboxResult<ProcessBackend::Command> ProcessBackend::build_command(const std::vector<std::string>& args,
                                                                     const EnvMap& env,
                                                                     const std::filesystem::path& work_dir,
                                                                     bool pipe_stdin) {
  if (args.empty()) return std::unexpected(SandboxError::spawn("empty command"));
  auto dir = open_work_dir(work_dir);
  if (!dir)
    return std::unexpected(
        SandboxError::spawn("create work_dir " + support::utf8_lossy(work_dir.native()) + ": " + dir.error()));
  Command cmd;
  cmd.options.argv = args;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  cmd.options.env = std::move(entries);
  cmd.options.cwd = work_dir.native();
  cmd.work_dir = std::make_shared<UniqueFd>(std::move(*dir));
  cmd.options.cwd_fd = cmd.work_dir->get();
  // What a workload or exec starts stays in its group and is ended with it;
  // and the kernel ends the child itself should this process die without
  // doing so (SIGKILL, the out-of-memory killer), as nothing adopts it later.
  cmd.options.own_process_group = true;
  cmd.options.parent_death_signal = SIGKILL;
  cmd.pipe_stdin = pipe_stdin;
  return cmd;
}

asio::awaitable<SandboxResult<SandboxHandle>> ProcessBackend::create(WorkspaceSpec spec) {
  // Taken before the lock, so ids never repeat within the backend's life.
  std::uint64_t n = next_id_.fetch_add(1);
  SandboxHandle handle{"proc-" + std::to_string(n), spec.id, SandboxKind::Process};
  {
    std::lock_guard lock(mu_);
    table_.insert_or_assign(handle.id, Record{std::nullopt, spec, SandboxState::Created});
  }
  co_return handle;
}

asio::awaitable<SandboxResult<void>> ProcessBackend::start(SandboxHandle handle) {
  std::lock_guard lock(mu_);
  auto it = table_.find(handle.id);
  if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
  Record& rec = it->second;
  if (rec.state == SandboxState::Running && rec.child) co_return SandboxResult<void>{};
  auto cmd = build_command(rec.spec.entrypoint, rec.spec.env, rec.spec.work_dir, false);
  if (!cmd) co_return std::unexpected(cmd.error());
  auto spawned = spawn_workload(*cmd);
  if (!spawned) co_return std::unexpected(SandboxError::spawn("spawn entrypoint: " + io_text(spawned.error())));
  rec.child.emplace(std::move(*spawned));
  rec.state = SandboxState::Running;
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::stop(SandboxHandle handle) {
  std::optional<OwnedChild> child;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(handle.id);
    if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    it->second.state = SandboxState::Stopped;
    child = std::exchange(it->second.child, std::nullopt);
  }
  co_await kill_and_wait(&child);
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::pause(SandboxHandle handle) {
  std::lock_guard lock(mu_);
  if (!table_.contains(handle.id)) co_return std::unexpected(SandboxError::not_found(handle.id));
  co_return std::unexpected(SandboxError::unsupported(std::string(kPauseUnsupported)));
}

asio::awaitable<SandboxResult<void>> ProcessBackend::destroy(SandboxHandle handle) {
  std::optional<OwnedChild> child;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(handle.id);
    if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    child = std::move(it->second.child);
    table_.erase(it);
  }
  co_await kill_and_wait(&child);
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<ExecResult>> ProcessBackend::exec(SandboxHandle handle,
                                                                ExecRequest request) {
  std::filesystem::path work_dir;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(handle.id);
    if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    if (it->second.state != SandboxState::Running)
      co_return std::unexpected(SandboxError::spawn("exec on non-running sandbox (state " +
                                                    std::string(state_name(it->second.state)) + ")"));
    work_dir = it->second.spec.work_dir;
  }
  auto cmd = build_command(request.cmd, request.env, work_dir, request.stdin.has_value());
  if (!cmd) co_return std::unexpected(cmd.error());
  if (auto ec = check_no_nul(cmd->options)) co_return std::unexpected(SandboxError::spawn("spawn exec: " + io_text(ec)));
  support::ChildIoRequest run;
  run.spawn = std::move(cmd->options);
  run.stdin_mode = cmd->pipe_stdin ? support::ChildStdin::Pipe : support::ChildStdin::Null;
  if (request.stdin) run.input = *request.stdin;
  // The limit covers writing the input too: a command that never reads it
  // cannot hold the exec past its time-out.
  if (request.timeout_secs)
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(*request.timeout_secs, kMaxTimeoutSecs));
  auto work = support::run_child_io(std::move(run));
  auto result = co_await std::move(work);
  if (!result) {
    std::string text;
    switch (result.error().stage) {
      case support::ChildIoFailure::Stage::Spawn:
        text = "spawn exec: ";
        break;
      case support::ChildIoFailure::Stage::Write:
        text = "write exec stdin: ";
        break;
      case support::ChildIoFailure::Stage::Collect:
        text = "collect exec output: ";
        break;
    }
    text += result.error().text();
    co_return std::unexpected(SandboxError::spawn(text));
  }
  if (!*result) co_return ExecResult{.stdout = {}, .stderr = {}, .exit_code = kKilledExitCode, .timed_out = true};
  auto& out = **result;
  co_return ExecResult{.stdout = std::move(out.out), .stderr = std::move(out.err), .exit_code = exit_code_of(out.status),
                       .timed_out = false};
}

asio::awaitable<SandboxResult<SandboxStatus>> ProcessBackend::status(SandboxHandle handle) {
  std::lock_guard lock(mu_);
  auto it = table_.find(handle.id);
  if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
  Record& rec = it->second;
  if (rec.state == SandboxState::Running && rec.child) {
    auto ended = rec.child->get().try_wait();
    if (ended && ended->has_value()) {
      rec.state = SandboxState::Stopped;
      rec.child.reset();
    }
  }
  SandboxStatus st{handle, std::nullopt, rec.state};
  if (rec.child) st.pid = static_cast<std::uint32_t>(rec.child->get().pid());
  co_return st;
}

std::optional<std::uint32_t> ProcessBackend::workload_uid(const SandboxHandle&) const {
  // The entrypoint is spawned with no change of user, so it (and every socket
  // it opens) belongs to the user this process runs as.
  return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace daemon_sandbox
