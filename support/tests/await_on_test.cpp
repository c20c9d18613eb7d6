#include "support/await_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/io_threads.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::thread::id> hop_thread_id() { co_return std::this_thread::get_id(); }

asio::awaitable<int> hop_throws() {
  throw std::runtime_error("work failed");
  co_return 0;
}

// Waits on a timer that only a cancellation ends; says what ended it.
asio::awaitable<std::string> hop_waits_for_cancel(std::shared_ptr<bool> started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  *started = true;
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted ? "cancelled" : "timer fired";
}

// The waiting side, run by the test's own io_context: what it got, and
// whether any cancellation handler was left in its slot after the hop.
struct Waiter {
  std::optional<std::string> got;
  std::exception_ptr error;
  bool slot_handler_left = true;
  std::thread::id resumed_on;
};

template <class T, class Convert>
asio::awaitable<void> wait_for_hop(asio::any_io_executor ex, asio::awaitable<T> work, Convert convert, Waiter* w) {
  auto hop = support::await_on(std::move(ex), std::move(work));
  T result = co_await std::move(hop);
  w->resumed_on = std::this_thread::get_id();
  auto state = co_await asio::this_coro::cancellation_state;
  w->slot_handler_left = state.slot().has_handler();
  w->got = convert(std::move(result));
}

template <class T, class Convert>
void start_waiter(asio::io_context& own, asio::any_io_executor ex, asio::awaitable<T> work, Convert convert,
                  Waiter* w, asio::cancellation_slot slot) {
  asio::co_spawn(own, wait_for_hop(std::move(ex), std::move(work), std::move(convert), w),
                 asio::bind_cancellation_slot(slot, [w](std::exception_ptr e) {
                   if (e) w->error = e;
                 }));
}

// The work runs on the other executor's thread, the waiting side resumes on
// its own, and leaves no cancellation handler behind; an exception of the
// work reaches the waiting side.
TEST(AwaitOn, RunsThereResumesHereAndCarriesExceptions) {
  support::IoThreads threads(1);
  auto lease = threads.acquire();
  asio::io_context own;
  asio::cancellation_signal cancel;

  Waiter ok;
  start_waiter(own, lease.executor(), hop_thread_id(),
               [](std::thread::id id) {
                 return id == std::this_thread::get_id() ? std::string("own thread") : std::string("other thread");
               },
               &ok, cancel.slot());
  own.run();
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.got, "other thread");
  EXPECT_EQ(ok.resumed_on, std::this_thread::get_id());
  EXPECT_FALSE(ok.slot_handler_left);

  own.restart();
  Waiter failed;
  start_waiter(own, lease.executor(), hop_throws(), [](int v) { return std::to_string(v); }, &failed,
               cancel.slot());
  own.run();
  EXPECT_FALSE(failed.got);
  ASSERT_TRUE(failed.error);
  try {
    std::rethrow_exception(failed.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
}

// Both contexts are run by hand from this thread, so each step of the
// hand-off happens in a known order: a cancellation of the waiting side
// reaches work that still runs, and one that reaches the work's context after
// the work has ended (its result on its way back) touches nothing of it and
// loses no result.
TEST(AwaitOn, CancellationReachesTheWorkOnlyWhileItRuns) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "cancelled after the work ended" : "cancelled while the work runs");
    asio::io_context own;
    asio::io_context there;
    asio::cancellation_signal cancel;
    auto started = std::make_shared<bool>(false);
    Waiter w;
    if (late) {
      start_waiter(own, there.get_executor(), hop_thread_id(), [](std::thread::id) { return std::string("ran"); },
                   &w, cancel.slot());
    } else {
      start_waiter(own, there.get_executor(), hop_waits_for_cancel(started), [](std::string s) { return s; }, &w,
                   cancel.slot());
    }
    // A cancellation reaches the waiting side through its own context, and
    // from there goes to the work's context behind what is queued there.
    own.poll();  // the waiting side hands the work over
    if (late) {
      cancel.emit(asio::cancellation_type::terminal);
      own.poll();  // queued behind the work: it ends before the cancellation comes
    } else {
      there.poll();  // the work waits for its timer
      EXPECT_TRUE(*started);
      cancel.emit(asio::cancellation_type::terminal);
      own.poll();
    }
    ASSERT_FALSE(w.got);
    // Bounded, so that a cancellation that never arrives fails rather than hangs.
    there.run_for(30s);
    own.run_for(30s);
    ASSERT_FALSE(w.error);
    EXPECT_EQ(w.got, late ? "ran" : "cancelled");
    EXPECT_FALSE(w.slot_handler_left);
  }
}

}  // namespace
