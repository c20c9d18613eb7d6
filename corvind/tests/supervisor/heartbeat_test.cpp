// Heartbeats: their schedule, their audit form, and the loop in both its
// forms, the task beside a real session's control loop (over a real
// multiplexed stream pair) and the in-process loop (over a scripted sender).
#include "corvind/supervisor/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind_test/files.hpp"
#include "supervisor/cancellable_task.hpp"
#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvind_test::CapturedLog;
using wsproto::DaemonId;
using wsproto::Frame;

DaemonId id_of(std::string_view text) { return *DaemonId::parse(text); }

TEST(TickSchedule, KeepsItsScheduleAndBursts) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  TickSchedule s(t0, 15s);
  EXPECT_EQ(s.next(), t0);  // the first tick is due at once
  s.advance();
  EXPECT_EQ(s.next(), t0 + 15s);
  // A send stalled until t0 + 50 s: the ticks due at 15, 30, 45 are all in the
  // past (delivered back to back), the next one waits for 60.
  const Clock::time_point now = t0 + 50s;
  int due = 0;
  while (s.next() <= now) {
    ++due;
    s.advance();
  }
  EXPECT_EQ(due, 3);
  EXPECT_EQ(s.next(), t0 + 60s);
}

TEST(Ticker, FirstTickImmediateThenPeriodic) {
  asio::io_context io;
  std::vector<std::chrono::milliseconds> at;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        Ticker t(co_await asio::this_coro::executor, 200ms);
        for (int i = 0; i < 3; ++i) {
          co_await t.tick();
          at.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        }
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
      });
  // The first tick waits for no timer: it has come once what is ready now has
  // run, however slow the machine (a first wait of one period would not be due;
  // a machine slow enough for the poll itself to outlast a period may see the
  // second tick as well).
  io.poll();
  EXPECT_GE(at.size(), 1u);
  io.run();
  ASSERT_TRUE(done);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1].count(), 200);
  EXPECT_GE(at[2].count(), 400);
}

TEST(Heartbeat, AuditDetailIsSortedAndComplete) {
  const DaemonId me = id_of("11111111-1111-4111-8111-111111111111");
  auto hb = supervisor::make_heartbeat(me, std::nullopt, wsproto::IsolationTier::Container, 1700000000);
  EXPECT_EQ(wsproto::to_json(supervisor::heartbeat_audit_detail(hb)),
            R"({"daemon":"11111111-1111-4111-8111-111111111111","metrics":{"cpu_pct":0.0,"disk_free_bytes":0,)"
            R"("mem_total_bytes":0,"mem_used_bytes":0,"running_workspaces":0},"org":"unenrolled",)"
            R"("status":{"state":"online"},"tier":"container","ts":1700000000,"version":"0.1.0"})");
}

// The in-process loop: one heartbeat per tick, each audited; a failed send ends
// it as tunnel down without an audit line for that heartbeat.
TEST(DevHeartbeatLoop, SendsAuditsAndStopsOnSendFailure) {
  corvind_test::TempDir dir;
  auto audit = audit::AuditLog::open(dir.path() / "audit.jsonl");
  ASSERT_TRUE(audit.has_value());
  std::vector<Frame> sent;
  supervisor::SendFrame send = [&](Frame f) -> asio::awaitable<std::expected<void, std::string>> {
    if (sent.size() == 2) co_return std::unexpected(std::string("broken pipe"));
    sent.push_back(std::move(f));
    co_return std::expected<void, std::string>{};
  };
  supervisor::ShutdownLatch latch;
  std::function<asio::awaitable<void>()> shutdown = [&] { return latch.wait(); };
  CapturedLog log;
  asio::io_context io;
  std::optional<bool> outcome;
  supervisor::DevHeartbeatParams params{
      .audit = &*audit,
      .daemon = id_of("11111111-1111-4111-8111-111111111111"),
      .org = *wsproto::OrgId::parse("acme"),
      .tier = wsproto::IsolationTier::Process,
      .interval = std::chrono::milliseconds(10),
  };
  asio::co_spawn(io, supervisor::dev_heartbeat_loop(params, send, shutdown),
                 [&](std::exception_ptr e, bool v) {
                   if (e) std::rethrow_exception(e);
                   outcome = v;
                 });
  io.run();
  ASSERT_EQ(outcome, std::optional<bool>(true));
  ASSERT_EQ(sent.size(), 2u);
  auto msg = wsproto::decode_control_message(sent[0].payload);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<wsproto::Heartbeat>(*msg).org.as_str(), "acme");
  const std::string text = corvind_test::read_file(dir.path() / "audit.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(R"("action":"heartbeat.send","workspace":null,"ok":true,"detail":{"daemon")"),
            std::string::npos);
  EXPECT_EQ(log.lines().back(),
            " WARN corvind::supervisor: heartbeat send failed; treating tunnel as down "
            "error=\"send heartbeat on control stream\"\n");

  // With the latch already triggered the loop returns shutdown before sending.
  latch.trigger();
  sent.clear();
  outcome.reset();
  io.restart();
  asio::co_spawn(io, supervisor::dev_heartbeat_loop(params, send, shutdown),
                 [&](std::exception_ptr e, bool v) {
                   if (e) std::rethrow_exception(e);
                   outcome = v;
                 });
  io.run();
  EXPECT_EQ(outcome, std::optional<bool>(false));
}

// A control writer over a new stream of `host` whose writing side is already
// shut: its first send fails.
asio::awaitable<std::shared_ptr<ControlWriter>> shut_writer(tunnel::Mux* host) {
  const auto ex = co_await asio::this_coro::executor;
  auto opening = host->open_stream();
  auto opened = co_await std::move(opening);
  EXPECT_TRUE(opened.has_value());
  auto [unused_reader, half] = std::move(*opened).split();
  auto shutting = half.shutdown();
  (void)co_await std::move(shutting);
  co_return std::make_shared<ControlWriter>(ex, std::move(half));
}

// The heartbeat task beside the loop: its first heartbeat goes out at once,
// byte for byte, and a heartbeat that cannot be written ends the task with the
// warning and the latch that makes the loop treat the tunnel as lost; unless
// the loop has told the loss first, or a shutdown is under way, when it ends
// saying nothing.
TEST(HeartbeatTask, FirstBeatAtOnceAndAFailedSendLosesTheTunnel) {
  corvind_test::CapturedLog log;
  asio::io_context io;
  auto pipe = tunnel::make_duplex_pipe(io.get_executor());
  tunnel::Mux host(io.get_executor(), std::move(pipe.client), tunnel::Side::Client);
  tunnel::Mux relay(io.get_executor(), std::move(pipe.server), tunnel::Side::Server);
  const auto daemon = wsproto::DaemonId::random();
  const HeartbeatInfo info{.daemon = daemon,
                           .org = std::nullopt,
                           .tier = wsproto::IsolationTier::Container,
                           .interval = std::chrono::hours(1)};
  std::string first;
  bool healthy_lost = true;
  bool failed_lost = false;
  bool told_lost = true;
  bool shutdown_lost = true;
  bool done = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // A healthy stream: one heartbeat reaches the relay without waiting a period.
    auto opening = host.open_stream();
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened.has_value());
    auto accepting = relay.accept();
    auto accepted = co_await std::move(accepting);
    EXPECT_TRUE(accepted.has_value());
    auto [unused_reader, half] = std::move(*opened).split();
    auto lost = std::make_shared<TunnelLoss>();
    auto beating = heartbeat_loop(std::make_shared<ControlWriter>(ex, std::move(half)), info, lost);
    CancellableTask beats(ex);
    beats.spawn(std::move(beating));
    auto reading = tunnel::stream::recv_frame(*accepted);
    auto got = co_await std::move(reading);
    if (got && *got) first.assign((*got)->payload.begin(), (*got)->payload.end());
    beats.stop();
    healthy_lost = lost->heartbeat_told.triggered();

    // A stream whose writing side is already shut: the first send fails.
    auto shut2 = shut_writer(&host);
    auto writer2 = co_await std::move(shut2);
    auto lost2 = std::make_shared<TunnelLoss>();
    auto failing = heartbeat_loop(std::move(writer2), info, lost2);
    co_await std::move(failing);
    failed_lost = lost2->heartbeat_told.triggered();

    // The same failure once the loop has told the loss.
    auto shut3 = shut_writer(&host);
    auto writer3 = co_await std::move(shut3);
    auto lost3 = std::make_shared<TunnelLoss>();
    EXPECT_TRUE(lost3->claim());
    auto told = heartbeat_loop(std::move(writer3), info, lost3);
    co_await std::move(told);
    told_lost = lost3->heartbeat_told.triggered();

    // The same failure during a shutdown: the shutdown is the session's end.
    auto shut4 = shut_writer(&host);
    auto writer4 = co_await std::move(shut4);
    ShutdownLatch stopping;
    stopping.trigger();
    auto lost4 = std::make_shared<TunnelLoss>();
    lost4->shutdown = &stopping;
    auto quiet = heartbeat_loop(std::move(writer4), info, lost4);
    co_await std::move(quiet);
    shutdown_lost = lost4->heartbeat_told.triggered() || !lost4->claim();
    done = true;
    io.stop();  // the multiplexer drivers would keep the context busy
  }, asio::detached);

  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  const std::string prefix = R"({"op":"heartbeat","daemon":")" + daemon.to_string() +
                             R"(","org":"unenrolled","status":{"state":"online"},"tier":"container",)"
                             R"("version":"0.1.0","ts":)";
  const std::string suffix =
      R"(,"metrics":{"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0}})";
  EXPECT_TRUE(first.starts_with(prefix) && first.ends_with(suffix)) << first;
  EXPECT_FALSE(healthy_lost);
  EXPECT_TRUE(failed_lost);
  EXPECT_FALSE(told_lost);
  EXPECT_FALSE(shutdown_lost);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](std::string_view l) {
                            return l.starts_with(
                                " WARN corvind::supervisor: heartbeat send failed; treating tunnel as down error=");
                          }),
            1);
}

}  // namespace
}  // namespace corvind::supervisor
