#include "supervisor/cancellable_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "support/runtime.hpp"

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;

// A task stopped just as it finishes, its handle dropped at once, on a pool
// whose strands queue every hand-off: the cancellation that is still on its
// way must not reach a signal that is already gone (the sanitizer catches it).
TEST(CancellableTask, StopRacingTheTaskEndAndTheHandleDrop) {
  support::ThreadPool pool(2, std::chrono::milliseconds(50), 0);
  std::atomic<int> finished{0};
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    CancellableTask task(pool.get_executor());
    task.spawn([](std::atomic<int>* done) -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      ++*done;
    }(&finished));
    task.stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished.load() < kRounds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Every task ended, cancelled or not; the queued hand-offs drain with the pool.
  EXPECT_EQ(finished.load(), kRounds);
  pool.stop();
}

}  // namespace
}  // namespace corvind::supervisor
