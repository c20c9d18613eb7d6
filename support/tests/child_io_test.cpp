/*
 * Tests run_child_io, awaited on a fresh io_context through run_async, and run_child_io_blocking,
 * by running /bin/sh scripts built by shell(). The cases cover output capture, exit statuses,
 * deadlines, failed input writes, spawn failure and a run abandoned mid-way. The fixture checks
 * before and after each test that no exited child is left unreaped. It also sets SIGPIPE to its
 * default, so any write that raised SIGPIPE would end the whole test program.
 */
#include "support/child_io.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::ChildIoFailure;
using support::ChildIoRequest;
using support::ChildStdin;
using support::ExitStatus;

ChildIoRequest shell(std::string script, ChildStdin mode = ChildStdin::Null, std::string input = {},
                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ChildIoRequest r;
  r.spawn.argv = {"/bin/sh", "-c", std::move(script)};
  r.stdin_mode = mode;
  r.input = std::move(input);
  // The deadline is absolute and taken when the request is built; without a limit the request
  // keeps its default deadline.
  if (limit) r.deadline = std::chrono::steady_clock::now() + *limit;
  return r;
}

support::ChildIoResult run_async(ChildIoRequest request) {
  asio::io_context io;
  std::optional<support::ChildIoResult> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto run = support::run_child_io(std::move(request));
        // The outer result carries a failure with its stage and text; an empty inner value means
        // the deadline passed.
        out.emplace(co_await std::move(run));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

// True when no child of this process is left unreaped.
bool no_children_left() {
  siginfo_t info{};
  // A nonzero return covers having no children at all; with WNOHANG si_pid stays 0 while children
  // exist but none has exited, and WNOWAIT leaves any found child unreaped for the code under
  // test.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}

class ChildIoTest : public testing::Test {
 protected:
  // The daemon ignores SIGPIPE; the runs must not rely on it, so the tests
  // keep it at its default (which would end the test program).
  void SetUp() override {
    ASSERT_TRUE(no_children_left());
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The old disposition goes into saved_pipe_ so TearDown can put it back.
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &saved_pipe_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    EXPECT_TRUE(no_children_left()) << "a child was left unreaped";
  }

 private:
  struct sigaction saved_pipe_ {};
};

std::string numbered_lines(std::size_t at_least) {
  std::string s;
  for (int i = 0; s.size() < at_least; ++i) {
    s += std::to_string(i);
    s += '\n';
  }
  return s;
}

TEST_F(ChildIoTest, LargeInputWithLargeOutputsDoesNotDeadlock) {
  // 8u << 20 is 8 MiB, far more than a pipe buffers, so a runner must drain the outputs while it
  // is still writing the input.
  const std::string input = numbered_lines(8u << 20);
  // cat fills its output pipe long before it has read all of its input.
  for (auto* run : {&run_async, &support::run_child_io_blocking}) {
    // After cat, three million zero bytes go to stderr, again more than the pipe holds unread.
    auto r = (*run)(shell("cat; head -c 3000000 /dev/zero >&2", ChildStdin::Pipe, input, 30s));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->status, ExitStatus::exited(0));
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 8 MiB strings.
    EXPECT_TRUE((*r)->out == input);
    EXPECT_EQ((*r)->err.size(), 3000000u);
  }
}

TEST_F(ChildIoTest, EndsAndStatuses) {
  struct Case {
    const char* name;
    ChildIoRequest request;
    std::optional<ExitStatus> status;  // nullopt: timed out
    std::string out, err;
  };
  const Case cases[] = {
      {"exit code", shell("echo out; echo err >&2; exit 3"), ExitStatus::exited(3), "out\n", "err\n"},
      {"exit 255", shell("exit 255"), ExitStatus::exited(255), "", ""},
      {"signal", shell("kill -TERM $$"), ExitStatus::signaled(SIGTERM, false), "", ""},
      {"null input", shell("cat"), ExitStatus::exited(0), "", ""},
      {"empty piped input", shell("cat", ChildStdin::Pipe), ExitStatus::exited(0), "", ""},
      {"piped input", shell("cat >&2", ChildStdin::Pipe, "abc"), ExitStatus::exited(0), "", "abc"},
      // The deadline covers the exit too: closed outputs do not end the run.
      {"outputs closed, still running", shell("exec >&- 2>&-; exec sleep 30", ChildStdin::Null, {}, 300ms), std::nullopt,
       "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_async(c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    // A case expecting a timeout must get an empty inner value; its outputs are then not checked.
    ASSERT_EQ(r->has_value(), c.status.has_value()) << c.name;
    if (!c.status) continue;
    EXPECT_EQ((*r)->status, *c.status) << c.name;
    EXPECT_EQ((*r)->out, c.out) << c.name;
    EXPECT_EQ((*r)->err, c.err) << c.name;
  }
}

TEST_F(ChildIoTest, ChildThatNeverReadsItsInputTimesOut) {
  const auto begin = std::chrono::steady_clock::now();
  // The input does not fit in the pipe, so the write waits until the deadline.
  auto r = run_async(shell("exec sleep 30", ChildStdin::Pipe, std::string(4 << 20, 'x'), 300ms));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->has_value());
  // The 5 s bound, far below sleep's 30 s, shows the child was ended at the deadline rather than
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(ChildIoTest, ChildThatExitsWithoutReadingItsInputFailsTheWriteAtOnce) {
  // A hang here waits out the deadline instead of seeing the broken pipe.
  for (int i = 0; i < 50; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = run_async(shell("exit 0", ChildStdin::Pipe, std::string(4 << 20, 'x'), 10s));
    ASSERT_FALSE(r.has_value()) << "run " << i;
    EXPECT_EQ(r.error().stage, ChildIoFailure::Stage::Write) << "run " << i;
    // error_code_text gives the system message followed by "(os error N)", here EPIPE.
    EXPECT_EQ(r.error().text(), "Broken pipe (os error 32)") << "run " << i;
    ASSERT_LT(std::chrono::steady_clock::now() - begin, 5s) << "run " << i;
  }
}

TEST_F(ChildIoTest, SpawnFailure) {
  ChildIoRequest r;
  // Both runners must report the missing program at the Spawn stage with ENOENT.
  r.spawn.argv = {"/corvind/no-such-program"};
  for (auto* run : {&run_async, &support::run_child_io_blocking}) {
    auto got = (*run)(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().stage, ChildIoFailure::Stage::Spawn);
    EXPECT_EQ(got.error().text(), "No such file or directory (os error 2)");
  }
}

TEST_F(ChildIoTest, AbandonedRunKillsAndReapsItsChild) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(io, 200ms);
        auto run = support::run_child_io(shell("exec sleep 30"));
        auto limit = timer.async_wait(asio::use_awaitable);
        // The || operator cancels whichever side is still pending; the timer completes after 200
        // ms, so the run is cancelled, and TearDown's check then requires its child to have been
        // reaped.
        auto race = std::move(run) || std::move(limit);
        co_await std::move(race);
        finished = true;
      },
      asio::detached);
  const auto begin = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(finished);
  // Finishing well under sleep's 30 s shows the child was killed rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
