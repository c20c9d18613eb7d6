/*
 * Tests ShutdownLatch, which releases every coroutine waiting on it once triggered and keeps that
 * state, so a wait started after the trigger completes at once.
 */
#include "corvind/supervisor/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "supervisor/run_on.hpp"

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;

using corvind_test::run_on;

TEST(ShutdownLatch, WakesEveryWaiterAndRemembers) {
  asio::io_context io;
  ShutdownLatch latch;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await latch.wait();
      ++woke;
    }, asio::detached);
  }
  // poll runs only ready handlers, letting the three coroutines reach their wait without blocking;
  // none is released yet.
  io.poll();
  EXPECT_EQ(woke, 0);
  // Triggered from another thread, as the signal listener does.
  std::thread([&] { latch.trigger(); }).join();
  io.run();
  // run stopped once it ran out of work, so restart is needed or run_on's own run would return
  // without running anything.
  io.restart();
  EXPECT_EQ(woke, 3);
  // A later wait completes at once.
  run_on(io, latch.wait());
  EXPECT_TRUE(latch.triggered());
}

TEST(ShutdownLatch, TriggerBeforeAnyWaitIsKept) {
  asio::io_context io;
  ShutdownLatch latch;
  latch.trigger();
  latch.trigger();
  run_on(io, latch.wait());
}

}  // namespace
}  // namespace corvind::supervisor
