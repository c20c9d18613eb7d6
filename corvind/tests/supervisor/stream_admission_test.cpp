/*
 * Checks that uptime_secs subtracts its second argument from its first and gives 0 instead of a
 * negative result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "corvind/supervisor/data_streams.hpp"

namespace corvind::supervisor {
namespace {

TEST(Uptime, SaturatesAndNeverGoesNegative) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(uptime_secs(100, 40), 60u);
  EXPECT_EQ(uptime_secs(40, 100), 0u);
  EXPECT_EQ(uptime_secs(7, 7), 0u);
  // kMax - kMin is 2^64 - 1, the largest uint64 value, so the full int64 span fits without
  // wrapping.
  EXPECT_EQ(uptime_secs(kMax, kMin), static_cast<std::uint64_t>(kMax) * 2 + 1);
}

}  // namespace
}  // namespace corvind::supervisor
