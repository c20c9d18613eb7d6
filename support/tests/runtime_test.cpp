#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(WorkerCount, FromVariable) {
  EXPECT_EQ(support::worker_count_for("3"), 3u);
  EXPECT_EQ(support::worker_count_for(std::nullopt), support::available_cpus());
  EXPECT_GE(support::available_cpus(), 1u);
  for (const char* bad : {"0", "-1", "", "2x", " 2", "99999999999999999999999"}) {
    auto r = support::worker_count_for(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("CORVIND_WORKER_THREADS"), std::string::npos);
    EXPECT_NE(r.error().find(std::string("\"") + bad + "\""), std::string::npos) << r.error();
  }
  // A value that is not UTF-8 is still shown, its bad byte as U+FFFD.
  auto not_utf8 = support::worker_count_for("4\xff");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "CORVIND_WORKER_THREADS must be a positive whole number, got \"4\xEF\xBF\xBD\"");
}

// Callables that own heap state: the sanitizer catches a double destruction.
TEST(RunBlocking, RunsOnPoolAndResumesOnCaller) {
  support::Runtime rt(2, 2);
  std::thread::id caller, worker;
  std::string got;
  auto body = [&]() -> boost::asio::awaitable<void> {
    caller = std::this_thread::get_id();
    auto job = [s = std::string(64, 'x'), &worker]() {
      worker = std::this_thread::get_id();
      return s + "!";
    };
    got = co_await support::run_blocking(rt.blocking_pool(), job);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto owner = [p = std::make_unique<int>(7)] { (void)*p; };
    co_await support::run_blocking(rt.blocking_pool(), std::move(owner));
  };
  boost::asio::co_spawn(rt.main_context(), body(), boost::asio::detached);
  rt.main_context().run();
  EXPECT_EQ(got, std::string(64, 'x') + "!");
  EXPECT_NE(worker, caller);
}

}  // namespace
