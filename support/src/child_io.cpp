// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/child_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <variant>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace support {

namespace asio = boost::asio;

namespace {

using stream_descriptor = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Stage = ChildIoFailure::Stage;

// Thrown inside a run to end every branch of its I/O at once.
struct StageError {
  Stage stage;
  std::error_code error;
};

std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

std::error_code set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_code(errno);
  return {};
}

// One write to a pipe whose reader may be gone, without SIGPIPE: the signal is
// blocked in this thread across the write, and the one a failed write raised
// is taken back (one that was pending before stays pending). errno is that of
// the write.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

asio::awaitable<void> write_input(stream_descriptor* in, const std::string* data) {
  for (std::size_t done = 0; done < data->size();) {
    ssize_t n = write_quietly(in->native_handle(), data->data() + done, data->size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw StageError{Stage::Write, errno_code(EPIPE)};
    } else if (errno == EAGAIN) {
      auto [ec] = co_await in->async_wait(stream_descriptor::wait_write, use_tuple);
      if (ec) throw StageError{Stage::Write, ec};
    } else if (errno != EINTR) {
      throw StageError{Stage::Write, errno_code(errno)};
    }
  }
  // End of file for the child.
  boost::system::error_code ignored;
  in->close(ignored);
}

asio::awaitable<void> read_all(stream_descriptor* from, std::string* into) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(from->native_handle(), buf.data(), buf.size());
    if (n > 0) {
      into->append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      co_return;
    } else if (errno == EAGAIN) {
      auto [ec] = co_await from->async_wait(stream_descriptor::wait_read, use_tuple);
      if (ec) throw StageError{Stage::Collect, ec};
    } else if (errno != EINTR) {
      throw StageError{Stage::Collect, errno_code(errno)};
    }
  }
}

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<void> sleep(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(use_tuple);
  (void)ec;
}

// Writes the input while both outputs are read, then waits for the exit. The
// first failure ends every branch at once. It is returned, not thrown: an
// exception leaving a branch of `||` would not end the race (that waits for a
// branch to succeed), so a failed run would wait out its deadline.
// Everything is the caller's, which awaits the result before any of it goes.
asio::awaitable<std::expected<ExitStatus, StageError>> collect(Child* child, std::optional<stream_descriptor>* in,
                                                               const std::string* input, stream_descriptor* out,
                                                               stream_descriptor* err, ChildIoOutput* result) {
  try {
    using namespace asio::experimental::awaitable_operators;
    auto write = *in ? write_input(&**in, input) : nothing();
    auto read_out = read_all(out, &result->out);
    auto read_err = read_all(err, &result->err);
    auto all = std::move(write) && std::move(read_out) && std::move(read_err);
    co_await std::move(all);
  } catch (const StageError& e) {
    co_return std::unexpected(e);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(StageError{Stage::Collect, e.code()});
  }
  auto ex = co_await asio::this_coro::executor;
  auto waiting = child->async_wait(ex);
  auto status = co_await std::move(waiting);
  if (!status) co_return std::unexpected(StageError{Stage::Collect, status.error()});
  co_return *status;
}

// A child that was killed: reaped in place (briefly blocking: SIGKILL cannot be
// caught) unless its exit status was collected before it is dropped.
struct KilledChild {
  Child child;
  explicit KilledChild(Child c) : child(std::move(c)) {}
  KilledChild(KilledChild&&) = default;
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;
  ~KilledChild() {
    if (child.pid() > 0 && !child.collected()) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
    }
  }
};

asio::awaitable<void> reap(KilledChild owned) {
  auto ex = co_await asio::this_coro::executor;
  auto waiting = owned.child.async_wait(ex);
  (void)co_await std::move(waiting);
}

bool context_stopped(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

}  // namespace

std::string ChildIoFailure::text() const { return error_code_text(error); }

ChildGuard::~ChildGuard() {
  if (child_.pid() <= 0 || child_.collected()) return;
  (void)child_.kill(SIGKILL);
  KilledChild killed(std::move(child_));
  if (!executor_ || context_stopped(executor_)) return;  // reaped in place
  try {
    asio::co_spawn(executor_, reap(std::move(killed)), asio::detached);
  } catch (...) {
    // Not spawned: `killed` (or the reaper's unrun frame) reaps in place.
  }
}

asio::awaitable<ChildIoResult> run_child_io(ChildIoRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto failure = [](Stage stage, std::error_code ec) { return ChildIoResult(std::unexpect, ChildIoFailure{stage, ec}); };

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_in;
  if (auto ec = make_pipe(out_r, out_w)) co_return failure(Stage::Spawn, ec);
  if (auto ec = make_pipe(err_r, err_w)) co_return failure(Stage::Spawn, ec);
  request.spawn.stdin_fd = -1;
  if (request.stdin_mode == ChildStdin::Pipe) {
    if (auto ec = make_pipe(in_r, in_w)) co_return failure(Stage::Spawn, ec);
    request.spawn.stdin_fd = in_r.get();
  } else if (request.stdin_mode == ChildStdin::Null) {
    auto null_fd = open_fd("/dev/null", O_RDONLY);
    if (!null_fd) co_return failure(Stage::Spawn, null_fd.error());
    null_in = std::move(*null_fd);
    request.spawn.stdin_fd = null_in.get();
  }
  request.spawn.stdout_fd = out_w.get();
  request.spawn.stderr_fd = err_w.get();
  // Only this side's ends: the child's stay blocking.
  for (const UniqueFd* end : {&in_w, &out_r, &err_r}) {
    if (end->get() < 0) continue;
    if (auto ec = set_non_blocking(end->get())) co_return failure(Stage::Spawn, ec);
  }

  auto spawned = Child::spawn(request.spawn);
  // The child's ends close here, so this side sees end of file when it exits.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_in.reset();
  if (!spawned) co_return failure(Stage::Spawn, spawned.error());
  ChildGuard guard(std::move(*spawned), ex);
  Child& child = guard.get();

  ChildIoOutput result;
  std::optional<StageError> failed;
  bool timed_out = false;
  try {
    stream_descriptor out(ex, out_r.release());
    stream_descriptor err(ex, err_r.release());
    std::optional<stream_descriptor> in;
    if (in_w.get() >= 0) in.emplace(ex, in_w.release());
    if (request.deadline) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(ex, *request.deadline);
      auto work = collect(&child, &in, &request.input, &out, &err, &result);
      auto limit = sleep(&timer);
      auto race = std::move(work) || std::move(limit);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 0) {
        auto& collected = std::get<0>(outcome);
        if (collected)
          result.status = *collected;
        else
          failed = collected.error();
      } else {
        timed_out = true;
      }
    } else {
      auto work = collect(&child, &in, &request.input, &out, &err, &result);
      auto collected = co_await std::move(work);
      if (collected)
        result.status = *collected;
      else
        failed = collected.error();
    }
  } catch (const boost::system::system_error& e) {
    // Registering a descriptor with the reactor failed.
    failed = StageError{Stage::Collect, e.code()};
  }
  if ((failed || timed_out) && !child.collected()) {
    (void)child.kill(SIGKILL);
    auto waiting = child.async_wait(ex);
    // Should this wait fail, the guard reaps the killed child.
    (void)co_await std::move(waiting);
  }
  if (failed) co_return failure(failed->stage, failed->error);
  if (timed_out) co_return std::optional<ChildIoOutput>{};
  co_return std::optional<ChildIoOutput>(std::move(result));
}

ChildIoResult run_child_io_blocking(ChildIoRequest request) {
  asio::io_context io;
  std::optional<ChildIoResult> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto run = run_child_io(std::move(request));
        out.emplace(co_await std::move(run));
      },
      asio::detached);
  io.run();
  if (!out) return ChildIoResult(std::unexpect, ChildIoFailure{Stage::Collect, errno_code(ECANCELED)});
  return std::move(*out);
}

}  // namespace support
