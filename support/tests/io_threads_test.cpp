#include "support/io_threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Where work posted through the lease runs (fails the test after a while).
std::thread::id runs_on(const support::IoThreads::Lease& lease) {
  auto done = boost::asio::post(lease.executor(),
                                boost::asio::use_future([] { return std::this_thread::get_id(); }));
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "work posted through a lease did not run";
    return {};
  }
  return done.get();
}

bool eventually(const std::function<bool()>& what) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (what()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return what();
}

TEST(IoThreads, StartOnDemandSpreadRetireWhenIdleAndStartAgain) {
  support::IoThreads pool(2, 50ms);
  EXPECT_EQ(pool.running_threads(), 0u);

  auto a = pool.acquire();
  ASSERT_TRUE(a);
  EXPECT_EQ(pool.running_threads(), 1u);
  auto b = pool.acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(pool.running_threads(), 2u);
  // Two leases go to two threads, neither of them the caller's.
  const auto ta = runs_on(a);
  const auto tb = runs_on(b);
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta, std::this_thread::get_id());

  // A held lease keeps its thread through idle periods; the one released
  // lets its thread end, and the next lease goes to the least busy context.
  b.release();
  EXPECT_TRUE(eventually([&] { return pool.running_threads() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs_on(a), ta);
  {
    auto c = pool.acquire();
    EXPECT_EQ(pool.running_threads(), 2u);
    EXPECT_NE(runs_on(c), ta);
  }
  EXPECT_TRUE(eventually([&] { return pool.running_threads() == 1; }));

  a.release();
  EXPECT_TRUE(eventually([&] { return pool.running_threads() == 0; }));

  // After retiring, a context starts again for the next lease.
  auto d = pool.acquire();
  ASSERT_TRUE(d);
  EXPECT_NE(runs_on(d), std::thread::id{});
  EXPECT_EQ(pool.running_threads(), 1u);
}

// Leases taken and dropped from several threads at once, with threads
// retiring as soon as they are idle: every lease's work runs, nothing hangs.
TEST(IoThreads, ConcurrentLeasesWhileThreadsRetire) {
  support::IoThreads pool(3, 0ms);
  std::vector<std::thread> users;
  std::atomic<int> ran{0};
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.acquire();
        if (!lease) continue;
        if (runs_on(lease) != std::thread::id{}) ++ran;
      }
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(ran.load(), 800);
  EXPECT_TRUE(eventually([&] { return pool.running_threads() == 0; }));
}

// A timer placed under a lease keeps its thread after the lease is gone and
// the thread has retired: it still fires, and a new lease neither waits for
// it nor loses the thread it runs on.
TEST(IoThreads, ARetiringThreadRunsItsTimerAndIsNeverWaitedFor) {
  support::IoThreads pool(1, 20ms);
  std::atomic<bool> fired{false};
  std::thread::id timer_thread;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    auto timer = std::make_shared<boost::asio::steady_timer>(lease.executor(), 5s);
    timer->async_wait([&, timer](const boost::system::error_code&) {
      timer_thread = std::this_thread::get_id();
      fired = true;
    });
  }
  ASSERT_TRUE(eventually([&] { return pool.running_threads() == 0; }));
  const auto asked = std::chrono::steady_clock::now();
  auto again = pool.acquire();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  ASSERT_TRUE(again);
  const auto worker = runs_on(again);
  EXPECT_TRUE(eventually([&] { return fired.load(); }));
  EXPECT_EQ(timer_thread, worker);
}

TEST(IoThreads, NoLeaseAfterStop) {
  support::IoThreads pool(1);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  pool.stop();
  EXPECT_EQ(pool.running_threads(), 0u);
  EXPECT_FALSE(pool.acquire());
  held.release();  // after stop, a release only counts
}

}  // namespace
