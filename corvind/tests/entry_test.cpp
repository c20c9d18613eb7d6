#include "corvind/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/runtime.hpp"

namespace {

boost::asio::awaitable<void> sets(bool* done) {
  *done = true;
  co_return;
}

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

TEST(BlockOnMainDeathTest, AnEscapingExceptionAbortsInsteadOfEndingAsSuccess) {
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
