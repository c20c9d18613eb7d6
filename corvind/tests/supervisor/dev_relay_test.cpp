/*
 * Tests the dev relay's control-stream task by feeding it a scripted run of frames through a
 * RecvFrame callback, then checking the log lines it wrote and the registry row it left. Each call
 * to the callback pops the front of a deque, so the task must consume the whole script, one log
 * line per entry. The script mixes heartbeats for a known and an unknown daemon, a non-event
 * frame, undecodable and decodable event messages, and an empty optional that ends the stream.
 */
#include "corvind/supervisor/dev_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

#include "corvind/supervisor/heartbeat.hpp"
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

// Builds a heartbeat for `daemon` at timestamp `ts` and encodes it as a control frame; the
// dereference assumes encoding succeeds.
Frame heartbeat_frame(const DaemonId& daemon, std::int64_t ts) {
  auto hb = supervisor::make_heartbeat(daemon, std::nullopt, wsproto::IsolationTier::Process, ts);
  return *wsproto::encode_control_message(wsproto::ControlMessage(hb));
}

TEST(DevRelay, HandlesEveryKindOfFrameAndEndsWithTheStream) {
  const DaemonId me = id_of("11111111-1111-4111-8111-111111111111");
  const DaemonId other = id_of("22222222-2222-4222-8222-222222222222");
  // The state holds a single row, for `me`, so a heartbeat naming `other` finds no row and is
  // refused.
  auto state = std::make_shared<dev_relay::DevRelayState>(dev_relay::RegistryRow{.org = "unenrolled", .daemon = me});
  // The empty optional at the end ends the stream, giving the final "control stream closed" line.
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
  // Rethrowing in the completion handler lets an exception from the task surface out of io.run and
  // fail the test.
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
  // Still 42 because the refused heartbeat with timestamp 43 never touched the row.
  EXPECT_EQ(row->last_heartbeat, 42);
  EXPECT_EQ(row->status, wsproto::DaemonStatus::online());
}

}  // namespace
}  // namespace corvind
