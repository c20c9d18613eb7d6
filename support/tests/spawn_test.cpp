#include "support/spawn.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using support::ExitStatus;
using support::SpawnOptions;

ExitStatus run_sh(const std::string& script,
                  std::optional<std::vector<std::string>> env = std::nullopt) {
  auto st = support::run_and_wait(SpawnOptions{{"/bin/sh", "-c", script}, std::move(env)});
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return st.value_or(ExitStatus::exited(-1));
}

TEST(ExitStatusTest, RendersInStandardForm) {
  struct Case {
    ExitStatus status;
    std::string text;
    bool success;
  } cases[] = {
      {ExitStatus::exited(0), "exit status: 0", true},
      {ExitStatus::exited(1), "exit status: 1", false},
      {ExitStatus::exited(255), "exit status: 255", false},
      {ExitStatus::signaled(9, false), "signal: 9 (SIGKILL)", false},
      {ExitStatus::signaled(15, false), "signal: 15 (SIGTERM)", false},
      {ExitStatus::signaled(6, true), "signal: 6 (SIGABRT) (core dumped)", false},
      {ExitStatus::signaled(SIGRTMIN + 2, false), "signal: " + std::to_string(SIGRTMIN + 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

TEST(SpawnTest, ReportsExitCodeAndSignal) {
  EXPECT_EQ(run_sh("exit 0"), ExitStatus::exited(0));
  EXPECT_EQ(run_sh("exit 7"), ExitStatus::exited(7));
  EXPECT_EQ(run_sh("ulimit -c 0; kill -TERM $$"), ExitStatus::signaled(SIGTERM, false));
}

TEST(SpawnTest, MissingProgramIsAStartError) {
  auto child = support::Child::spawn(SpawnOptions{{"corvind-no-such-program-xyz"}, std::nullopt});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(SpawnTest, ChildGetsOnlyStandardDescriptors) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  EXPECT_EQ(run_sh("test -e /proc/self/fd/57 && exit 1; test -e /proc/self/fd/2 || exit 2; exit 0"),
            ExitStatus::exited(0));
  ::close(57);
}

// Container runtimes' system-call filters answer close_range with EPERM where
// they predate it, kernels before 5.9 with ENOSYS: either way the child must
// still start, with only 0-2 open. Run in a forked process, since a filter
// cannot be taken off again.
TEST(SpawnTest, ChildGetsOnlyStandardDescriptorsWhenCloseRangeFails) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no seccomp architecture constant for this machine";
  constexpr unsigned kArch = 0;
#endif
  constexpr int kNoFilter = 77;
  for (const int refusal : {EPERM, ENOSYS}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(kNoFilter);
      // The filter works: close_range is refused here.
      if (::syscall(SYS_close_range, 1000u, 1001u, 0u) == 0 || errno != refusal) ::_exit(10);
      if (::dup2(0, 57) != 57) ::_exit(11);
      auto st = support::run_and_wait(SpawnOptions{
          {"/bin/sh", "-c", "test -e /proc/self/fd/57 && exit 1; test -e /proc/self/fd/2 || exit 2; exit 0"},
          std::nullopt});
      if (!st) ::_exit(20 + st.error().value() % 50);
      ::_exit(st->code().value_or(12));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "cannot install a seccomp filter here";
    // 20 + errno: the spawn itself failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "close_range refused with " << refusal;
  }
}

TEST(SpawnTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ign{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_usr1), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // Inherited as ignored or blocked, each kill would leave the shell alive.
  auto usr1 = run_sh("kill -USR1 $$; exit 0");
  auto usr2 = run_sh("kill -USR2 $$; exit 0");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  EXPECT_EQ(usr1, ExitStatus::signaled(SIGUSR1, false));
  EXPECT_EQ(usr2, ExitStatus::signaled(SIGUSR2, false));
}

TEST(SpawnTest, ChildGetsTheOpenFileLimitThisProcessStartedWith) {
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  constexpr rlim_t kLow = 200;
  if (orig.rlim_max <= kLow) GTEST_SKIP() << "hard open-file limit " << orig.rlim_max << " leaves no room";
  rlimit low = orig;
  low.rlim_cur = kLow;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = support::raise_nofile_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  const std::string hard = std::to_string(orig.rlim_max);
  // The shell reports what it was started with: 3 for a raised soft limit, 4
  // for a hard limit that moved.
  const auto child = run_sh("test \"$(ulimit -Sn)\" = 200 || exit 3; test \"$(ulimit -Hn)\" = " + hard + " || exit 4");
  // With nothing remembered, children inherit this process's limit again.
  support::set_child_nofile_soft_limit(std::nullopt);
  const auto inherited = run_sh("test \"$(ulimit -Sn)\" = " + hard);
  ::setrlimit(RLIMIT_NOFILE, &orig);

  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(raised->soft_before, kLow);
  EXPECT_EQ(raised->soft_now, orig.rlim_max);
  EXPECT_EQ(now.rlim_cur, orig.rlim_max);
  EXPECT_EQ(child, ExitStatus::exited(0));
  EXPECT_EQ(inherited, ExitStatus::exited(0));
}

TEST(SpawnTest, BareNamesAreSearchedAlongPath) {
  // A directory holding a file that is not executable, found before the real
  // program: the search goes on past it, and reports EACCES only when nothing
  // else runs.
  char dir_template[] = "/tmp/corvind-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const char* name : {"sh", "corvind-only-here"}) {
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir + "::/bin").c_str(), 1);
  auto sh = support::run_and_wait(SpawnOptions{{"sh", "-c", "exit 5"}, std::nullopt});
  auto denied = support::Child::spawn(SpawnOptions{{"corvind-only-here"}, std::nullopt});
  auto missing = support::Child::spawn(SpawnOptions{{"corvind-nowhere"}, std::nullopt});
  if (old_path != nullptr) ::setenv("PATH", saved.c_str(), 1); else ::unsetenv("PATH");
  ::unlink((dir + "/sh").c_str());
  ::unlink((dir + "/corvind-only-here").c_str());
  ::rmdir(dir.c_str());

  ASSERT_TRUE(sh.has_value()) << sh.error().message();
  EXPECT_EQ(*sh, ExitStatus::exited(5));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), std::error_code(EACCES, std::system_category()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(SpawnTest, ExplicitEnvironmentReplacesOurs) {
  ASSERT_EQ(::setenv("CORVIND_SPAWN_TEST_PARENT", "1", 1), 0);
  EXPECT_EQ(run_sh("test \"$FOO\" = 'a b' && test -z \"$CORVIND_SPAWN_TEST_PARENT\"",
                   std::vector<std::string>{"FOO=a b"}),
            ExitStatus::exited(0));
  EXPECT_EQ(run_sh("test \"$CORVIND_SPAWN_TEST_PARENT\" = 1"), ExitStatus::exited(0));
  ::unsetenv("CORVIND_SPAWN_TEST_PARENT");
}

TEST(SpawnTest, StandardDescriptorsCanBeRedirected) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions opts{{"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2"}, std::nullopt};
  opts.stdin_fd = in[0];
  opts.stdout_fd = out[1];
  opts.stderr_fd = out[1];
  auto child = support::Child::spawn(opts);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(::write(in[1], "hi\n", 3), 3);
  ::close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(child->wait(), ExitStatus::exited(0));
  EXPECT_EQ(text, "got hi\noops\n");
}

TEST(SpawnTest, WaitsOnlyForItsOwnChild) {
  auto slow = support::Child::spawn(SpawnOptions{{"/bin/sh", "-c", "exec sleep 0.2"}, std::nullopt});
  auto fast = support::Child::spawn(SpawnOptions{{"/bin/sh", "-c", "exit 4"}, std::nullopt});
  ASSERT_TRUE(slow && fast);
  // Waiting for the slow child must not collect the fast one's status.
  EXPECT_EQ(slow->wait(), ExitStatus::exited(0));
  EXPECT_EQ(fast->wait(), ExitStatus::exited(4));
}

TEST(SpawnTest, AsyncWaitCompletesWhenChildEnds) {
  boost::asio::io_context io;
  std::optional<std::expected<ExitStatus, std::error_code>> result;
  auto child = support::Child::spawn(SpawnOptions{{"/bin/sh", "-c", "sleep 0.05; exit 9"}, std::nullopt});
  ASSERT_TRUE(child.has_value());
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { result = co_await child->async_wait(io.get_executor()); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, ExitStatus::exited(9));
}

}  // namespace

TEST(SpawnTest, WorkingDirectoryIsSetOrRefused) {
  SpawnOptions opts{{"/bin/sh", "-c", "test \"$(pwd)\" = /tmp"}, std::nullopt};
  opts.cwd = "/tmp";
  EXPECT_EQ(support::run_and_wait(opts), ExitStatus::exited(0));
  opts.cwd = "/corvind-no-such-directory";
  auto child = support::Child::spawn(opts);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(SpawnTest, TryWaitAndKill) {
  auto child = support::Child::spawn(SpawnOptions{{"/bin/sh", "-c", "exec sleep 30"}, std::nullopt});
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait(), ExitStatus::signaled(SIGKILL, false));
  EXPECT_TRUE(child->collected());
  // After collection the pid may belong to someone else: no signal goes out.
  EXPECT_EQ(child->kill(SIGKILL), std::error_code(ESRCH, std::system_category()));
}

namespace {

constexpr const char* kDaemonHelperVariable = "CORVIND_SPAWN_TEST_DAEMON";

// Whether `pid` runs (a zombie has ended; only its status waits to be collected).
bool running(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string stat(buf, static_cast<std::size_t>(n));
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// Waits (bounded, for a loaded machine under the sanitizers) until `pid` no
// longer runs: its pidfd becomes readable when it exits, whoever its parent is.
bool ends_within_10s(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !running(pid);  // already gone (ESRCH)
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&p, 1, 10'000);
  while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0 || !running(pid);
}

// One line from `fd`, read a byte at a time; empty at the end of the input.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// When this executable runs with kDaemonHelperVariable set, it stands in for a
// daemon instead of running the tests: a thread spawns a workload that should
// die with this process and then exits; the workload's pid goes to standard
// output once that thread is wholly gone, and the process lives on until it
// is killed (or its standard input ends).
[[maybe_unused]] const bool kDaemonHelper = [] {
  if (::getenv(kDaemonHelperVariable) == nullptr) return false;
  pid_t workload = -1;
  pid_t tid = -1;
  std::thread spawner([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    SpawnOptions opts{{"/bin/sleep", "300"}, std::vector<std::string>{}};
    opts.own_process_group = true;
    opts.parent_death_signal = SIGKILL;
    auto child = support::Child::spawn(opts);
    if (child) workload = child->pid();
  });
  spawner.join();
  // join() returns before the kernel has finished with the thread's exit,
  // which is when a parent-death signal tied to it would go out.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  while (::access(task.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string line = std::to_string(workload) + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(1);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

TEST(SpawnTest, OwnProcessGroupTakesWhatIsLeftInItAlong) {
  struct Case {
    const char* name;
    const char* script;  // prints the pid of a child that stays in the group
    bool kill_group;     // else the leader ends on its own
  } cases[] = {
      {"group killed", "sleep 300 & echo $!; exec sleep 300", true},
      {"leader ended on its own", "sleep 300 & echo $!", false},
  };
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    SpawnOptions opts{{"/bin/sh", "-c", c.script}, std::nullopt};
    opts.stdout_fd = out[1];
    opts.own_process_group = true;
    auto child = support::Child::spawn(opts);
    ::close(out[1]);
    ASSERT_TRUE(child.has_value()) << c.name;
    const pid_t grandchild = std::stoi("0" + read_line(out[0]));
    ::close(out[0]);
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_EQ(::getpgid(grandchild), child->pid()) << c.name;
    if (c.kill_group) {
      EXPECT_FALSE(child->kill_group(SIGKILL)) << c.name;
    }
    auto status = child->wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(ends_within_10s(grandchild)) << c.name;
    if (running(grandchild)) ::kill(grandchild, SIGKILL);
  }

  // Without the option a child stays in this process's group, as every
  // caller but the process backend expects.
  auto plain = support::Child::spawn(SpawnOptions{{"/bin/sh", "-c", "exec sleep 300"}, std::nullopt});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(::getpgid(plain->pid()), ::getpgid(0));
  EXPECT_FALSE(plain->kill_group(SIGKILL));
  EXPECT_EQ(plain->wait(), ExitStatus::signaled(SIGKILL, false));
}

// A daemon killed outright (SIGKILL, the out-of-memory killer) must not leave
// its workloads running, though they were spawned from a thread that has ended
// since (the kernel ties the parent-death signal to the spawning thread).
TEST(SpawnTest, ParentDeathSignalEndsTheChildWithTheProcessNotTheThread) {
  std::vector<char> self(4096);
  const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(len, 0);
  // Orphans come to this process, so the workload can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDaemonHelperVariable) + "=1");
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  SpawnOptions opts{{std::string(self.data(), static_cast<std::size_t>(len))}, env};
  opts.stdin_fd = in[0];
  opts.stdout_fd = out[1];
  auto daemon = support::Child::spawn(opts);
  ::close(out[1]);
  ::close(in[0]);
  ASSERT_TRUE(daemon.has_value());
  const pid_t workload = std::stoi("0" + read_line(out[0]));
  ::close(out[0]);
  ASSERT_GT(workload, 0);
  EXPECT_TRUE(running(workload)) << "the workload ended with the thread that spawned it";
  EXPECT_EQ(::getpgid(workload), workload);

  EXPECT_FALSE(daemon->kill(SIGKILL));
  EXPECT_EQ(daemon->wait(), ExitStatus::signaled(SIGKILL, false));
  EXPECT_TRUE(ends_within_10s(workload)) << "the workload outlived its daemon";
  if (running(workload)) ::kill(workload, SIGKILL);
  int status;
  ::waitpid(workload, &status, 0);
  ::close(in[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
