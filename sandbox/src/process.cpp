#include "sandbox/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace daemon_sandbox {

namespace {

using stream_descriptor = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using support::errno_code;
using support::UniqueFd;
std::string io_text(const std::error_code& ec) { return support::error_code_text(ec); }

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A spawned command and this side's ends of its piped standard streams.
struct Spawned {
  ProcessBackend::OwnedChild child;
  UniqueFd stdin_w, stdout_r, stderr_r;
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::expected<Spawned, std::error_code> spawn_command(const ProcessBackend::Command& cmd) {
  // A C string ends at its first NUL: such an argument or variable would reach
  // the child cut short.
  for (const auto& a : cmd.options.argv)
    if (has_nul(a)) return std::unexpected(errno_code(EINVAL));
  for (const auto& e : *cmd.options.env)
    if (has_nul(e)) return std::unexpected(errno_code(EINVAL));

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return std::unexpected(errno_code(errno));
  Pipe in, out, err;
  if (cmd.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }
  if (cmd.pipe_outputs) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
    auto q = make_pipe();
    if (!q) return std::unexpected(q.error());
    err = std::move(*q);
  }
  support::SpawnOptions opts = cmd.options;
  opts.stdin_fd = cmd.pipe_stdin ? in.read.get() : null_fd.get();
  opts.stdout_fd = cmd.pipe_outputs ? out.write.get() : null_fd.get();
  opts.stderr_fd = cmd.pipe_outputs ? err.write.get() : null_fd.get();
  auto child = support::Child::spawn(opts);
  if (!child) return std::unexpected(child.error());
  // The child's ends close here, so this side sees end of file when it exits.
  return Spawned{ProcessBackend::OwnedChild(std::move(*child)), std::move(in.write), std::move(out.read),
                 std::move(err.read)};
}

std::int32_t exit_code_of(const support::ExitStatus& st) {
  if (auto code = st.code()) return *code;
  return kKilledExitCode;
}

// A failure of one step of collecting an exec, with the text of that step.
struct StepFailure {
  std::string_view step;
  std::error_code ec;
};

// The pipes are read and written directly on non-blocking descriptors, waiting
// for readiness only after EAGAIN (a wait re-arms the descriptor, so no readiness
// is missed). With Asio's composed descriptor reads and writes, an exec whose
// command exited without reading its input sometimes hung until its time-out
// under load; the cause was not pinned down, and this form has not shown it.
std::error_code set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_code(errno);
  return {};
}

asio::awaitable<void> write_input(stream_descriptor& in, const std::string& data) {
  constexpr std::string_view step = "write exec stdin";
  if (auto ec = set_non_blocking(in.native_handle())) throw StepFailure{step, ec};
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(in.native_handle(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw StepFailure{step, errno_code(EPIPE)};
    } else if (errno == EAGAIN) {
      auto [ec] = co_await in.async_wait(stream_descriptor::wait_write, use_tuple);
      if (ec) throw StepFailure{step, ec};
    } else if (errno != EINTR) {
      throw StepFailure{step, errno_code(errno)};
    }
  }
  in.close();
}

asio::awaitable<void> read_all(stream_descriptor& from, std::string& into) {
  constexpr std::string_view step = "collect exec output";
  if (auto ec = set_non_blocking(from.native_handle())) throw StepFailure{step, ec};
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(from.native_handle(), buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      co_return;
    } else if (errno == EAGAIN) {
      auto [ec] = co_await from.async_wait(stream_descriptor::wait_read, use_tuple);
      if (ec) throw StepFailure{step, ec};
    } else if (errno != EINTR) {
      throw StepFailure{step, errno_code(errno)};
    }
  }
}

asio::awaitable<void> nothing() { co_return; }

// Writes the input while both outputs are read (a command that fills an output
// pipe before it reads all its input cannot stall us), then waits for the exit.
asio::awaitable<SandboxResult<ExecResult>> collect(Spawned& sp, const std::optional<std::string>& input,
                                                   asio::any_io_executor ex) {
  ExecResult result;
  try {
    stream_descriptor out(ex, sp.stdout_r.release());
    stream_descriptor err(ex, sp.stderr_r.release());
    std::optional<stream_descriptor> in;
    if (input) in.emplace(ex, sp.stdin_w.release());
    using namespace asio::experimental::awaitable_operators;
    auto write = in ? write_input(*in, *input) : nothing();
    auto read_out = read_all(out, result.stdout);
    auto read_err = read_all(err, result.stderr);
    auto all = std::move(write) && std::move(read_out) && std::move(read_err);
    co_await std::move(all);
  } catch (const StepFailure& f) {
    co_return std::unexpected(SandboxError::spawn(std::string(f.step) + ": " + io_text(f.ec)));
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(SandboxError::spawn("collect exec output: " + io_text(e.code())));
  }
  auto st = co_await sp.child.get().async_wait(ex);
  if (!st) co_return std::unexpected(SandboxError::spawn("collect exec output: " + io_text(st.error())));
  result.exit_code = exit_code_of(*st);
  co_return result;
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
}

// Kills a dropped workload and waits for it without blocking a thread.
asio::awaitable<void> kill_and_wait(std::optional<ProcessBackend::OwnedChild>& child) {
  if (!child || child->get().pid() <= 0 || child->get().collected()) co_return;
  (void)child->get().kill(SIGKILL);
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
  (void)child_.kill(SIGKILL);
  // SIGKILL cannot be caught: the wait is short.
  (void)child_.wait();
}

SandboxResult<ProcessBackend::Command> ProcessBackend::build_command(const std::vector<std::string>& args,
                                                                     const EnvMap& env,
                                                                     const std::filesystem::path& work_dir,
                                                                     bool pipe_stdin) {
  if (args.empty()) return std::unexpected(SandboxError::spawn("empty command"));
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  if (ec)
    return std::unexpected(
        SandboxError::spawn("create work_dir " + support::utf8_lossy(work_dir.native()) + ": " + io_text(ec)));
  Command cmd;
  cmd.options.argv = args;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  cmd.options.env = std::move(entries);
  cmd.options.cwd = work_dir.native();
  cmd.pipe_stdin = pipe_stdin;
  cmd.pipe_outputs = true;
  return cmd;
}

asio::awaitable<SandboxResult<SandboxHandle>> ProcessBackend::create(const WorkspaceSpec& spec) {
  // Taken before the lock, so ids never repeat within the backend's life.
  std::uint64_t n = next_id_.fetch_add(1);
  SandboxHandle handle{"proc-" + std::to_string(n), spec.id, SandboxKind::Process};
  {
    std::lock_guard lock(mu_);
    table_.insert_or_assign(handle.id, Record{std::nullopt, spec, SandboxState::Created});
  }
  co_return handle;
}

asio::awaitable<SandboxResult<void>> ProcessBackend::start(const SandboxHandle& handle) {
  std::lock_guard lock(mu_);
  auto it = table_.find(handle.id);
  if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
  Record& rec = it->second;
  if (rec.state == SandboxState::Running && rec.child) co_return SandboxResult<void>{};
  auto cmd = build_command(rec.spec.entrypoint, rec.spec.env, rec.spec.work_dir, false);
  if (!cmd) co_return std::unexpected(cmd.error());
  // Nobody reads the workload's output: a pipe left unread would stall it once full.
  cmd->pipe_outputs = false;
  auto spawned = spawn_command(*cmd);
  if (!spawned) co_return std::unexpected(SandboxError::spawn("spawn entrypoint: " + io_text(spawned.error())));
  rec.child.emplace(std::move(spawned->child));
  rec.state = SandboxState::Running;
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::stop(const SandboxHandle& handle) {
  std::optional<OwnedChild> child;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(handle.id);
    if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    it->second.state = SandboxState::Stopped;
    child = std::exchange(it->second.child, std::nullopt);
  }
  co_await kill_and_wait(child);
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::pause(const SandboxHandle& handle) {
  std::lock_guard lock(mu_);
  if (!table_.contains(handle.id)) co_return std::unexpected(SandboxError::not_found(handle.id));
  co_return std::unexpected(SandboxError::unsupported(std::string(kPauseUnsupported)));
}

asio::awaitable<SandboxResult<void>> ProcessBackend::destroy(const SandboxHandle& handle) {
  std::optional<OwnedChild> child;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(handle.id);
    if (it == table_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    child = std::move(it->second.child);
    table_.erase(it);
  }
  co_await kill_and_wait(child);
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<ExecResult>> ProcessBackend::exec(const SandboxHandle& handle,
                                                                const ExecRequest& request) {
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
  auto spawned = spawn_command(*cmd);
  if (!spawned) co_return std::unexpected(SandboxError::spawn("spawn exec: " + io_text(spawned.error())));

  auto ex = co_await asio::this_coro::executor;
  SandboxResult<ExecResult> result;
  if (!request.timeout_secs) {
    auto work = collect(*spawned, request.stdin, ex);
    result = co_await std::move(work);
  } else {
    // The limit covers writing the input too: a command that never reads it
    // cannot hold the exec past its time-out.
    asio::steady_timer timer(ex, std::chrono::seconds(std::min(*request.timeout_secs, kMaxTimeoutSecs)));
    using namespace asio::experimental::awaitable_operators;
    auto work = collect(*spawned, request.stdin, ex);
    auto limit = sleep_for(timer);
    auto race = std::move(work) || std::move(limit);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0)
      result = std::get<0>(std::move(outcome));
    else
      result = ExecResult{.stdout = {}, .stderr = {}, .exit_code = kKilledExitCode, .timed_out = true};
  }
  // A command left running (time-out, failed write or read) is killed here and
  // awaited without blocking a thread.
  std::optional<OwnedChild> left(std::move(spawned->child));
  co_await kill_and_wait(left);
  co_return result;
}

asio::awaitable<SandboxResult<SandboxStatus>> ProcessBackend::status(const SandboxHandle& handle) {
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

}  // namespace daemon_sandbox
