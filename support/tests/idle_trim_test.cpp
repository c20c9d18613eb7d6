#include "support/idle_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// Runs `io` for `d` of steady time; the handlers it ran.
std::size_t run_for(boost::asio::io_context& io, std::chrono::steady_clock::duration d) {
  io.restart();
  return io.run_for(d);
}

TEST(IdleTrim, TrimsOnceAfterTheLastUnitEndsAndNotWhileOneRuns) {
  boost::asio::io_context io;
  int trims = 0;
  support::IdleTrim trim(100ms, [&] { ++trims; });
  auto ex = io.get_executor();

  // Two overlapping units: only the end of the last one times a trim.
  trim.started();
  trim.started();
  trim.ended(ex);
  run_for(io, 300ms);
  EXPECT_EQ(trims, 0);
  trim.ended(ex);
  run_for(io, 300ms);
  EXPECT_EQ(trims, 1);

  // Short units one after another (requests): one trim after the last, not
  // one per unit, and one timer pending for them all, not one each.
  for (int i = 0; i < 1000; ++i) {
    trim.started();
    trim.ended(ex);
  }
  EXPECT_LE(run_for(io, 300ms), 2u);
  EXPECT_EQ(trims, 2);

  // A unit that starts within the idle period and is still running holds
  // the trim back until it ends.
  trim.started();
  trim.ended(ex);
  trim.started();
  run_for(io, 300ms);
  EXPECT_EQ(trims, 2);
  trim.ended(ex);
  run_for(io, 300ms);
  EXPECT_EQ(trims, 3);
}

// A timed trim whose context goes away first is dropped with it.
TEST(IdleTrim, OutlivesTheContextItWasTimedOn) {
  int trims = 0;
  support::IdleTrim trim(1h, [&] { ++trims; });
  {
    boost::asio::io_context io;
    trim.started();
    trim.ended(io.get_executor());
  }
  EXPECT_EQ(trims, 0);
}

}  // namespace
