#include "support/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/check.hpp"
#include "support/fd.hpp"

extern char** environ;

namespace support {

namespace {

// Code that runs on the child side of the clone, where no sanitizer may run:
// the child shares the parent's memory, and under ThreadSanitizer also the
// spawning thread's sanitizer state.
#define CORVIND_CHILD_SIDE __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_thread))

// The soft RLIMIT_NOFILE children get; kInherit: this process's own.
constexpr std::uint64_t kInherit = ~std::uint64_t{0};
std::atomic<std::uint64_t> child_nofile_soft{kInherit};

// The kernel's sigaction record (not glibc's): handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr std::size_t kKernelSigsetSize = 8;
constexpr int kMaxSignal = 64;

// Everything the child does between clone and exec, prepared by the parent:
// the child shares the parent's memory and must not allocate, lock or call
// into anything that could (it runs while the parent's other threads do).
struct ChildPlan {
  const char* const* paths;  // candidates for the program, tried in order
  std::size_t path_count;
  char* const* argv;
  char* const* envp;
  int redirects[3];
  const char* cwd;  // nullptr: keep the parent's
  int cwd_fd;       // >= 0: an open directory to enter instead of `cwd`
  bool set_nofile;
  rlimit nofile;
  bool new_group;     // lead a process group of its own
  int death_signal;   // nonzero: the parent-death signal
  long parent_pid;    // the spawning process, to tell whether it is gone already
  volatile int error;  // set by the child when it fails before exec
};

// Errors after which an executable search goes on with the next directory,
// as execvp(3) does.
CORVIND_CHILD_SIDE bool search_goes_on(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENODEV || err == ETIMEDOUT ||
         err == ESTALE;
}

// Closes every descriptor from 3 up where close_range(2) is missing (kernels
// before 5.9) or refused: read /proc/self/fd and close what it lists, again until a pass
// finds nothing more.
CORVIND_CHILD_SIDE int close_from_3_by_proc() {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(8) char buf[1024];
  for (bool closed_any = true; closed_any;) {
    closed_any = false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n < 0) {
        const int err = errno;
        ::syscall(SYS_close, dir);
        return err;
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        __builtin_memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        long fd = 0;
        bool digits = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9' || fd > 1000000000) {
            digits = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (digits && fd >= 3 && fd != dir) {
          ::syscall(SYS_close, fd);
          closed_any = true;
        }
        off += reclen;
      }
    }
    if (closed_any) ::syscall(SYS_lseek, dir, 0, SEEK_SET);
  }
  ::syscall(SYS_close, dir);
  return 0;
}

// The child side of the spawn, on its own small stack, sharing the parent's
// memory until exec. Only raw system calls: no sanitizer hooks, no locks, no
// allocation. The parent blocked every signal before the clone, so no handler
// of the parent's can run here before the dispositions are back to default.
CORVIND_CHILD_SIDE int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  int err = 0;

  // Default disposition for every signal: an ignored signal would survive
  // exec (handlers do not). The child has its own copy of the handler table.
  static constexpr KernelSigaction kDefault{};
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &kDefault, nullptr, kKernelSigsetSize);
  }

  for (int target = 0; target < 3 && err == 0; ++target) {
    const int from = plan->redirects[target];
    if (from < 0) continue;
    // A descriptor that already has the target number keeps it, its
    // close-on-exec flag cleared.
    const long r = from == target ? ::syscall(SYS_fcntl, from, F_SETFD, 0) : ::syscall(SYS_dup3, from, target, 0);
    if (r < 0) err = errno;
  }
  // Before the descriptors are closed: the directory may be one of them.
  if (err == 0 && plan->cwd_fd >= 0) {
    if (::syscall(SYS_fchdir, plan->cwd_fd) < 0) err = errno;
  } else if (err == 0 && plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) < 0) {
    err = errno;
  }
  // Descriptors opened without O_CLOEXEC by a library (or in a race with
  // another thread's open) must not leak into the child. Any failure of
  // close_range falls back to the walk, not only its absence: system-call
  // filters of older container runtimes answer calls they do not know with
  // EPERM.
  if (err == 0 && ::syscall(SYS_close_range, 3u, ~0u, 0u) < 0) err = close_from_3_by_proc();
  if (err == 0 && plan->set_nofile && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan->nofile, nullptr) < 0)
    err = errno;
  // Before exec, so the group exists when the parent resumes and may signal it.
  if (err == 0 && plan->new_group && ::syscall(SYS_setpgid, 0, 0) < 0) err = errno;
  if (err == 0 && plan->death_signal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->death_signal, 0, 0, 0) < 0)
      err = errno;
    else if (::syscall(SYS_getppid) != plan->parent_pid)
      err = ESRCH;  // the parent died before the signal was armed: nobody is left to end us
  }
  if (err == 0) {
    const std::uint64_t none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) < 0) err = errno;
  }
  if (err == 0) {
    bool denied = false;
    err = ENOENT;
    for (std::size_t i = 0; i < plan->path_count; ++i) {
      ::syscall(SYS_execve, plan->paths[i], plan->argv, plan->envp);
      err = errno;
      if (err == EACCES) denied = true;
      if (!search_goes_on(err)) break;
    }
    if (search_goes_on(err) && denied) err = EACCES;
  }
  plan->error = err;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Where to look for `name`: itself when it names a path, else each directory
// of PATH (an empty entry is the working directory), as posix_spawnp does.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  if (name.empty()) return {};
  const char* env_path = ::getenv("PATH");
  const std::string path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? name : dir + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Blocks every signal of this thread, glibc's internal ones included, for the
// clone; restores the previous mask when it goes.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, kKernelSigsetSize);
  }
  ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, kKernelSigsetSize); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  std::uint64_t saved_ = 0;
};

// A thread that lives as long as the process and spawns the children that
// carry a parent-death signal: the kernel sends that signal when the spawning
// thread ends, and a pool thread that retires would take its children with it.
// It blocks every signal, so none meant for the process is delivered to it. It
// is never stopped or destroyed (nothing of it is touched at exit); a process
// forked from this one cannot use it, and this program does not fork.
class LastingSpawner {
 public:
  static LastingSpawner& instance() {
    static LastingSpawner* const spawner = new LastingSpawner;
    return *spawner;
  }

  // Runs `job` on the thread and returns once it has run. The queue holds one
  // entry per thread waiting here, so it is bounded by the callers.
  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == thread_id_) {
      job();
      return;
    }
    Job entry{&job, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&entry);
    work_.notify_one();
    done_.wait(lock, [&] { return entry.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };

  LastingSpawner() {
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread thread([this] { loop(); });
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;  // under mu_
  std::thread::id thread_id_;  // set before any job can be queued
};

// The child's stack: small, since the child only makes system calls.
constexpr std::size_t kChildStackSize = 64 * 1024;

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer's `clone` takes a clone that shares our memory for a fork:
// the child would run the sanitizer's after-fork steps on the parent's state,
// after which the next thread start aborts the process and the spawning
// thread's locks are no longer seen. The C library's own `clone` is looked up
// in the C library itself, past the sanitizer's interposed one.
CloneFn libc_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* sym = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    CORVIND_CHECK(sym != nullptr, "the C library's clone was not found");
    return reinterpret_cast<CloneFn>(sym);
  }();
  return fn;
#else
  return &::clone;
#endif
}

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
  if (options.parent_death_signal == 0) return spawn_here(options);
  std::optional<std::expected<Child, std::error_code>> out;
  LastingSpawner::instance().run([&] { out.emplace(spawn_here(options)); });
  return std::move(*out);
}

std::expected<Child, std::error_code> Child::spawn_here(const SpawnOptions& options) {
  // posix_spawn cannot set a resource limit in the child, so the child side is
  // our own: clone with a shared address space that the parent waits out (as
  // posix_spawn does), then the same steps posix_spawn would take, plus the
  // open-file limit, then exec.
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

  const std::vector<std::string> candidates = program_candidates(options.argv[0]);
  if (candidates.empty()) return std::unexpected(errno_code(ENOENT));
  std::vector<const char*> paths;
  paths.reserve(candidates.size());
  for (const auto& c : candidates) paths.push_back(c.c_str());

  ChildPlan plan{};
  plan.paths = paths.data();
  plan.path_count = paths.size();
  plan.argv = argv.data();
  plan.envp = env;
  plan.redirects[0] = options.stdin_fd;
  plan.redirects[1] = options.stdout_fd;
  plan.redirects[2] = options.stderr_fd;
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.cwd_fd = options.cwd_fd;
  plan.new_group = options.own_process_group;
  plan.death_signal = options.parent_death_signal;
  plan.parent_pid = ::getpid();
  plan.error = 0;
  if (const std::uint64_t soft = child_nofile_soft.load(std::memory_order_relaxed); soft != kInherit) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && soft < now.rlim_cur) {
      plan.set_nofile = true;
      plan.nofile.rlim_cur = std::min<rlim_t>(soft, now.rlim_max);
      plan.nofile.rlim_max = now.rlim_max;
    }
  }

  void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno_code(errno));
  pid_t pid;
  int clone_errno = 0;
  {
    AllSignalsBlocked blocked;
    // Returns once the child has called exec or exited.
    pid = libc_clone()(child_main, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  &plan);
    if (pid < 0) clone_errno = errno;
  }
  ::munmap(stack, kChildStackSize);
  if (pid < 0) return std::unexpected(errno_code(clone_errno));
  if (const int err = plan.error; err != 0) {
    int status;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return std::unexpected(errno_code(err));
  }
  return Child(pid, options.own_process_group);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      group_(std::exchange(other.group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    collect_if_ended();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    group_ = std::exchange(other.group_, false);
  }
  return *this;
}

Child::~Child() { collect_if_ended(); }

void Child::collect_if_ended() {
  // Never blocks: an owner that gave up on its child only avoids a zombie when
  // the child has already ended.
  if (pid_ > 0 && !reaped_) {
    if (group_) {
      auto gone = ended(false);
      if (!gone || !*gone) return;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  }
}

std::expected<bool, std::error_code> Child::ended(bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  if (retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags); }) != 0)
    return std::unexpected(errno_code(errno));
  if (info.si_pid == 0) return false;
  // The child is a zombie: until it is collected its pid, and so the group's
  // id, cannot be taken by another process.
  if (group_) ::kill(-pid_, SIGKILL);
  return true;
}

std::error_code Child::kill(int signal) {
  if (pid_ <= 0 || reaped_) return errno_code(ESRCH);
  if (::kill(pid_, signal) != 0) return errno_code(errno);
  return {};
}

std::error_code Child::kill_group(int signal) {
  if (!group_) return kill(signal);
  if (pid_ <= 0 || reaped_) return errno_code(ESRCH);
  if (::kill(-pid_, signal) != 0) return errno_code(errno);
  return {};
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  CORVIND_CHECK(pid_ > 0 && !reaped_, "wait on a child that was already collected");
  if (group_) {
    auto gone = ended(false);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return std::nullopt;
  }
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r == 0) return std::nullopt;
  if (r != pid_) return std::unexpected(errno_code(r < 0 ? errno : ECHILD));
  reaped_ = true;
  return ExitStatus::from_wait_status(status);
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  CORVIND_CHECK(pid_ > 0 && !reaped_, "wait on a child that was already collected");
  if (group_) {
    if (auto gone = ended(true); !gone) return std::unexpected(gone.error());
  }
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

void set_child_nofile_soft_limit(std::optional<std::uint64_t> soft) {
  child_nofile_soft.store(soft.value_or(kInherit), std::memory_order_relaxed);
}

std::optional<std::uint64_t> child_nofile_soft_limit() {
  const std::uint64_t soft = child_nofile_soft.load(std::memory_order_relaxed);
  return soft == kInherit ? std::nullopt : std::optional(soft);
}

std::expected<NofileLimits, std::error_code> raise_nofile_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(errno_code(errno));
  NofileLimits out{.soft_before = lim.rlim_cur, .soft_now = lim.rlim_cur, .hard = lim.rlim_max};
  if (lim.rlim_cur >= lim.rlim_max) return out;
  // Remembered first: a child spawned while the limit goes up already gets
  // the old one back.
  set_child_nofile_soft_limit(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    const int err = errno;
    set_child_nofile_soft_limit(std::nullopt);
    return std::unexpected(errno_code(err));
  }
  out.soft_now = lim.rlim_cur;
  return out;
}

std::expected<ExitStatus, std::error_code> run_and_wait(const SpawnOptions& options) {
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace support
