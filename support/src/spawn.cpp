#include "support/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "support/check.hpp"
#include "support/fd.hpp"

extern char** environ;

namespace support {

namespace {


// RAII for the two posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnAttrs() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status), WCOREDUMP(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::to_string() const {
  if (!signaled_) return "exit status: " + std::to_string(value_);
  std::string out = "signal: " + std::to_string(value_);
  if (const char* abbrev = sigabbrev_np(value_)) {
    out += " (SIG";
    out += abbrev;
    out += ')';
  }
  if (core_dumped_) out += " (core dumped)";
  return out;
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  CORVIND_CHECK(!options.argv.empty(), "spawn needs a program");

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  SpawnAttrs s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return std::unexpected(errno_code(rc));
  s.have_actions = true;
  const int redirects[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (redirects[target] < 0) continue;
    // A descriptor that already has the target number keeps it, its close-on-exec
    // flag cleared.
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, redirects[target], target); rc != 0)
      return std::unexpected(errno_code(rc));
  }
  // Before the close-from below, which would close the directory descriptor.
  if (options.cwd_fd >= 0) {
    if (int rc = posix_spawn_file_actions_addfchdir_np(&s.actions, options.cwd_fd); rc != 0)
      return std::unexpected(errno_code(rc));
  } else if (!options.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd.c_str()); rc != 0)
      return std::unexpected(errno_code(rc));
  }

  // Descriptors opened without O_CLOEXEC by a library (or in a race with another
  // thread's open) must not leak into the child: close everything above stderr.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0)
    return std::unexpected(errno_code(rc));

  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return std::unexpected(errno_code(rc));
  s.have_attr = true;
  sigset_t all, none;
  sigfillset(&all);
  // glibc's sigfillset leaves out its two internal signals (32 and 33), and its
  // posix_spawn sets those to SIG_IGN in the child when this process has
  // handlers for them; an ignored signal survives exec. Name them in the
  // default set directly (sigaddset refuses them).
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    constexpr int kBits = 8 * sizeof(all.__val[0]);
    all.__val[(sig - 1) / kBits] |= 1ul << ((sig - 1) % kBits);
  }
  sigemptyset(&none);
  // The runtime ignores SIGPIPE and may block signals in its threads; a child must
  // start from the defaults, as if launched from a shell.
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return std::unexpected(errno_code(rc));
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return std::unexpected(errno_code(rc));
  if (int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK); rc != 0)
    return std::unexpected(errno_code(rc));

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), env); rc != 0)
    return std::unexpected(errno_code(rc));
  return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    collect_if_ended();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { collect_if_ended(); }

void Child::collect_if_ended() {
  // Never blocks: an owner that gave up on its child only avoids a zombie when
  // the child has already ended.
  if (pid_ > 0 && !reaped_) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  }
}

std::error_code Child::kill(int signal) {
  if (pid_ <= 0 || reaped_) return errno_code(ESRCH);
  if (::kill(pid_, signal) != 0) return errno_code(errno);
  return {};
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  CORVIND_CHECK(pid_ > 0 && !reaped_, "wait on a child that was already collected");
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r == 0) return std::nullopt;
  if (r != pid_) return std::unexpected(errno_code(r < 0 ? errno : ECHILD));
  reaped_ = true;
  return ExitStatus::from_wait_status(status);
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  CORVIND_CHECK(pid_ > 0 && !reaped_, "wait on a child that was already collected");
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  if (r != pid_) return std::unexpected(errno_code(r < 0 ? errno : ECHILD));
  reaped_ = true;
  return ExitStatus::from_wait_status(status);
}

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::async_wait(
    boost::asio::any_io_executor executor) {
  namespace asio = boost::asio;
  CORVIND_CHECK(pid_ > 0 && !reaped_, "wait on a child that was already collected");
  // The child is not reaped yet, so its pid cannot have been reused.
  // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) co_return std::unexpected(errno_code(errno));
  asio::posix::stream_descriptor pidfd(executor, fd);
  auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  // Readable pidfd: the child has ended, so this returns at once.
  co_return wait();
}

std::expected<ExitStatus, std::error_code> run_and_wait(const SpawnOptions& options) {
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace support
