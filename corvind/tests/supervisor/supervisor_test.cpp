/*
 * Unit tests for the supervisor's retry backoff, the URL form used in logs, relay selection and
 * serve_loop. serve_loop is driven through ServeHooks: LoopHarness supplies scripted sessions, a
 * sleep that records its durations, and a ShutdownLatch as the shutdown signal. A run ends once
 * the latch fires, either because the scripts ran out or because a chosen sleep fired it. The
 * checks then read the recorded sleeps, the number of sessions started and the captured log lines.
 */
#include "corvind/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "corvind/supervisor/shutdown.hpp"
#include "captured_log.hpp"
#include "supervisor/run_on.hpp"
#include "support/log.hpp"

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using corvind_test::run_on;
using corvind_test::CapturedLog;

TEST(Backoff, DoublesUpToThirty) {
  std::vector<long> seen;
  std::chrono::seconds b = kFirstBackoff;
  // From kFirstBackoff, 1, 2, 4, 8 and 16 double; 16 doubled is 32, which next_backoff caps at 30,
  // and the cap holds from then on.
  for (int i = 0; i < 8; ++i, b = next_backoff(b)) seen.push_back(b.count());
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(UrlForLog, DropsUserInfo) {
  // Only user-info in the authority is dropped: in "a:b@c@host" everything up to the last @ goes,
  // while an @ after the path's first / stays, and strings with no such authority come back
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://user:pw@relay.example:443/x?y", "wss://relay.example:443/x?y"},
      {"https://tok@h/p@q", "https://h/p@q"},
      {"wss://a:b@c@host", "wss://host"},
      {"wss://relay.example/path@x", "wss://relay.example/path@x"},
      {"mock://", "mock://"},
      {"not a url", "not a url"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(url_for_log(in), want) << in;
}

TEST(InProcessRelay, SelectedByDevOrMockScheme) {
  Config c;
  c.relay_url = "mock://";
  EXPECT_TRUE(uses_in_process_relay(c));
  c.relay_url = "wss://relay";
  EXPECT_FALSE(uses_in_process_relay(c));
  c.dev = true;
  EXPECT_TRUE(uses_in_process_relay(c));
  c.dev = false;
  c.relay_url = "mock:/";
  EXPECT_FALSE(uses_in_process_relay(c));
}

// The serving loop against scripted sessions, an injected sleep and a latch.
struct LoopHarness {
  asio::io_context io;
  ShutdownLatch latch;
  // Each session call takes the front script; once they are gone the call triggers the latch and
  // returns false, which ends every run here.
  std::deque<std::function<asio::awaitable<SessionResult>(SessionProgress*)>> sessions;
  std::vector<long> sleeps;
  int started = 0;
  // Triggers the latch during the n-th sleep (1-based); 0: never.
  int shutdown_in_sleep = 0;

  ServeHooks hooks() {
    return ServeHooks{
        .session = [this](SessionProgress* p) -> asio::awaitable<SessionResult> {
          ++started;
          if (sessions.empty()) {
            latch.trigger();
            co_return false;
          }
          auto s = std::move(sessions.front());
          sessions.pop_front();
          co_return co_await s(p);
        },
        .sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
          sleeps.push_back(d.count());
          if (static_cast<int>(sleeps.size()) == shutdown_in_sleep) {
            latch.trigger();
            // A timer due at time_point::max never fires, so this sleep ends only when the loop
            // gives it up on shutdown.
            asio::steady_timer never(io, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
          }
        },
        .shutdown = [this]() { return latch.wait(); },
    };
  }
};

TEST(ServeLoop, BackoffGrowsAndIsNeverReset) {
  CapturedLog log;
  LoopHarness h;
  for (int i = 0; i < 5; ++i) {
    h.sessions.push_back([](SessionProgress*) -> asio::awaitable<SessionResult> {
      co_return std::unexpected(DaemonError::config("no enrolled daemon id"));
    });
  }
  // A session that ran well and then lost its tunnel: the wait still grows.
  h.sessions.push_back([](SessionProgress* p) -> asio::awaitable<SessionResult> {
    p->running = true;
    co_return true;
  });
  h.sessions.push_back([](SessionProgress*) -> asio::awaitable<SessionResult> { co_return true; });
  auto hooks = h.hooks();
  run_on(h.io, serve_loop(hooks));
  // Sessions 1 to 5 fail and session 6 runs before losing its tunnel; the backoff keeps growing
  // and is not reset to 1. Sessions 6 and 7 each sleep 30. The eighth call finds no script and
  // fires the latch, giving seven sleeps.
  EXPECT_EQ(h.sleeps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(h.started, 8);
  ASSERT_GE(log.lines().size(), 7u);
  EXPECT_EQ(log.lines()[0],
            "ERROR corvind::supervisor: session error; retrying error=\"config error: no enrolled daemon id\" "
            "backoff_secs=1\n");
  // Entry 5 is the sixth session, which ran and lost its tunnel, logged as a warning with the
  // grown 30 s wait.
  EXPECT_EQ(log.lines()[5], " WARN corvind::supervisor: tunnel down; reconnecting backoff_secs=30\n");
}

TEST(ServeLoop, ShutdownDuringSleepEndsWithoutAnotherSession) {
  LoopHarness h;
  h.shutdown_in_sleep = 2;
  for (int i = 0; i < 3; ++i) {
    h.sessions.push_back([](SessionProgress*) -> asio::awaitable<SessionResult> { co_return true; });
  }
  auto hooks = h.hooks();
  run_on(h.io, serve_loop(hooks));
  // The latch fires in the second sleep, so the third scripted session never starts.
  EXPECT_EQ(h.sleeps, (std::vector<long>{1, 2}));
  EXPECT_EQ(h.started, 2);
}

// Shutdown while a session is still connecting abandons it; once the session
// runs, the loop waits for the session's own teardown instead.
TEST(ServeLoop, ConnectingSessionAbandonedRunningSessionFinishes) {
  for (bool running : {false, true}) {
    LoopHarness h;
    bool teardown_done = false;
    bool abandoned = true;
    h.sessions.push_back([&](SessionProgress* p) -> asio::awaitable<SessionResult> {
      p->running = running;
      auto ex = co_await asio::this_coro::executor;
      // Posting the trigger lets the session first reach its hang or its latch wait, so shutdown
      // arrives while it is connecting or running, as chosen.
      asio::post(ex, [&] { h.latch.trigger(); });
      if (!running) {
        asio::steady_timer hang(ex, asio::steady_timer::time_point::max());
        // When cancelled, the throw skips the rest of this branch, so abandoned stays true.
        co_await hang.async_wait(asio::use_awaitable);  // throws when cancelled
        abandoned = false;
        co_return true;
      }
      // A running session sees the shutdown itself, and the loop waits out its 20 ms teardown.
      co_await h.latch.wait();
      asio::steady_timer teardown(ex, 20ms);
      co_await teardown.async_wait(asio::use_awaitable);
      teardown_done = true;
      abandoned = false;
      co_return false;
    });
    auto hooks = h.hooks();
    run_on(h.io, serve_loop(hooks));
    EXPECT_EQ(h.started, 1) << running;
    EXPECT_TRUE(h.sleeps.empty()) << running;
    EXPECT_EQ(abandoned, !running);
    EXPECT_EQ(teardown_done, running);
  }
}

}  // namespace
}  // namespace corvind::supervisor
