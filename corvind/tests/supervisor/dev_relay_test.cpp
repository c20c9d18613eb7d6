#include "corvind/supervisor/dev_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

#include "corvind/supervisor/heartbeat.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind_test/files.hpp"
#include "captured_log.hpp"
#include "support/log.hpp"

namespace corvind {
namespace {

namespace asio = boost::asio;
using wsproto::DaemonId;
using wsproto::Frame;
using wsproto::FrameKind;

using corvind_test::CapturedLog;

DaemonId id_of(std::string_view text) { return *DaemonId::parse(text); }

Frame event(std::string_view json) {
  return Frame{0, FrameKind::Event, std::vector<std::uint8_t>(json.begin(), json.end())};
}

Frame heartbeat_frame(const DaemonId& daemon, std::int64_t ts) {
  auto hb = supervisor::make_heartbeat(daemon, std::nullopt, wsproto::IsolationTier::Process, ts);
  return *wsproto::encode_control_message(wsproto::ControlMessage(hb));
}

TEST(DevRelay, HandlesEveryKindOfFrameAndEndsWithTheStream) {
  const DaemonId me = id_of("11111111-1111-4111-8111-111111111111");
  const DaemonId other = id_of("22222222-2222-4222-8222-222222222222");
  auto state = std::make_shared<dev_relay::DevRelayState>(dev_relay::RegistryRow{.org = "unenrolled", .daemon = me});
  std::deque<std::expected<std::optional<Frame>, std::string>> script = {
      heartbeat_frame(me, 42),
      heartbeat_frame(other, 43),
      Frame{0, FrameKind::Data, {}},
      event("not json"),
      event(R"({"op":"ping","ts":1})"),
      event(R"({"op":"close_workspace","workspace":"33333333-3333-4333-8333-333333333333"})"),
      std::optional<Frame>{},
  };
  dev_relay::RecvFrame recv = [&]() -> asio::awaitable<std::expected<std::optional<Frame>, std::string>> {
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  };
  CapturedLog log;
  asio::io_context io;
  asio::co_spawn(io, dev_relay::dev_relay_task(recv, state, me), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(script.empty());
  const std::string d = "daemon=11111111-1111-4111-8111-111111111111";
  ASSERT_EQ(log.lines().size(), 7u);
  EXPECT_EQ(log.lines()[0], "DEBUG corvind::dev_relay: dev relay: heartbeat recorded " + d + " ts=42\n");
  EXPECT_EQ(log.lines()[1], " WARN corvind::dev_relay: dev relay: heartbeat ignored " + d +
                              R"( error="no registry row for daemon 22222222-2222-4222-8222-222222222222")" "\n");
  EXPECT_EQ(log.lines()[2], "DEBUG corvind::dev_relay: dev relay: non-event control frame ignored " + d + " kind=Data\n");
  EXPECT_TRUE(log.lines()[3].starts_with(" WARN corvind::dev_relay: dev relay: undecodable control message " + d))
      << log.lines()[3];
  EXPECT_EQ(log.lines()[4], "DEBUG corvind::dev_relay: dev relay: control message (no-op in dev M1) " + d + " op=ping\n");
  EXPECT_EQ(log.lines()[5],
            "DEBUG corvind::dev_relay: dev relay: control message (no-op in dev M1) " + d + " op=close_workspace\n");
  EXPECT_EQ(log.lines()[6], "DEBUG corvind::dev_relay: dev relay: control stream closed " + d + "\n");
  // The refused heartbeat left the row alone.
  auto row = state->row();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->last_heartbeat, 42);
  EXPECT_EQ(row->status, wsproto::DaemonStatus::online());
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

}  // namespace
}  // namespace corvind
