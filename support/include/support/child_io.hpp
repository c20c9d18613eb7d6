// Runs a child process with its standard output and error collected through
// pipes and its standard input inherited, the null device, or a pipe fed from a
// buffer, under an optional deadline.
//
// The input is written while both outputs are read, so a large input and a
// chatty child cannot wait on each other. This side's pipe ends are
// non-blocking and read and written directly; a readiness wait is armed only
// after EAGAIN. SIGPIPE is never raised: a child that closes its input early
// fails the write with EPIPE. The deadline covers writing the input, reading
// the outputs and waiting for the exit; a child still running when the run
// gives up (deadline passed, a failed read or write, or the run's coroutine
// destroyed) is killed with SIGKILL and reaped without blocking a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "support/spawn.hpp"

namespace support {

enum class ChildStdin { Inherit, Null, Pipe };

struct ChildIoRequest {
  SpawnOptions spawn;  // its descriptor fields are ignored and set by the run
  ChildStdin stdin_mode = ChildStdin::Null;
  std::string input;  // written when stdin_mode is Pipe; empty closes the input at once
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ChildIoOutput {
  ExitStatus status = ExitStatus::exited(0);
  std::string out;
  std::string err;
};

struct ChildIoFailure {
  // Spawn: the pipes, the null device or the start itself; Write: feeding the
  // input; Collect: reading the outputs or waiting for the exit.
  enum class Stage { Spawn, Write, Collect } stage;
  std::error_code error;
  std::string text() const;  // the error's text, as error_code_text renders it
};

// nullopt: the deadline passed first (the child was killed and reaped).
using ChildIoResult = std::expected<std::optional<ChildIoOutput>, ChildIoFailure>;

// Runs the child from a coroutine; the executor must belong to an io_context.
boost::asio::awaitable<ChildIoResult> run_child_io(ChildIoRequest request);

// The same run, blocking the calling thread (on a private io_context).
ChildIoResult run_child_io_blocking(ChildIoRequest request);

// Owns a running child: dropped before its exit status was collected, the
// child is killed (SIGKILL) and reaped by a coroutine spawned on `executor`,
// so no thread blocks on it (should that coroutine never run, its frame's
// destruction reaps the killed child in place).
class ChildGuard {
 public:
  ChildGuard(Child child, boost::asio::any_io_executor executor)
      : child_(std::move(child)), executor_(std::move(executor)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();
  Child& get() { return child_; }

 private:
  Child child_;
  boost::asio::any_io_executor executor_;
};

}  // namespace support
