#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <future>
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
// (Made outside the coroutine: the reference-parameter check takes the copy
// constructor of a closure made inside one for a coroutine parameter.)
auto job_noting_its_thread(std::thread::id* worker) {
  return [s = std::string(64, 'x'), worker]() {
    *worker = std::this_thread::get_id();
    return s + "!";
  };
}
auto job_owning_heap_state() {
  return [p = std::make_unique<int>(7)] { (void)*p; };
}

TEST(RunBlocking, RunsOnPoolAndResumesOnCaller) {
  support::Runtime rt(2, 2);
  std::thread::id caller, worker;
  std::string got;
  auto body = [&]() -> boost::asio::awaitable<void> {
    caller = std::this_thread::get_id();
    auto job = job_noting_its_thread(&worker);
    got = co_await support::run_blocking(rt.blocking_pool(), job);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto owner = job_owning_heap_state();
    co_await support::run_blocking(rt.blocking_pool(), std::move(owner));
  };
  boost::asio::co_spawn(rt.main_context(), body(), boost::asio::detached);
  rt.main_context().run();
  EXPECT_EQ(got, std::string(64, 'x') + "!");
  EXPECT_NE(worker, caller);
}

// Queues `jobs` jobs that block until released, checks that `at_once` of
// them run together on as many threads, then releases them all and waits
// until every one has ended.
void run_blocked_jobs(support::ThreadPool& pool, int jobs, int at_once) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool release = false;
  for (int i = 0; i < jobs; ++i) {
    boost::asio::post(pool.get_executor(), [&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  const bool all_started = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == at_once; });
  EXPECT_TRUE(all_started);
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(at_once));
  release = true;
  cv.notify_all();
  // The jobs use this frame: it ends only once each has left its wait.
  const bool all_ended = cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == jobs; });
  ASSERT_TRUE(all_started && all_ended);
}

// No thread before there is work; as many as jobs block at once, up to the
// bound; none again once they have been idle a while; and work queued after
// that starts a thread again.
TEST(BlockingPool, ThreadsOnDemandAndRetiredWhenIdle) {
  using namespace std::chrono_literals;
  support::BlockingPool pool(3, 200ms);
  EXPECT_EQ(pool.threads(), 0u);

  // Three run at once; the fourth waits for a thread, the bound being 3.
  ASSERT_NO_FATAL_FAILURE(run_blocked_jobs(pool, 4, 3));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.threads(), 0u);

  std::promise<std::thread::id> ran;
  boost::asio::post(pool.get_executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_EQ(pool.threads(), 1u);
}

// Jobs that run one after another reuse their thread rather than starting one
// each. (The caller can queue its next job in the instant between being handed
// its result and the job's thread counting itself free: that may start a
// second thread, never more.)
TEST(BlockingPool, SequentialJobsShareOneThread) {
  support::Runtime rt(1, 16);
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto job = [] { return 1; };
      co_await support::run_blocking(rt.blocking_pool(), job);
    }
  };
  boost::asio::co_spawn(rt.main_context(), body(), boost::asio::detached);
  rt.main_context().run();
  // A job's thread counts as busy until its job has returned, a moment after
  // the awaiting task has resumed and queued the next one: on a loaded machine
  // a second or third thread may start, never one per job.
  EXPECT_GE(rt.blocking_pool().threads(), 1u);
  EXPECT_LE(rt.blocking_pool().threads(), 4u);
}

// The threads of this process. ThreadSanitizer starts a thread of its own
// with the process's second thread: one thread started and joined first has
// it running before a test takes its first count.
std::size_t process_threads() {
  static const bool sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_started;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A runtime starts one worker, whatever the bound: tasks run there while it is
// free, and the blocking pool waits for blocking work.
TEST(Runtime, StartsOneWorkerAndTheRestOnDemand) {
  const std::size_t before = process_threads();
  support::Runtime rt(8, 16);
  EXPECT_EQ(process_threads(), before + 1);
  EXPECT_EQ(rt.worker_pool().threads(), 1u);
  EXPECT_EQ(rt.blocking_pool().threads(), 0u);

  std::promise<std::thread::id> first, second;
  boost::asio::post(rt.workers(), [&] { first.set_value(std::this_thread::get_id()); });
  auto f1 = first.get_future();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto worker = f1.get();
  EXPECT_NE(worker, std::this_thread::get_id());
  boost::asio::post(rt.workers(), [&] { second.set_value(std::this_thread::get_id()); });
  auto f2 = second.get_future();
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The second job normally finds the kept thread free; queued in the
  // instant before the first one counts as done, it may start one more (as
  // the pool is meant to), never the other six.
  const auto second_worker = f2.get();
  EXPECT_LE(rt.worker_pool().threads(), 2u);
  EXPECT_LE(process_threads(), before + 2);
  if (rt.worker_pool().threads() == 1u) {
    EXPECT_EQ(second_worker, worker);
  }
}

// A pool that keeps a thread grows while its jobs block, up to the bound, and
// shrinks back to the kept thread once idle; that thread still serves a timer
// due long after the idle period.
TEST(ThreadPool, KeptThreadOutlivesIdleAndServesTimers) {
  using namespace std::chrono_literals;
  support::ThreadPool pool(3, 100ms, 1);
  ASSERT_NO_FATAL_FAILURE(run_blocked_jobs(pool, 3, 3));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.threads(), 1u);

  std::promise<void> fired;
  auto wait = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 600ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    fired.set_value();
  };
  boost::asio::co_spawn(pool.get_executor(), wait(), boost::asio::detached);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
}

// Threads started for a burst end again while light work keeps trickling in
// through a timer, which reaches each waiting thread in turn.
TEST(ThreadPool, SurplusThreadsEndUnderTricklingWork) {
  using namespace std::chrono_literals;
  support::ThreadPool pool(2, 200ms, 1);
  ASSERT_NO_FATAL_FAILURE(run_blocked_jobs(pool, 2, 2));
  std::atomic<bool> done = false;
  std::promise<void> ended;
  auto trickle = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done) {
      timer.expires_after(20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ended.set_value();
  };
  boost::asio::co_spawn(pool.get_executor(), trickle(), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.threads(), 1u);
  done = true;
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
