// Runs a child process from a coroutine without blocking a thread: its standard
// output and error collected through pipes, its standard input inherited, the
// null device, or a pipe fed from a buffer, and its end awaited through a pidfd.
// Input is written while the outputs are read. A run abandoned before the child
// ended (its coroutine destroyed, or its deadline passed) kills the child with
// SIGKILL and reaps it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "support/spawn.hpp"

namespace daemon_sandbox::oci {

// Owns a running child: kills (SIGKILL) and reaps it when dropped unless its
// exit status was taken through `wait`.
class ChildGuard {
 public:
  explicit ChildGuard(support::Child child) : child_(std::move(child)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();
  boost::asio::awaitable<std::expected<support::ExitStatus, std::error_code>> wait(
      const boost::asio::any_io_executor& executor);

 private:
  support::Child child_;
  bool reaped_ = false;
};

enum class StdinMode { Inherit, Null, Pipe };

struct ChildRun {
  support::SpawnOptions spawn;  // its descriptor fields are set here
  StdinMode stdin_mode = StdinMode::Inherit;
  std::string input;  // written when stdin_mode is Pipe
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ChildOutput {
  support::ExitStatus status = support::ExitStatus::exited(0);
  std::string out;
  std::string err;
};

struct ChildFailure {
  enum class Stage { Spawn, Write, Collect } stage;
  std::string text;  // the I/O error's text
};

// nullopt: the deadline passed first (the child is killed). `run` is borrowed
// until the run completes (its descriptor fields are filled in).
boost::asio::awaitable<std::expected<std::optional<ChildOutput>, ChildFailure>> run_child(ChildRun& run);

}  // namespace daemon_sandbox::oci
