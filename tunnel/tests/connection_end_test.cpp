// A connection whose end comes while its writer is blocked (the relay reads
// nothing): the transport is still closed, at once, whatever ended it, so
// what it holds does not outlive its session. And how each end
// is classed for the connection's owner: orderly or an error, by its kind.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "mux_frame.hpp"
#include "mux_testing.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/wsbytes.hpp"
#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What the test reads of the transport; it outlives the transport, which the
// connection destroys once its loops are done with it.
struct Seen {
  explicit Seen(asio::io_context& io) : changed(io.get_executor()) {}
  bool writing = false;
  std::optional<Clock::time_point> closed_at;
  tunnel_test::Condition changed;
};

// Reads wait until end_reads() (then the end of the stream); writes wait,
// while `hold_writes`, until the transport is closed.
class HeldTransport final : public Transport {
 public:
  HeldTransport(asio::io_context& io, bool hold_writes, std::shared_ptr<Seen> seen)
      : read_gate_(io, asio::steady_timer::time_point::max()),
        write_gate_(io, asio::steady_timer::time_point::max()),
        hold_writes_(hold_writes),
        seen_(std::move(seen)) {}

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer) override {
    if (!reads_ended_ && !closed_) (void)co_await read_gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    const error_code ec = closed_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::eof);
    co_return std::pair{ec, std::size_t{0}};
  }
  asio::awaitable<error_code> write_all(std::span<const asio::const_buffer>) override {
    seen_->writing = true;
    seen_->changed.notify();
    if (hold_writes_ && !closed_) (void)co_await write_gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return closed_ ? error_code(asio::error::operation_aborted) : error_code{};
  }
  void close() override {
    closed_ = true;
    seen_->closed_at = Clock::now();
    seen_->changed.notify();
    read_gate_.cancel();
    write_gate_.cancel();
  }

  void end_reads() {
    reads_ended_ = true;
    read_gate_.cancel();
  }

 private:
  asio::steady_timer read_gate_;
  asio::steady_timer write_gate_;
  bool hold_writes_;
  bool reads_ended_ = false;
  bool closed_ = false;
  std::shared_ptr<Seen> seen_;
};

struct EndCase {
  const char* name;
  bool hold_writes;
  bool close_after_end;  // the session's own close, after the connection ended
};

TEST(ConnectionEnd, TheTransportClosesWithinSecondsWhateverItsWriterDoes) {
  const EndCase cases[] = {
      {"a blocked writer, nobody closes", true, false},
      {"a blocked writer, the session closes after the end", true, true},
      {"a free writer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto seen = std::make_shared<Seen>(io);
    auto owned = std::make_unique<HeldTransport>(io, c.hold_writes, seen);
    HeldTransport* transport = owned.get();
    Mux mux(io.get_executor(), std::move(owned), Side::Client);
    std::optional<Clock::time_point> ended_at;
    bool stayed_open = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // The stream's SYN is the write that blocks.
      auto opening = mux.open_stream();
      auto stream = co_await std::move(opening);
      EXPECT_TRUE(stream.has_value());
      co_await seen->changed.wait([&] { return seen->writing; });
      transport->end_reads();
      ended_at = Clock::now();
      co_await mux.wait_go_away();  // no GoAway comes: the connection's end
      const auto end = mux.connection_end();
      EXPECT_TRUE(end && end->reason == "transport closed");
      if (c.close_after_end) mux.close();
      // Bounded for a loaded machine; the close is immediate.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer bound(io);
      bound.expires_after(std::chrono::seconds(10));
      auto closed = seen->changed.wait([&] { return seen->closed_at.has_value(); });
      auto late = bound.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)co_await (std::move(closed) || std::move(late));
      // Released here if the connection left it open, so the test ends.
      stayed_open = !seen->closed_at;
      if (stayed_open) transport->close();
    }, asio::detached);
    io.run();
    EXPECT_FALSE(stayed_open) << "the transport stayed open";
    if (stayed_open) continue;
    // Nothing more can reach a relay whose side has ended: no wait.
    EXPECT_LT(*seen->closed_at - *ended_at, std::chrono::milliseconds(900));
  }
}

struct KindCase {
  const char* name;
  std::deque<testing::Bytes> input;  // what the relay sends, then the end of the stream
  MuxEndKind kind;
  std::string reason;
  boost::system::error_code read_end = asio::error::eof;
  bool host_closes = false;  // Mux::close() once the connection has ended
};

// A server's unmasked WebSocket frame with a short payload.
testing::Bytes ws_frame(std::uint8_t opcode, testing::Bytes payload) {
  testing::Bytes out{static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
testing::Bytes yamux_frame(std::uint8_t type, std::uint32_t length, std::uint8_t version = mux::kProtoVersion) {
  testing::Bytes out;
  mux::append_header(out, type, 0, 0, length);
  out[0] = version;
  return out;
}

// Every way a connection over the relay's WebSocket ends, and the kind its
// owner reads: the peer's Close and the end of the byte stream are orderly,
// like the host's own close; whatever broke is an error, whatever its text.
TEST(ConnectionEnd, EachEndHasItsKind) {
  using testing::Bytes;
  using Case = KindCase;
  const Bytes close_1000 = ws_frame(0x8, {0x03, 0xe8});
  const Case cases[] = {
      {.name = "the relay's WebSocket Close", .input = {close_1000}, .kind = MuxEndKind::PeerClosed,
       .reason = "transport closed"},
      {.name = "the end of the byte stream", .input = {}, .kind = MuxEndKind::PeerClosed,
       .reason = "transport closed"},
      {.name = "the host closes after the relay's Close", .input = {close_1000}, .kind = MuxEndKind::PeerClosed,
       .reason = "transport closed", .host_closes = true},
      {.name = "a WebSocket frame cut off", .input = {{0x82, 0x10, 0x00}}, .kind = MuxEndKind::Failed,
       .reason = "transport error: WebSocket connection ended inside a frame"},
      {.name = "a failed transport", .input = {}, .kind = MuxEndKind::Failed,
       .reason = "transport error: Connection reset by peer", .read_end = asio::error::connection_reset},
      {.name = "a broken yamux frame", .input = {ws_frame(0x2, yamux_frame(mux::kTypePing, 1, 1))},
       .kind = MuxEndKind::Failed, .reason = "protocol error: invalid version 1"},
      {.name = "a GoAway with an error code",
       .input = {ws_frame(0x2, yamux_frame(mux::kTypeGoAway, mux::kGoAwayInternalError))},
       .kind = MuxEndKind::Failed, .reason = "peer sent go away with code 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto scripted = std::make_unique<testing::ScriptedTransport>(c.input);
    scripted->end_with(c.read_end);
    auto ws = std::make_unique<WsBytes>(io.get_executor(), std::move(scripted));
    Mux mux(io.get_executor(), std::move(ws), Side::Client);
    std::optional<MuxEnd> end;
    const bool host_closes = c.host_closes;
    asio::co_spawn(io, [&mux, &end, host_closes]() -> asio::awaitable<void> {
      co_await mux.wait_go_away();
      if (host_closes) mux.close();
      end = mux.connection_end();
    }, asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(static_cast<int>(end->kind), static_cast<int>(c.kind));
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_EQ(end->orderly(), c.kind != MuxEndKind::Failed);
  }

  // The host's own close of a connection that runs: orderly too. The
  // connection runs until then: none while it does.
  asio::io_context io;
  auto seen = std::make_shared<Seen>(io);
  Mux mux(io.get_executor(), std::make_unique<HeldTransport>(io, false, seen), Side::Client);
  std::optional<MuxEnd> running, end;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    running = mux.connection_end();
    mux.close();
    co_await mux.wait_go_away();
    end = mux.connection_end();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_FALSE(running.has_value());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, MuxEndKind::HostClosed);
  EXPECT_EQ(end->reason, "closed by the host");
}

}  // namespace
}  // namespace tunnel
