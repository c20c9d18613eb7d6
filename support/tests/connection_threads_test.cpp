#include "support/connection_threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include "support/runtime.hpp"

namespace {

using namespace std::chrono_literals;

std::thread::id thread_of(const support::IoThreads::Lease& lease) {
  auto ran = boost::asio::post(lease.executor(), boost::asio::use_future([] { return std::this_thread::get_id(); }));
  if (ran.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "work placed on a connection thread did not run";
    return {};
  }
  return ran.get();
}

// One set for the process: one connection thread, a data thread per further
// CPU up to the cap, and none of them at all with one CPU. A connection with
// a lease runs on its thread; without one, where its session runs.
TEST(ConnectionThreads, OneSetSizedByTheCpus) {
  const std::size_t cpus = support::available_cpus();
  support::ConnectionThreads* threads = support::connection_threads();
  EXPECT_EQ(support::connection_threads(), threads);
  boost::asio::io_context own;
  EXPECT_TRUE(support::connection_executor(support::IoThreads::Lease(), own.get_executor()) == own.get_executor());
  if (cpus < 2) {
    EXPECT_EQ(threads, nullptr);
    GTEST_SKIP() << "one CPU available: the process makes no connection threads";
  }
  ASSERT_NE(threads, nullptr);
  EXPECT_EQ(threads->connection.size(), 1u);
  EXPECT_EQ(threads->data.size(), std::min<std::size_t>(cpus - 1, support::kMaxDataThreads));

  auto driver = threads->connection.acquire();
  ASSERT_TRUE(driver);
  const auto ex = support::connection_executor(driver, own.get_executor());
  EXPECT_TRUE(ex == driver.executor());
  const auto driver_thread = thread_of(driver);
  EXPECT_NE(driver_thread, std::this_thread::get_id());
  auto data = threads->data.acquire();
  ASSERT_TRUE(data);
  EXPECT_NE(thread_of(data), driver_thread);
}

// The threads are stopped at exit before the statics made ahead of the
// set's first use are destroyed: an exit handler registered before it sees
// them stopped, though a lease still holds each.
TEST(ConnectionThreadsDeathTest, StoppedAtExitBeforeEarlierStatics) {
  if (support::available_cpus() < 2) GTEST_SKIP() << "one CPU available: the process makes no connection threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        std::atexit([] {
          support::ConnectionThreads* threads = support::connection_threads();
          const bool stopped = threads->connection.running_threads() == 0 && threads->data.running_threads() == 0 &&
                               !threads->connection.acquire();
          std::_Exit(stopped ? 0 : 1);
        });
        support::ConnectionThreads* threads = support::connection_threads();
        static support::IoThreads::Lease driver = threads->connection.acquire();
        static support::IoThreads::Lease data = threads->data.acquire();
        std::exit(driver && data && threads->connection.running_threads() == 1 ? 2 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
