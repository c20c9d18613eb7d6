/*
 * Tests that Drains lets at most two connections drain at once. A third cuts the oldest still open
 * and logs a warning naming its undelivered bytes, while a connection whose transport has already
 * closed frees its place without any cut. FakeDrain exposes its fields to Drains through lambdas
 * that capture it.
 */
#include "corvind/supervisor/drains.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "captured_log.hpp"

namespace {

using corvind::supervisor::DrainingConnection;
using corvind::supervisor::Drains;

// A connection whose close the test ends or watches being cut.
struct FakeDrain {
  std::uint64_t undelivered = 0;
  bool closed = false;
  bool cut = false;

  // The lambdas capture this, so the FakeDrain must outlive the handle and must not move.
  DrainingConnection handle() {
    return DrainingConnection{
        .undelivered = [this] { return undelivered; },
        .transport_closed = [this] { return closed || cut; },
        .cut = [this] { cut = true; },
    };
  }
};

std::vector<std::string> warnings(corvind_test::CapturedLog& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.find("too many connections draining") != std::string::npos) out.push_back(l);
  return out;
}

TEST(Drains, AThirdDrainCutsTheOldestNamingWhatItHadNotDelivered) {
  corvind_test::CapturedLog log;
  Drains drains;
  // unique_ptr keeps each FakeDrain at a fixed address while the vector grows.
  std::vector<std::unique_ptr<FakeDrain>> conns;
  for (std::uint64_t i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<FakeDrain>(FakeDrain{.undelivered = 1000 + i}));
    drains.add(conns.back()->handle());
    EXPECT_LE(drains.draining(), 2u);
  }
  // The oldest go first; the two newest still drain.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(conns[i]->cut, i < 3) << i;
  // Five adds with room for two leave three cuts, of connections 0 to 2, so the warnings name
  // 1000, 1001 and 1002.
  const auto told = warnings(log);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_NE(told[0].find(" WARN "), std::string::npos) << told[0];
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(told[i].find("undelivered_bytes=" + std::to_string(1000 + i)), std::string::npos) << told[i];
  }
}

TEST(Drains, ADrainThatEndedMakesRoomWithoutACut) {
  corvind_test::CapturedLog log;
  Drains drains;
  FakeDrain a{.undelivered = 7}, b{.undelivered = 8}, c{.undelivered = 9};
  drains.add(a.handle());
  drains.add(b.handle());
  // A closed transport counts as ended, so adding c drops a rather than cutting b.
  a.closed = true;  // delivered everything meanwhile
  drains.add(c.handle());
  EXPECT_FALSE(b.cut);
  EXPECT_FALSE(c.cut);
  EXPECT_EQ(drains.draining(), 2u);
  EXPECT_TRUE(warnings(log).empty());
  b.closed = c.closed = true;
  // No add follows, yet the count falls, so draining() counts only still-open transports.
  EXPECT_EQ(drains.draining(), 0u);
}

}  // namespace
