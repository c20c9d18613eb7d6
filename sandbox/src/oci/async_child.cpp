/*
 * Spawns a child with its standard output and error on pipes and, optionally, its standard input
 * fed from a buffer, then gathers both outputs and the exit status inside a coroutine. run_child
 * builds the pipes, spawns, closes the child's ends, and hands the rest to collect. collect writes
 * the input and drains both outputs at the same time, then awaits the exit through ChildGuard. An
 * optional deadline races collect; when the timer wins, the guard kills and reaps the child as
 * run_child returns. Failures are reported by stage: spawn, input write, or output collection.
 */
#include "async_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <variant>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace daemon_sandbox::oci {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using support::UniqueFd;

bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  // Both ends are close-on-exec, so they are not passed to programs executed later.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Reads to the end; the error of a failed read, or success.
asio::awaitable<std::error_code> read_all(asio::posix::stream_descriptor& d, std::string& out) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), use_tuple);
    // The bytes of each read are kept before its error is looked at.
    out.append(buf, n);
    if (ec == asio::error::eof) co_return std::error_code{};
    if (ec) co_return ec;
  }
}

asio::awaitable<std::error_code> write_then_close(asio::posix::stream_descriptor& d, const std::string& data) {
  std::error_code result;
  if (!data.empty()) {
    auto [ec, n] = co_await asio::async_write(d, asio::buffer(data), use_tuple);
    result = ec;
  }
  // Closing the write end gives the child end of file on its input, even when there was nothing to
  // write; a child reading to the end would otherwise never finish.
  boost::system::error_code ignored;
  d.close(ignored);
  co_return result;
}

struct Collected {
  std::error_code write_ec;
  std::error_code out_ec;
  std::error_code err_ec;
  // Holds an error until wait stores the real exit status.
  std::expected<support::ExitStatus, std::error_code> status = std::unexpected(std::error_code{});
};

asio::awaitable<Collected> collect(const asio::any_io_executor& ex, ChildGuard& guard,
                                   asio::posix::stream_descriptor& in, bool feed, const std::string& input,
                                   asio::posix::stream_descriptor& out, std::string& out_text,
                                   asio::posix::stream_descriptor& err, std::string& err_text) {
  Collected c;
  if (feed) {
    // The write and both reads run together and all must finish; doing them in turn could stall
    // once the child fills one output pipe while this side is busy elsewhere.
    auto io = write_then_close(in, input) && read_all(out, out_text) && read_all(err, err_text);
    auto [w, o, e] = co_await std::move(io);
    c.write_ec = w;
    c.out_ec = o;
    c.err_ec = e;
  } else {
    auto io = read_all(out, out_text) && read_all(err, err_text);
    auto [o, e] = co_await std::move(io);
    c.out_ec = o;
    c.err_ec = e;
  }
  // The exit is awaited only after both outputs have reached end of file.
  c.status = co_await guard.wait(ex);
  co_return c;
}

}  // namespace

ChildGuard::~ChildGuard() {
  // Only a spawned child not yet reaped is killed, and the wait that follows blocks the thread.
  if (!reaped_ && child_.pid() > 0) {
    ::kill(child_.pid(), SIGKILL);
    (void)child_.wait();
  }
}

asio::awaitable<std::expected<support::ExitStatus, std::error_code>> ChildGuard::wait(
    const asio::any_io_executor& executor) {
  auto status = co_await child_.async_wait(executor);
  // reaped_ is set only when the wait succeeds, so after a failed wait the destructor still kills
  // the child.
  if (status) reaped_ = true;
  co_return status;
}

asio::awaitable<std::expected<std::optional<ChildOutput>, ChildFailure>> run_child(ChildRun& run) {
  using Stage = ChildFailure::Stage;
  auto ex = co_await asio::this_coro::executor;

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_in;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    co_return std::unexpected(ChildFailure{Stage::Spawn, support::os_error_text(errno)});
  if (run.stdin_mode == StdinMode::Pipe) {
    if (!make_pipe(in_r, in_w)) co_return std::unexpected(ChildFailure{Stage::Spawn, support::os_error_text(errno)});
    run.spawn.stdin_fd = in_r.get();
  } else if (run.stdin_mode == StdinMode::Null) {
    auto null_fd = support::open_fd("/dev/null", O_RDONLY);
    if (!null_fd) co_return std::unexpected(ChildFailure{Stage::Spawn, support::error_code_text(null_fd.error())});
    null_in = std::move(*null_fd);
    run.spawn.stdin_fd = null_in.get();
  }
  run.spawn.stdout_fd = out_w.get();
  run.spawn.stderr_fd = err_w.get();

  auto spawned = support::Child::spawn(run.spawn);
  // The parent's copies of the child's ends are closed, whether or not the spawn succeeded; a
  // write end still held here would keep the reads from ever seeing end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_in.reset();
  if (!spawned) co_return std::unexpected(ChildFailure{Stage::Spawn, support::error_code_text(spawned.error())});
  ChildGuard guard(std::move(*spawned));

  const bool feed = run.stdin_mode == StdinMode::Pipe;
  asio::posix::stream_descriptor in(ex), out(ex, out_r.release()), err(ex, err_r.release());
  if (feed) in.assign(in_w.release());

  ChildOutput result;
  Collected c;
  if (run.deadline) {
    asio::steady_timer timer(ex, *run.deadline);
    auto raced = collect(ex, guard, in, feed, run.input, out, result.out, err, result.err) ||
                 timer.async_wait(use_tuple);
    auto winner = co_await std::move(raced);
    if (winner.index() == 1) co_return std::optional<ChildOutput>{};  // the guard kills the child
    c = std::move(std::get<0>(winner));
  } else {
    c = co_await collect(ex, guard, in, feed, run.input, out, result.out, err, result.err);
  }
  // Errors are checked in order: input write, standard output, standard error, then exit status.
  if (c.write_ec) co_return std::unexpected(ChildFailure{Stage::Write, support::error_code_text(c.write_ec)});
  for (const auto& ec : {c.out_ec, c.err_ec}) {
    if (ec) co_return std::unexpected(ChildFailure{Stage::Collect, support::error_code_text(ec)});
  }
  if (!c.status) co_return std::unexpected(ChildFailure{Stage::Collect, support::error_code_text(c.status.error())});
  result.status = *c.status;
  co_return result;
}

}  // namespace daemon_sandbox::oci
