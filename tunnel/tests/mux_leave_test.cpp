// The host's close of a connection and the ends the peer makes: the close's
// one rule on a virtual clock, then over TCP on loopback, where the kernel
// holds bytes for the peer and its acknowledgements are what counts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mux_frame.hpp"
#include "mux_leave.hpp"
#include "mux_testing.hpp"
#include "tls_transport.hpp"
#include "tunnel/mux.hpp"

namespace {

using namespace tunnel_test;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;
using tunnel::mux::Leave;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace m = tunnel::mux;

// ---- the rule, on a virtual clock ---------------------------------------------------------

tunnel::Transport::Delivery acked(std::uint64_t delivered, std::uint64_t held) {
  return {.delivered = delivered, .held = held, .acknowledged = true};
}

// Each case: looks at the given offsets from the close's start (in seconds),
// with what the connection shows then, and the step the last look gives.
struct RuleCase {
  const char* name;
  std::vector<std::pair<double, Leave::Look>> looks;
  Leave::Step last;
};

TEST(Leave, OneRuleWhereverTheBytesWait) {
  using S = Leave::Step;
  const Leave::Look writing{.writing = true, .delivery = acked(0, 100)};
  const RuleCase cases[] = {
      {"a peer that acknowledges in steps far apart is never cut",
       {{0, writing}, {40, {.writing = true, .delivery = acked(10, 90)}},
        {80, {.writing = true, .delivery = acked(20, 80)}}, {124, {.writing = false, .delivery = acked(30, 70)}}},
       S::Wait},
      {"45 s without an acknowledgement while the multiplexer still holds bytes",
       {{0, writing}, {44.9, writing}, {45, writing}}, S::Cut},
      {"45 s without an acknowledgement once the socket holds everything",
       {{0, writing}, {10, {.delivery = acked(50, 50)}}, {54.9, {.delivery = acked(50, 50)}},
        {55, {.delivery = acked(50, 50)}}},
       S::Cut},
      {"bytes the local kernel takes are no acknowledgement",
       {{0, writing}, {30, {.writing = true, .delivery = acked(0, 100), .written = 1 << 20}},
        {45, {.writing = true, .delivery = acked(0, 200), .written = 2 << 20}}},
       S::Cut},
      {"everything acknowledged, the ping unanswered", {{0, writing}, {1, {.delivery = acked(100, 0), .probe_pending = true}}},
       S::Wait},
      {"everything acknowledged and the ping answered", {{0, writing}, {1, {.delivery = acked(100, 0)}}}, S::Close},
      {"the peer's side ended with bytes still held",
       {{0, writing}, {1, {.writing = true, .delivery = acked(0, 100), .peer_ended = true}}}, S::Close},
      {"a carrier without acknowledgements: done once it took everything",
       {{0, {.writing = true, .delivery = tunnel::Transport::Delivery{}}},
        {1, {.delivery = tunnel::Transport::Delivery{.delivered = 100}, .probe_pending = true}}},
       S::Close},
      {"a carrier without a count: its writes are the progress",
       {{0, {.writing = true}}, {40, {.writing = true, .written = 10}}, {80, {.writing = true, .written = 20}}},
       S::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::time_point() + 1000s;
    Leave leave(45s, t0);
    Leave::Step step = S::Wait;
    for (const auto& [at, seen] : c.looks) {
      const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
      step = leave.look(seen, now);
      // The next look never comes after the cut would be due.
      EXPECT_LE(leave.next_look(now), now + 45s);
    }
    EXPECT_EQ(step, c.last);
  }
}

// ---- over TCP -------------------------------------------------------------------------------

Bytes header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  Bytes out;
  m::append_header(out, type, flags, id, len);
  return out;
}

struct TcpPair {
  std::unique_ptr<tunnel::Transport> host;
  asio::ip::tcp::socket peer;
};

// A loopback connection: the host's end as its transport, and the peer's.
// `buffers`, when not 0, caps both ends' socket buffers.
awaitable<TcpPair> tcp_pair(int buffers = 0) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket host(ex);
  if (buffers > 0) {
    host.open(asio::ip::tcp::v4());
    host.set_option(asio::socket_base::send_buffer_size(buffers));
    acceptor.set_option(asio::socket_base::receive_buffer_size(buffers));
  }
  co_await host.async_connect(acceptor.local_endpoint(), use_awaitable);
  auto peer = co_await acceptor.async_accept(use_awaitable);
  co_return TcpPair{std::make_unique<tunnel::detail::TcpTransport>(std::move(host)), std::move(peer)};
}

// What a peer got of the host's close.
struct Got {
  std::size_t data = 0;
  bool fin = false;
  bool go_away_after_fin = false;
  std::optional<Clock::time_point> probe_answered;
  error_code end;
  Clock::time_point ended_at;
};

// A yamux peer of the host's stream 1: it takes `piece` bytes at a time,
// pausing `pause` after each of the first `pauses` pieces, grants the window
// back, answers pings, and reads to the end of the connection.
awaitable<Got> relay_reads(asio::ip::tcp::socket* peer, std::size_t piece, std::chrono::milliseconds pause,
                           int pauses, std::chrono::milliseconds answer_after = 0ms) {
  Got got;
  Bytes buf, chunk(piece);
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes answer;
    std::size_t at = 0, data = 0;
    bool pinged = false;
    while (buf.size() - at >= m::kHeaderSize) {
      const std::uint8_t* p = buf.data() + at;
      const auto [type, flags, id, len] = tunnel_test::raw_head(p);
      const std::size_t size = m::kHeaderSize + (type == m::kTypeData ? len : 0);
      if (buf.size() - at < size) break;
      if (type == m::kTypeData && id == 1) data += len;
      if (id == 1 && (flags & m::kFlagFin)) got.fin = true;
      if (type == m::kTypeGoAway && len == m::kGoAwayNormal && got.fin) got.go_away_after_fin = true;
      if (type == m::kTypePing && (flags & m::kFlagSyn)) {
        pinged = true;
        auto a = header(m::kTypePing, m::kFlagAck, 0, len);
        answer.insert(answer.end(), a.begin(), a.end());
      }
      at += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    got.data += data;
    if (ec) {
      got.end = ec;
      got.ended_at = Clock::now();
      co_return got;
    }
    if (data > 0) {
      auto w = header(m::kTypeWindowUpdate, 0, 1, static_cast<std::uint32_t>(data));
      answer.insert(answer.end(), w.begin(), w.end());
    }
    if (pinged && answer_after.count() > 0) co_await sleep_ms(static_cast<int>(answer_after.count()));
    if (!answer.empty()) {
      auto [wec, wn] = co_await asio::async_write(*peer, asio::buffer(answer), asio::as_tuple(use_awaitable));
      (void)wn;
      if (!wec && pinged && !got.probe_answered) got.probe_answered = Clock::now();
    }
    if (pauses > 0 && n > 0) {
      --pauses;
      co_await sleep_ms(static_cast<int>(pause.count()));
    }
  }
}

// Waits for `holds()`, looking every few milliseconds: the state it reads
// (the transport's close) has no event of its own here.
template <class Pred>
awaitable<bool> within(Clock::duration bound, Pred holds) {
  const auto until = Clock::now() + bound;
  while (!holds()) {
    if (Clock::now() > until) co_return false;
    co_await sleep_ms(5);
  }
  co_return true;
}

// When the host's transport closed, seen from the host's side.
awaitable<void> note_close(tunnel::Mux* mux, std::optional<Clock::time_point>* at) {
  if (co_await within(60s, [&] { return mux->transport_closed(); })) *at = Clock::now();
}

// A relay that pauses longer than the socket takes to fill, with small socket
// buffers, so that most of the download waits in the multiplexer while it
// pauses: it still gets every byte, the stream's FIN, the GoAway, then the
// end, however long its pauses, as long as each is shorter than the bound.
TEST(HostClose, APausingRelayGetsTheWholeDownloadThenTheEnd) {
  const StallBound bound(3s);
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await tcp_pair(16 * 1024);
    tunnel::Mux mux(ex, std::move(pair.host), tunnel::Side::Client);
    auto s = co_await mux.open_stream();
    CO_ASSERT_TRUE(s);
    const Bytes download(192 * 1024, 'd');
    std::optional<Got> got;
    Condition done(ex);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto reading = relay_reads(&pair.peer, 16 * 1024, 1300ms, 3);
      got = co_await std::move(reading);
      done.notify();
    }, asio::detached);
    EXPECT_FALSE(co_await s->write_all(asio::buffer(download)));
    { auto handler_done = std::move(*s); }  // FIN
    mux.close();
    co_await done.wait([&] { return got.has_value(); });
    EXPECT_EQ(got->data, download.size());
    EXPECT_TRUE(got->fin && got->go_away_after_fin);
    EXPECT_EQ(got->end, asio::error::eof) << got->end.message();
    EXPECT_TRUE(co_await within(2s, [&] { return mux.transport_closed(); }));
    auto end = mux.connection_end();
    CO_ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, tunnel::MuxEndKind::HostClosed) << end->reason;
  }, 1, std::chrono::seconds(60));
}

// A relay that reads nothing: the close is cut once nothing has been
// acknowledged for the bound (not before), and so is a connection the host
// cuts itself; either is told as a cut naming what was not delivered.
TEST(HostClose, ARelayThatAcknowledgesNothingIsCut) {
  const auto kBound = 600ms;
  // With the close's own bound far off, the live connection's watch, timing
  // the relay's silence from its last acknowledgement (before the close),
  // ends the close first, whatever the machine's pace.
  const auto kWatchBound = 2000ms;
  enum class Who { CloseBound, HostCuts, WatchFirst };
  for (const Who who : {Who::CloseBound, Who::HostCuts, Who::WatchFirst}) {
    const StallBound bound(who == Who::WatchFirst ? 30000ms : kBound);
    const bool host_cuts = who == Who::HostCuts;
    SCOPED_TRACE(host_cuts                 ? "Mux::cut()"
                 : who == Who::WatchFirst ? "the write watch, timing from before the close"
                                          : "the close's bound");
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await tcp_pair(64 * 1024);
      if (who == Who::WatchFirst) pair.host->bound_write_stalls(kWatchBound);
      std::optional<std::string> told;  // what the cut told its user, on this one thread
      tunnel::MuxOptions options;
      options.on_cut = [&told](std::string why) { told = std::move(why); };
      tunnel::Mux mux(ex, std::move(pair.host), tunnel::Side::Client, std::move(options));
      auto s = co_await mux.open_stream();
      CO_ASSERT_TRUE(s);
      auto grant = header(m::kTypeWindowUpdate, m::kFlagAck, 1, 4u << 20);
      co_await asio::async_write(pair.peer, asio::buffer(grant), use_awaitable);
      const Bytes download(1u << 20, 'd');
      bool written = false;
      Condition wrote(ex);
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        (void)co_await s->write_all(asio::buffer(download));
        written = true;
        wrote.notify();
      }, asio::detached);
      EXPECT_TRUE(co_await within(5s, [&] { return mux.undelivered() > 512u * 1024; })) << mux.undelivered();
      const auto asked = Clock::now();
      if (host_cuts) {
        mux.cut();
        EXPECT_TRUE(co_await within(2s, [&] { return mux.transport_closed(); }));
      } else {
        mux.close();
        EXPECT_TRUE(co_await within(kBound + 10s, [&] { return mux.transport_closed(); }));
        if (who == Who::CloseBound) {
          EXPECT_GE(Clock::now() - asked, kBound);
        }
      }
      EXPECT_EQ(mux.undelivered(), 0u);
      auto end = mux.connection_end();
      CO_ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, tunnel::MuxEndKind::Failed);
      EXPECT_NE(end->reason.find("cut by the host: "), std::string::npos) << end->reason;
      EXPECT_NE(end->reason.find(" bytes not delivered"), std::string::npos) << end->reason;
      // The close timed the relay's silence; a cut of the host's own did not.
      EXPECT_EQ(end->reason.find("s since the relay's last acknowledgement") != std::string::npos, !host_cuts)
          << end->reason;
      EXPECT_TRUE(co_await within(2s, [&] { return told.has_value(); }));
      EXPECT_EQ(told.value_or(""), end->reason);
      mux.cut();  // nothing more to do
      co_await wrote.wait([&] { return written; });
    });
  }
}

// Streams queued for accept beyond what pauses reading when the close
// begins: the reader still parses on to the ping's answer, and the transport
// closes within a round trip of it, not before; as it does with a few
// streams queued.
TEST(HostClose, ThePingIsAnsweredWhateverPausedReading) {
  for (const std::uint32_t queued : {8u, 40u}) {
    SCOPED_TRACE(std::to_string(queued) + " streams queued");
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await tcp_pair();
      tunnel::Mux mux(ex, std::move(pair.host), tunnel::Side::Client);
      Bytes syns;
      for (std::uint32_t i = 0; i < queued; ++i) {
        auto f = header(m::kTypeWindowUpdate, m::kFlagSyn, 2 + 2 * i, 0);
        syns.insert(syns.end(), f.begin(), f.end());
      }
      co_await asio::async_write(pair.peer, asio::buffer(syns), use_awaitable);
      const std::size_t seen = std::min<std::size_t>(queued, 33);
      EXPECT_TRUE(co_await within(5s, [&] { return mux.live_streams() >= seen; }));
      mux.close();
      std::optional<Clock::time_point> closed;
      asio::co_spawn(ex, note_close(&mux, &closed), asio::detached);
      // The relay takes its time to answer: the host waits for it.
      auto reading = relay_reads(&pair.peer, 64 * 1024, 0ms, 0, 300ms);
      const Got got = co_await std::move(reading);
      EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
      CO_ASSERT_TRUE(got.probe_answered);
      EXPECT_TRUE(co_await within(5s, [&] { return closed.has_value(); }));
      CO_ASSERT_TRUE(closed);
      EXPECT_GE(*closed, *got.probe_answered);
      EXPECT_LT(*closed - *got.probe_answered, 2s);
    });
  }
}

// A relay that drops its connection in the middle of a download, without the
// host's close, while the host's socket still holds bytes for it and the
// writer has nothing more: nothing can reach the relay any more, and the
// transport (its descriptor) is closed at once, although the socket's send
// queue still counts the bytes it held.
TEST(PeerEnd, ARelayThatDropsTheConnectionClosesTheTransportAtOnce) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed with input unread");
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await tcp_pair();
      tunnel::Mux mux(ex, std::move(pair.host), tunnel::Side::Client);
      auto s = co_await mux.open_stream();
      CO_ASSERT_TRUE(s);
      auto grant = header(m::kTypeWindowUpdate, m::kFlagAck, 1, 16u << 20);
      co_await asio::async_write(pair.peer, asio::buffer(grant), use_awaitable);
      const Bytes download(512 * 1024, 'd');
      EXPECT_FALSE(co_await s->write_all(asio::buffer(download)));
      // Some of the download arrives; the rest waits in the sockets.
      Bytes some(64 * 1024);
      co_await asio::async_read(pair.peer, asio::buffer(some), use_awaitable);
      EXPECT_TRUE(co_await within(5s, [&] { return mux.undelivered() > 0; }));
      if (reset) pair.peer.set_option(asio::socket_base::linger(true, 0));
      pair.peer.close();
      const auto dropped = Clock::now();
      EXPECT_TRUE(co_await within(5s, [&] { return mux.transport_closed(); }));
      EXPECT_LT(Clock::now() - dropped, 2s);
      auto end = mux.connection_end();
      CO_ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, tunnel::MuxEndKind::Failed) << end->reason;
    });
  }
}

}  // namespace
