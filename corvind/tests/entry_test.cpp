/*
 * Checks block_on_main on a support::Runtime: it runs the coroutine body to its end, returns when
 * the body ends even though a detached timer the body started still waits, and aborts with an
 * "internal error" message when the body throws.
 */
#include "corvind/entry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/runtime.hpp"

namespace {

boost::asio::awaitable<void> sets(bool* done) {
  *done = true;
  co_return;
}

// A 30-second wait; the second test must return within 10 seconds, so block_on_main does not wait
// for it.
boost::asio::awaitable<void> waits_long() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

// Leaves a wait of its own behind on the main context, as a session leaves the
// operations bound to a connection that still drains.
boost::asio::awaitable<void> leaves_a_wait(bool* done) {
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, waits_long(), boost::asio::detached);
  *done = true;
}

// The co_return makes this a coroutine, so the throw happens while block_on_main runs it rather
// than when throws() is called.
boost::asio::awaitable<void> throws() {
  throw std::runtime_error("boom in the main body");
  co_return;
}

TEST(BlockOnMain, RunsTheBodyToItsEnd) {
  support::Runtime rt(1, 1);
  bool done = false;
  corvind::block_on_main(rt, sets(&done));
  EXPECT_TRUE(done);
}

TEST(BlockOnMain, ReturnsWhenTheBodyEndsThoughWorkItLeftStillWaits) {
  support::Runtime rt(1, 1);
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  corvind::block_on_main(rt, leaves_a_wait(&done));
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(BlockOnMainDeathTest, AnEscapingExceptionAbortsInsteadOfEndingAsSuccess) {
  // The threadsafe style runs the death statement in a fresh run of the test binary instead of a
  // plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        support::Runtime rt(1, 1);
        corvind::block_on_main(rt, throws());
        std::_Exit(0);  // what the entry does once the body has returned
      },
      "internal error: boom in the main body");
}

}  // namespace
