// Child processes: start a program and wait for exactly that child.
//
// A child gets only descriptors 0-2 (this process's own, or the descriptors the
// caller names for them; everything else is closed in the child, whatever its
// close-on-exec flag), default dispositions for every signal and an empty
// signal mask, either an explicit environment or this process's own, and the
// open-file limit this process started with (see raise_nofile_limit). It is
// started as posix_spawn starts one (a clone sharing our memory, which we wait
// out until its exec), by our own code, since posix_spawn cannot set a limit.
// Waiting reaps only the child's own pid, so other owners of child processes
// never lose an exit status to us; nothing here installs a SIGCHLD handler or
// reaps globally.
//
// A `Child` is owned by whoever spawned it and used from one thread (or strand) at
// a time. The owner must wait for it: a `Child` destroyed before its exit status
// was collected leaves a zombie until this process ends.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace support {

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(false, code, false); }
  static ExitStatus signaled(int signal, bool core_dumped) {
    return ExitStatus(true, signal, core_dumped);
  }
  // From a wait(2) status word.
  static ExitStatus from_wait_status(int status);

  bool success() const { return !signaled_ && value_ == 0; }
  std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional(value_); }
  std::optional<int> signal() const { return signaled_ ? std::optional(value_) : std::nullopt; }
  bool core_dumped() const { return core_dumped_; }

  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)";
  // a signal without a name (real-time signals) is just "signal: 34".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool signaled, int value, bool core) : signaled_(signaled), value_(value), core_dumped_(core) {}
  bool signaled_;
  int value_;
  bool core_dumped_;
};

struct SpawnOptions {
  // argv[0] is the program: a name without "/" is looked up in this process's PATH
  // (not in `env`, which only the child sees).
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; nullopt: this process's.
  std::optional<std::vector<std::string>> env;
  // Descriptors (numbers above 2) that become the child's standard input, output
  // and error; -1 keeps this process's own. The caller still owns them (and closes its copies
  // of pipe ends after the spawn).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child's working directory; empty keeps this process's. A directory the
  // child cannot enter fails the spawn with that error.
  std::string cwd;
  // When >= 0, an open directory that the child enters instead of `cwd` (the
  // directory itself, whatever its path names by then). The caller keeps it open
  // until the spawn has returned.
  int cwd_fd = -1;
  // The child leads a process group of its own (its id is the child's pid), and
  // the group goes with it: kill_group() signals all of it, and when the
  // child's exit status is collected whatever is left in the group is killed
  // (SIGKILL) first, while the group's id cannot yet have been reused. A
  // process that leaves the group (setsid, setpgid) is no longer reached.
  bool own_process_group = false;
  // When nonzero, the kernel sends the child this signal once this process has
  // ended, however it ends (SIGKILL, the out-of-memory killer). The kernel ties
  // the signal to the thread that spawned the child, not to the process, so
  // such a child is spawned from a thread kept for the purpose that lives as
  // long as the process (the call blocks until it has). It reaches the child
  // only, not the child's own children.
  int parent_death_signal = 0;
};

class Child {
 public:
  // Starts the program. Fails with the error of the start itself, such as ENOENT
  // when the program is not found.
  static std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // True once the exit status has been collected (and the pid may be reused).
  bool collected() const { return reaped_; }

  // Sends `signal` to the child while its exit status is not collected (the pid
  // cannot have been reused then); afterwards fails with ESRCH.
  std::error_code kill(int signal);
  // As kill(), to the child's whole process group when it leads one
  // (SpawnOptions::own_process_group), else to the child alone.
  std::error_code kill_group(int signal);

  // Collects the exit status if the child has ended; nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Blocks the calling thread until the child has ended; no time-out.
  std::expected<ExitStatus, std::error_code> wait();

  // Waits without blocking a thread: a pidfd becomes readable when the child ends.
  // The executor must belong to an io_context (epoll reactor).
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait(
      boost::asio::any_io_executor executor);

 private:
  Child(pid_t pid, bool group) : pid_(pid), group_(group) {}
  static std::expected<Child, std::error_code> spawn_here(const SpawnOptions& options);
  void collect_if_ended();
  // Whether the child has ended, without collecting it (blocking or not); on
  // true, what is left of its group has been killed.
  std::expected<bool, std::error_code> ended(bool block);
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool group_ = false;
};

// The open-file limit of children. A long-running process raises its own soft
// RLIMIT_NOFILE to the hard limit, while the programs it starts get the soft
// limit it started with: some of them still use select(), whose descriptor
// sets end at 1024, and some close every descriptor up to the limit one by one.
// The child takes the limit before exec, so it never runs with the raised one.
struct NofileLimits {
  std::uint64_t soft_before = 0;  // the soft limit found (children get this back)
  std::uint64_t soft_now = 0;     // the soft limit now in force
  std::uint64_t hard = 0;
};
// Raises the soft limit to the hard limit and has every child spawned from
// then on start with the soft limit found. Nothing changes when they are
// already equal.
std::expected<NofileLimits, std::error_code> raise_nofile_limit();
// The soft limit children get (never above their hard limit, which stays this
// process's); nullopt: this process's own, the default.
void set_child_nofile_soft_limit(std::optional<std::uint64_t> soft);
std::optional<std::uint64_t> child_nofile_soft_limit();

// Spawns and waits: the whole run of a short external command.
std::expected<ExitStatus, std::error_code> run_and_wait(const SpawnOptions& options);

}  // namespace support
