#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include "mux_testing.hpp"
#include "tls_transport.hpp"
#include "tunnel/mux.hpp"

namespace {

using namespace tunnel_test;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

// Streams carry bytes both ways, intact, on one or several threads.
TEST(Mux, EchoesManyStreamsBothWays) {
  for (int threads : {1, 3}) {
    run(
        []() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto [client, server] = mux_pair(ex);
          constexpr int kStreams = 6;
          asio::co_spawn(ex, echo_server(server), asio::detached);
          Tally finished(ex);
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await client.open_stream();
            EXPECT_TRUE(s.has_value());
            EXPECT_EQ(s->id(), static_cast<std::uint32_t>(2 * i + 1));
            asio::co_spawn(ex, round_trip(std::move(*s), i, 1 << 20, &finished), asio::detached);
          }
          co_await finished.reach(kStreams);
        },
        threads);
  }
}

}  // namespace

namespace {

using namespace tunnel_test;
using boost::system::error_code;

// Frame header bytes as a peer puts them on the wire.
std::vector<std::uint8_t> hdr(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
                              std::uint8_t version = 0) {
  return {version,
          type,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2;

struct RawFrame {
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t id;
  std::uint32_t len;
};

// Reads frames until the transport ends (data payloads are skipped).
awaitable<std::vector<RawFrame>> read_raw_frames(Socket* s) {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    all.insert(all.end(), buf, buf + n);
    if (ec) break;
  }
  std::vector<RawFrame> frames;
  std::size_t at = 0;
  while (all.size() - at >= 12) {
    const std::uint8_t* p = all.data() + at;
    RawFrame f{p[1], static_cast<std::uint16_t>(p[2] << 8 | p[3]),
               std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7],
               std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11]};
    frames.push_back(f);
    at += 12 + (f.type == kData ? f.len : 0);
  }
  co_return frames;
}

struct Violation {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* reason;
};

// Each violation ends the connection with a protocol GoAway and the reason.
TEST(MuxRawPeer, ProtocolViolationsEndTheConnection) {
  const Violation cases[] = {
      {"bad version", hdr(kPing, kSyn, 0, 1, 1), "invalid version 1"},
      {"unknown type", hdr(7, 0, 0, 0), "unknown frame type 7"},
      {"data on stream 0", hdr(kData, 0, 0, 0), "stream frame on stream 0"},
      {"window update on stream 0", hdr(kWindow, 0, 0, 5), "stream frame on stream 0"},
      {"our own parity", hdr(kWindow, kSyn, 2, 0), "with our parity"},
      {"duplicate SYN", join({hdr(kWindow, kSyn, 1, 0), hdr(kWindow, kSyn, 1, 0)}), "duplicate SYN for stream 1"},
      // Only the header of the oversized frame is sent: the length is refused
      // before any payload is awaited.
      {"data beyond the window", join({hdr(kWindow, kSyn, 1, 0), hdr(kData, 0, 1, 256 * 1024 + 1)}),
       "receive window exceeded on stream 1"},
      {"window overflow", join({hdr(kWindow, kSyn, 1, 0), hdr(kWindow, 0, 1, 0xFFFFFFFFu)}),
       "send window overflow on stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [ours, peer] = socket_pair(ex);
      tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Server);
      co_await asio::async_write(peer, asio::buffer(c.bytes), use_awaitable);
      auto frames = co_await read_raw_frames(&peer);
      CO_ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().type, kGoAway);
      EXPECT_EQ(frames.back().len, 1u);  // protocol error
      const auto end = mux.connection_end();
      CO_ASSERT_TRUE(end);
      EXPECT_NE(end->reason.find(c.reason), std::string::npos) << end->reason;
      auto o = co_await mux.open_stream();
      CO_ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(), "mux error: mux driver gone");
    });
  }
}

// Pings are answered with their opaque value; data for a stream that does not
// exist is read past without disturbing the next frames.
TEST(MuxRawPeer, PingsAnsweredAndUnknownStreamDataDrained) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Server);
    std::vector<std::uint8_t> junk(3000, 0xee);
    auto bytes = join({hdr(kPing, kSyn, 0, 0xdeadbeef), hdr(kData, 0, 99, 3000), junk, hdr(kWindow, kSyn, 1, 0),
                       hdr(kData, 0, 1, 2), {'h', 'i'}});
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    auto s = co_await mux.accept();
    CO_ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), 1u);
    char got[2];
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(got, n), "hi");
    peer.shutdown(Socket::shutdown_send);
    auto frames = co_await read_raw_frames(&peer);
    CO_ASSERT_TRUE(frames.size() >= 2);
    EXPECT_EQ(frames[0].type, kPing);
    EXPECT_EQ(frames[0].flags, kAck);
    EXPECT_EQ(frames[0].len, 0xdeadbeefu);
    EXPECT_EQ(frames[1].type, kWindow);  // the ACK of stream 1, sent at accept
    EXPECT_EQ(frames[1].flags, kAck);
    EXPECT_EQ(frames[1].id, 1u);
    const auto end = mux.connection_end();
    EXPECT_FALSE(end && end->reason.find("protocol") != std::string::npos);
  });
}

// A transport that hands over what it holds one piece per read, the way a
// WebSocket adapter hands over one message per read: a relay end that sends
// each frame header and each body as a message of its own.
class PieceTransport final : public tunnel::Transport {
 public:
  explicit PieceTransport(asio::any_io_executor ex) : wrote(ex), signal_(ex) {}
  void push(std::vector<std::vector<std::uint8_t>> pieces) {
    for (auto& p : pieces) pieces_.push_back(std::move(p));
    signal_.cancel();
  }
  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    while (pieces_.empty() && !closed_) {
      signal_.expires_at(asio::steady_timer::time_point::max());
      co_await signal_.async_wait(asio::as_tuple(use_awaitable));
    }
    if (pieces_.empty()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    auto& front = pieces_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) pieces_.pop_front();
    co_return std::pair{error_code{}, n};
  }
  awaitable<error_code> write_all(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
    }
    wrote.notify();
    co_return error_code{};
  }
  void close() override {
    closed_ = true;
    signal_.cancel();
  }

  std::vector<std::uint8_t> written;  // everything the connection sent
  Condition wrote;

 private:
  asio::steady_timer signal_;
  std::deque<std::vector<std::uint8_t>> pieces_;
  bool closed_ = false;
};

// A client connection over a PieceTransport whose peer has opened stream 2.
struct PieceConnection {
  tunnel::Mux mux;
  PieceTransport* pieces;
  std::optional<tunnel::MuxStream> stream;  // empty when the accept failed
};

awaitable<PieceConnection> accept_over_pieces(asio::any_io_executor ex) {
  auto transport = std::make_unique<PieceTransport>(ex);
  auto* pieces = transport.get();
  tunnel::Mux mux(ex, std::move(transport), tunnel::Side::Client);
  pieces->push({hdr(kWindow, kSyn, 2, 0)});
  auto s = co_await mux.accept();
  std::optional<tunnel::MuxStream> stream;
  if (s) stream = std::move(*s);
  co_return PieceConnection{std::move(mux), pieces, std::move(stream)};
}

// Starts a read of `room` bytes on stream 2, then has the transport hand over
// `count` data frames of 16 KiB for it, each header and body a piece of its
// own, and checks that the one read returns them all.
awaitable<void> frames_in_one_read(asio::any_io_executor ex, PieceTransport* pieces, tunnel::MuxStream* s,
                                   std::uint32_t count, std::size_t room) {
  constexpr std::uint32_t kBody = 16 * 1024;
  const auto data = pattern(count * kBody, 3);
  std::vector<std::uint8_t> got(room);
  std::size_t n = 0;
  bool done = false;
  Condition read_done(ex);
  asio::co_spawn(
      ex,
      [&]() -> awaitable<void> {
        auto [ec, taken] = co_await s->read_some(asio::buffer(got));
        EXPECT_FALSE(ec);
        n = taken;
        done = true;
        read_done.notify();
      },
      asio::detached);
  co_await settle();  // the read is waiting
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < count; ++i) {
    frames.push_back(hdr(kData, 0, 2, kBody));
    frames.emplace_back(data.begin() + i * kBody, data.begin() + (i + 1) * kBody);
  }
  pieces->push(std::move(frames));
  co_await read_done.wait([&] { return done; });
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

// Frames that reach the transport together reach a waiting reader in one
// read, however the transport cuts them: four 16 KiB frames, each header and
// body a piece of its own, fill one 80 KiB read with 64 KiB.
TEST(MuxRawPeer, FramesReadyTogetherCompleteOneRead) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await accept_over_pieces(ex);
    CO_ASSERT_TRUE(c.stream);
    co_await frames_in_one_read(ex, c.pieces, &*c.stream, 4, 80 * 1024);
    c.mux.close();
  });
}

// The window a read being filled has taken goes back once half of it has
// reached the reader, not when the read completes: a read larger than half
// the window would otherwise hold the update back until the transport runs
// dry, and the sender would wait for it every window.
TEST(MuxRawPeer, WindowReturnsOnceHalfOfItReachedAWaitingRead) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await accept_over_pieces(ex);
    CO_ASSERT_TRUE(c.stream);
    // 240 KiB, within the 256 KiB window, into one read of a whole window.
    co_await frames_in_one_read(ex, c.pieces, &*c.stream, 15, tunnel::mux::kInitialStreamWindow);
    // The update has gone out, and whatever else was queued with it.
    const auto& w = c.pieces->written;
    co_await c.pieces->wrote.wait([&] {
      for (std::size_t at = 0; w.size() - at >= 12; at += 12)
        if (w[at + 8] != 0 || w[at + 9] != 0 || w[at + 10] != 0 || w[at + 11] != 0) return true;
      return false;
    });
    co_await settle();
    std::vector<std::uint32_t> updates;
    for (std::size_t at = 0; w.size() - at >= 12; at += 12) {
      const std::uint32_t len = std::uint32_t(w[at + 8]) << 24 | std::uint32_t(w[at + 9]) << 16 |
                                std::uint32_t(w[at + 10]) << 8 | w[at + 11];
      CO_ASSERT_TRUE(w[at + 1] == kWindow);  // the connection sends nothing else here
      if (len > 0) updates.push_back(len);
    }
    // One update as the eighth frame landed; the 112 KiB after it stay
    // below half a window.
    EXPECT_EQ(updates, std::vector<std::uint32_t>{tunnel::mux::kInitialStreamWindow / 2});
    c.mux.close();
  });
}

struct MovementStep {
  const char* what;
  std::vector<std::uint8_t> frame;  // from the peer; empty: the host writes on b
  tunnel::MuxStream* moved;
  tunnel::MuxStream* still;
};

// A stream's last movement is any frame the peer sends on it (a window
// update, as it takes a download slowly, as much as data) and any byte the
// host queues on it; another stream keeps its own.
TEST(MuxRawPeer, AStreamsLastMovementIsAFrameEitherWayOnIt) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client);
    for (std::uint32_t id : {2u, 4u}) {
      auto syn = hdr(kWindow, kSyn, id, 0);
      co_await asio::async_write(peer, asio::buffer(syn), use_awaitable);
    }
    auto a = co_await mux.accept();
    auto b = co_await mux.accept();
    CO_ASSERT_TRUE(a && b);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_GT(a->last_movement().time_since_epoch().count(), 0);
    EXPECT_LE(b->last_movement(), opened);
    auto moves = [&](tunnel::MuxStream* s, std::chrono::steady_clock::time_point since) -> awaitable<bool> {
      for (int i = 0; i < 10000 && s->last_movement() <= since; ++i) co_await sleep_ms(1);
      co_return s->last_movement() > since;
    };
    const std::vector<std::uint8_t> four{1, 2, 3, 4};
    auto data = hdr(kData, 0, 2, 4);
    data.insert(data.end(), four.begin(), four.end());
    for (const MovementStep& step : {MovementStep{"window update", hdr(kWindow, 0, 2, 1000), &*a, &*b},
                                     MovementStep{"the host's bytes", {}, &*b, &*a},
                                     MovementStep{"data", data, &*a, &*b}}) {
      SCOPED_TRACE(step.what);
      co_await sleep_ms(5);  // the clock moves on
      const auto before = std::chrono::steady_clock::now();
      const auto still = step.still->last_movement();
      if (step.frame.empty()) {
        auto ec = co_await b->write_all(asio::buffer(four));
        EXPECT_FALSE(ec);
      } else {
        co_await asio::async_write(peer, asio::buffer(step.frame), use_awaitable);
      }
      EXPECT_TRUE(co_await moves(step.moved, before));
      EXPECT_EQ(step.still->last_movement(), still);
    }
    mux.close();
  });
}

// A connection whose handle and streams are all gone says goodbye and closes
// its transport; what the dropped stream wrote still arrives, then its FIN.
TEST(Mux, DroppingEverythingClosesTheConnection) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = mux_pair(ex);
    {
      auto s = co_await client.open_stream();
      CO_ASSERT_TRUE(s);
      EXPECT_FALSE(co_await s->write_all(asio::buffer(std::string_view("abc"))));
      tunnel::Mux gone = std::move(client);
    }
    auto s = co_await server.accept();
    CO_ASSERT_TRUE(s);
    auto got = co_await read_to_end(&*s);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    auto next = co_await server.accept();
    CO_ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "mux error: connection closed before inbound stream");
  });
}

// After the last handle is dropped, streams in hand keep working and a new
// stream from the peer is refused with a reset.
TEST(Mux, DroppedHandleKeepsStreamsAndRefusesNewOnes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = mux_pair(ex);
    auto a = co_await client.open_stream();
    CO_ASSERT_TRUE(a);
    std::optional<tunnel::MuxStream> kept;
    {
      tunnel::Mux last = std::move(server);
      auto b = co_await last.accept();
      CO_ASSERT_TRUE(b);
      kept = std::move(*b);
    }
    auto c = co_await client.open_stream();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(c->id(), 3u);
    std::uint8_t byte;
    auto [ec, n] = co_await c->read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(ec, asio::error::connection_reset);
    Tally finished(ex);
    asio::co_spawn(ex, echo_stream(std::move(*kept)), asio::detached);
    co_await round_trip(std::move(*a), 1, 100000, &finished);
    EXPECT_EQ(finished.n.load(), 1);
  });
}

// A stream dropped unread keeps granting window, so the writer is never stuck.
TEST(Mux, DroppedStreamReleasesItsWindow) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = mux_pair(ex);
    auto a = co_await client.open_stream();
    CO_ASSERT_TRUE(a);
    auto b = co_await server.accept();
    CO_ASSERT_TRUE(b);
    b.value() = tunnel::MuxStream();  // dropped without reading
    auto data = pattern(2 << 20, 9);
    EXPECT_FALSE(co_await a->write_all(asio::buffer(data)));
    auto [ec, n] = co_await a->read_some(asio::buffer(data));
    EXPECT_EQ(ec, asio::error::eof);  // its FIN
  });
}

// Accept and read give way to cancellation (e.g. losing a race to shutdown).
TEST(Mux, WaitsCanBeCancelled) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = mux_pair(ex);
    auto acc = server.accept();
    auto t1 = sleep_ms(20);
    auto r1 = co_await (std::move(acc) || std::move(t1));
    EXPECT_EQ(r1.index(), 1u);
    auto s = co_await client.open_stream();
    CO_ASSERT_TRUE(s);
    std::uint8_t byte;
    auto rd = s->read_some(asio::buffer(&byte, 1));
    auto t2 = sleep_ms(20);
    auto r2 = co_await (std::move(rd) || std::move(t2));
    EXPECT_EQ(r2.index(), 1u);
    // Both still work afterwards.
    auto srv = co_await server.accept();
    CO_ASSERT_TRUE(srv);
    auto opened = co_await server.open_stream();
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id(), 2u);
  });
}

// Handles that outlive the runtime their connection ran on: the connection
// ended with the runtime, and the handles are dropped safely afterwards
// (with a stream operation that would otherwise wake a loop no longer there).
TEST(Mux, HandlesOutliveTheirRuntime) {
  std::optional<tunnel::Mux> client;
  std::optional<tunnel::MuxStream> stream;
  {
    asio::io_context io;
    auto [a, b] = socket_pair(io.get_executor());
    client.emplace(io.get_executor(), tunnel::make_transport(std::move(a)), tunnel::Side::Client);
    tunnel::Mux server(io.get_executor(), tunnel::make_transport(std::move(b)), tunnel::Side::Server);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      auto s = co_await client->open_stream();
      CO_ASSERT_TRUE(s);
      auto accepted = co_await server.accept();
      CO_ASSERT_TRUE(accepted);
      EXPECT_FALSE(co_await s->write_all(asio::buffer(std::string_view("abc"))));
      std::uint8_t got[3];
      auto [ec, n] = co_await asio::async_read(*accepted, asio::buffer(got), asio::as_tuple(use_awaitable));
      EXPECT_FALSE(ec);
      stream = std::move(*s);
    }, [&](std::exception_ptr) { io.stop(); });
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(stream);
  }  // the runtime is gone; the client's handles are not
  const auto end = client->connection_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "runtime stopped");
  stream->reset();
  stream.reset();
  client.reset();
}

}  // namespace

namespace {

awaitable<void> send_pings(Socket* peer, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    auto h = hdr(kPing, kSyn, 0, static_cast<std::uint32_t>(i));
    bytes.insert(bytes.end(), h.begin(), h.end());
  }
  co_await asio::async_write(*peer, asio::buffer(bytes), use_awaitable);
}

// A ping flood from a peer that reads nothing at first: answers wait in a
// bounded queue, reading pauses and resumes, and every ping is answered once,
// in order.
TEST(MuxRawPeer, PingFloodIsAnsweredInOrderWithBoundedQueue) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Server);
    constexpr int kPings = 100000;  // 1.2 MB each way: more than the socket buffers hold
    bool sent = false;
    Condition sent_all(ex);
    asio::co_spawn(ex, send_pings(&peer, kPings), [&](std::exception_ptr) {
      sent = true;
      sent_all.notify();
    });
    co_await sleep_ms(300);  // nothing read yet
    std::vector<std::uint8_t> got;
    std::uint8_t buf[65536];
    while (got.size() < kPings * 12u) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
      got.insert(got.end(), buf, buf + n);
    }
    co_await sent_all.wait([&] { return sent; });
    CO_ASSERT_TRUE(got.size() == kPings * 12u);
    for (int i = 0; i < kPings; ++i) {
      const std::uint8_t* p = got.data() + i * 12;
      const std::uint32_t v = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
      if (p[1] != kPing || p[3] != kAck || v != static_cast<std::uint32_t>(i)) {
        ADD_FAILURE() << "answer " << i << " is wrong";
        co_return;
      }
    }
    EXPECT_FALSE(mux.connection_end().has_value());
  });
}

}  // namespace

namespace {

// Flags on a data frame take effect after its payload: FIN ends the stream
// behind the bytes, RST throws the stream away.
TEST(MuxRawPeer, CloseFlagsOnDataFramesFollowThePayload) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Server);
    constexpr std::uint16_t kFin = 4, kRst = 8;
    auto bytes = join({hdr(kData, kSyn | kFin, 1, 3), {'b', 'y', 'e'}, hdr(kData, kSyn | kRst, 3, 2), {'n', 'o'}});
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    auto a = co_await mux.accept();
    CO_ASSERT_TRUE(a);
    auto got = co_await read_to_end(&*a);
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    auto b = co_await mux.accept();
    CO_ASSERT_TRUE(b);
    std::uint8_t byte;
    auto [ec, n] = co_await b->read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_FALSE(mux.connection_end().has_value());
  });
}

}  // namespace

namespace {

constexpr std::uint16_t kFinFlag = 4, kRstFlag = 8;

// Reads a raw peer's incoming frames as they come. The frames with FIN and
// with RST are counted as they arrive: a wait on thousands of frames that
// rescanned them all after every read would be quadratic.
struct FrameReader {
  Socket& s;
  std::vector<std::uint8_t> buf;
  std::vector<RawFrame> frames;
  std::size_t fins = 0;
  std::size_t resets = 0;
  bool ended = false;

  // Reads until `done()` holds or the transport ends.
  template <class Pred>
  awaitable<bool> until(Pred done) {
    std::uint8_t chunk[65536];
    while (!done()) {
      if (ended) co_return false;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      take(chunk, n);
      if (ec) ended = true;
    }
    co_return true;
  }

  // Takes what has already arrived, without waiting.
  void poll() {
    std::uint8_t chunk[65536];
    while (!ended && s.available() > 0) {
      error_code ec;
      const std::size_t n = s.read_some(asio::buffer(chunk), ec);
      take(chunk, n);
      if (ec) ended = true;
    }
  }

  void take(const std::uint8_t* chunk, std::size_t n) {
    buf.insert(buf.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (buf.size() - at >= 12) {
      const std::uint8_t* p = buf.data() + at;
      RawFrame f{p[1], static_cast<std::uint16_t>(p[2] << 8 | p[3]),
                 std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7],
                 std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11]};
      const std::size_t size = 12 + (f.type == kData ? f.len : 0);
      if (buf.size() - at < size) break;
      frames.push_back(f);
      fins += (f.flags & kFinFlag) != 0 ? 1 : 0;
      resets += (f.flags & kRstFlag) != 0 ? 1 : 0;
      at += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

std::size_t count_flag(const std::vector<RawFrame>& frames, std::uint16_t flag) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [flag](const RawFrame& f) { return (f.flags & flag) != 0; }));
}

std::size_t count_type(const std::vector<RawFrame>& frames, std::uint8_t type) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [type](const RawFrame& f) { return f.type == type; }));
}

bool reset_seen(const std::vector<RawFrame>& frames, std::uint32_t id) {
  return std::any_of(frames.begin(), frames.end(),
                     [id](const RawFrame& f) { return f.id == id && (f.flags & kRstFlag) != 0; });
}

// A transport whose writes never complete until it is closed: the multiplexer
// must close it exactly once even when its writer is stuck.
class StuckTransport final : public tunnel::Transport {
 public:
  StuckTransport(asio::any_io_executor ex, std::vector<std::uint8_t> input, int& closes, Condition* changed,
                 bool* write_ended)
      : wake_(ex, asio::steady_timer::time_point::max()),
        input_(std::move(input)),
        closes_(closes),
        changed_(changed),
        write_ended_(write_ended) {}

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (!input_.empty()) {
      const std::size_t n = std::min(buf.size(), input_.size());
      std::memcpy(buf.data(), input_.data(), n);
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return std::pair{error_code{}, n};
    }
    co_await until_closed();
    co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  }
  awaitable<error_code> write_all(std::span<const asio::const_buffer>) override {
    co_await until_closed();
    *write_ended_ = true;
    changed_->notify();
    co_return asio::error::operation_aborted;
  }
  void close() override {
    ++closes_;
    closed_ = true;
    wake_.cancel();
    changed_->notify();
  }

 private:
  awaitable<void> until_closed() {
    while (!closed_) co_await wake_.async_wait(asio::as_tuple(use_awaitable));
  }
  asio::steady_timer wake_;
  std::vector<std::uint8_t> input_;
  int& closes_;
  Condition* changed_;
  bool* write_ended_;
  bool closed_ = false;
};

// A protocol error while the writer cannot write: the peer takes nothing of
// the GoAway, so the close is cut once the stall bound passes without
// progress, and the transport is closed once, although the writer's end
// closes too.
TEST(MuxRawPeer, StuckTransportIsClosedOnce) {
  const StallBound bound(std::chrono::milliseconds(300));
  int closes = 0;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Condition changed(ex);
    bool write_ended = false;
    tunnel::Mux mux(ex, std::make_unique<StuckTransport>(ex, hdr(7, 0, 0, 0), closes, &changed, &write_ended),
                    tunnel::Side::Server);
    // The cut ends the stuck write; the writer's end comes after.
    co_await changed.wait([&] { return closes > 0 && write_ended; });
    co_await settle();
    EXPECT_TRUE(mux.connection_end().has_value());
  });
  EXPECT_EQ(closes, 1);
}

// Mux::close() ends the connection whatever streams are live: the peer gets a
// normal GoAway and the end of the transport, and every stream fails.
TEST(MuxRawPeer, CloseEndsTheConnectionAndEveryStream) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client);
    auto s = co_await mux.open_stream();
    CO_ASSERT_TRUE(s);
    bool gone = false, read_ended = false;
    Condition ended(ex);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      EXPECT_FALSE(co_await s->wait_gone());
      gone = true;
      ended.notify();
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      std::uint8_t byte;
      auto [ec, n] = co_await s->read_some(asio::buffer(&byte, 1));
      EXPECT_EQ(ec, asio::error::eof);
      read_ended = true;
      ended.notify();
    }, asio::detached);
    co_await settle();  // both wait
    EXPECT_FALSE(gone);
    mux.close();
    mux.close();  // a second call does nothing
    FrameReader reader{peer};
    EXPECT_FALSE(co_await reader.until([] { return false; }));  // to the transport's end
    CO_ASSERT_FALSE(reader.frames.empty());
    EXPECT_EQ(reader.frames.back().type, kGoAway);
    EXPECT_EQ(reader.frames.back().len, 0u);  // normal
    co_await ended.wait([&] { return gone && read_ended; });
    EXPECT_TRUE(co_await s->write_all(asio::buffer("x", 1)));
    EXPECT_TRUE(mux.connection_end().has_value());
    auto next = co_await mux.accept();
    EXPECT_FALSE(next);
  });
}

// What a peer got of a connection the host ended: stream 1's payload, and
// in the order they came, the stream's FIN, the GoAway, the transport's end.
struct Received {
  std::vector<std::uint8_t> data;
  bool fin = false;
  bool go_away_after_fin = false;
  bool frames_after_go_away = false;
  error_code end;
};

// A slow yamux peer of one stream: it reads about `rate` bytes a second and,
// as it reads, grants the host window for what it took, pings it and answers
// its pings, so the host has input waiting while it leaves.
template <class PeerSocket>
awaitable<Received> read_slowly(PeerSocket* peer, std::size_t rate) {
  Received got;
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> chunk(16 * 1024);
  std::uint32_t pings = 0;
  bool host_gone = false;
  std::vector<std::uint8_t> answers;
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t at = 0;
    while (buf.size() - at >= 12) {
      const std::uint8_t* p = buf.data() + at;
      const auto [type, flags, id, len] = tunnel_test::raw_head(p);
      const std::size_t size = 12 + (type == kData ? len : 0);
      if (buf.size() - at < size) break;
      if (got.go_away_after_fin) got.frames_after_go_away = true;
      if (type == kData && id == 1) got.data.insert(got.data.end(), p + 12, p + size);
      if (id == 1 && (flags & kFinFlag)) got.fin = true;
      if (type == kGoAway && len == 0 && got.fin) got.go_away_after_fin = true;
      if (type == kPing && (flags & kSyn)) {
        auto answer = hdr(kPing, kAck, 0, len);
        answers.insert(answers.end(), answer.begin(), answer.end());
      }
      at += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    if (ec) {
      got.end = ec;
      co_return got;
    }
    if (n > 0 && !host_gone) {
      auto answer = join({hdr(kWindow, 0, 1, static_cast<std::uint32_t>(n)), hdr(kPing, kSyn, 0, ++pings), answers});
      answers.clear();
      // The host may have gone meanwhile: what it says then is in its end.
      auto [wec, wn] = co_await asio::async_write(*peer, asio::buffer(answer), asio::as_tuple(use_awaitable));
      host_gone = wec.failed();
    }
    if (n > 0) co_await sleep_ms(static_cast<int>(n * 1000 / rate));
  }
}

// The host's close sends everything it queued for the peer first (a stream's
// last bytes and its FIN, then the GoAway) for as long as the peer takes
// bytes, however slowly, and only then ends the transport, without a reset
// although the peer keeps writing meanwhile. With nothing queued it leaves
// at once. Over a socket pair and over TCP, where the kernel also holds bytes
// for the peer.
TEST(MuxRawPeer, CloseSendsEverythingQueuedToASlowPeerFirst) {
  struct Case {
    const char* name;
    bool tcp;
    std::size_t size;
  };
  const Case cases[] = {
      {"socket pair, 3 MiB", false, 3u << 20},
      {"TCP, 3 MiB", true, 3u << 20},
      {"TCP, nothing queued", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      std::optional<Socket> pair_peer;
      std::optional<asio::ip::tcp::socket> tcp_peer;
      std::unique_ptr<tunnel::Transport> ours;
      if (c.tcp) {
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket host(ex);
        co_await host.async_connect(acceptor.local_endpoint(), use_awaitable);
        tcp_peer.emplace(co_await acceptor.async_accept(use_awaitable));
        ours = std::make_unique<tunnel::detail::TcpTransport>(std::move(host));
      } else {
        auto [a, b] = socket_pair(ex);
        pair_peer.emplace(std::move(b));
        ours = tunnel::make_transport(std::move(a));
      }
      auto peer_write = [&](std::vector<std::uint8_t> bytes) -> awaitable<void> {
        if (tcp_peer)
          co_await asio::async_write(*tcp_peer, asio::buffer(bytes), use_awaitable);
        else
          co_await asio::async_write(*pair_peer, asio::buffer(bytes), use_awaitable);
      };
      tunnel::Mux mux(ex, std::move(ours), tunnel::Side::Client);
      auto s = co_await mux.open_stream();
      CO_ASSERT_TRUE(s);
      // A peer that grows its window far beyond the default, as some do.
      auto grant = peer_write(join({hdr(kWindow, kAck, 1, 16u << 20)}));
      co_await std::move(grant);
      constexpr std::size_t kRate = 1u << 20;
      Received got;
      bool read = false;
      Condition finished(ex);
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        if (tcp_peer) {
          auto reading = read_slowly(&*tcp_peer, kRate);
          got = co_await std::move(reading);
        } else {
          auto reading = read_slowly(&*pair_peer, kRate);
          got = co_await std::move(reading);
        }
        read = true;
        finished.notify();
      }, asio::detached);
      const auto data = pattern(c.size, 9);
      EXPECT_FALSE(co_await s->write_all(asio::buffer(data)));
      { auto done = std::move(*s); }  // FIN: the handler has let go
      const auto asked = std::chrono::steady_clock::now();
      mux.close();
      co_await finished.wait([&] { return read; });
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_EQ(got.data.size(), data.size());
      EXPECT_TRUE(got.data == data);
      EXPECT_TRUE(got.fin && got.go_away_after_fin);
      EXPECT_FALSE(got.frames_after_go_away);
      EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
      // Nothing queued: no grace to wait out (it is a second without progress).
      if (c.size == 0) {
        EXPECT_LT(took, std::chrono::milliseconds(900));
      }
    });
  }
}

// A peer that reads every answer and never closes its side: each stream the
// host has finished with stops counting toward the 512 at once and is reset
// after the close time-out, so thousands of such streams are all served.
TEST(MuxRawPeer, StreamsThePeerLeavesHalfOpenNeverBlockNewOnes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::MuxOptions options;
    options.stream_close_timeout = std::chrono::milliseconds(300);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client, options);
    constexpr std::uint32_t kStreams = 2000;
    int answered = 0;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      for (;;) {
        auto s = co_await mux.accept();
        if (!s) co_return;
        std::uint8_t byte;
        auto [ec, n] = co_await asio::async_read(*s, asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
        if (!ec && !co_await s->write_all(asio::buffer("a", 1))) ++answered;
      }  // dropped: FIN, and the peer never answers it
    }, asio::detached);
    FrameReader reader{peer};
    for (std::uint32_t i = 0; i < kStreams; i += 100) {
      std::vector<std::uint8_t> batch;
      for (std::uint32_t id = 2 + 2 * i; id < 2 + 2 * (i + 100); id += 2) {
        auto f = join({hdr(kData, kSyn, id, 1), {'q'}});
        batch.insert(batch.end(), f.begin(), f.end());
      }
      co_await asio::async_write(peer, asio::buffer(batch), use_awaitable);
      const std::size_t want = i + 100;
      co_await reader.until([&] { return reader.fins >= want; });
    }
    EXPECT_EQ(answered, static_cast<int>(kStreams));
    EXPECT_LE(mux.lingering_streams(), kStreams);
    // Every lingering stream is reset once its close time-out ran out.
    co_await reader.until([&] { return reader.resets >= kStreams; });
    EXPECT_EQ(reader.resets, kStreams);
    EXPECT_EQ(count_flag(reader.frames, kRstFlag), kStreams);
    EXPECT_EQ(mux.lingering_streams(), 0u);
    EXPECT_FALSE(mux.connection_end().has_value());
  });
}

// A peer that has closed its side and stops granting window: the host's
// writer waits only for the close time-out, then the stream is reset. A peer
// that reads slowly but has not closed keeps its stream.
TEST(MuxRawPeer, ClosedPeerThatTakesNoMoreDataIsResetAfterTheTimeOut) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::MuxOptions options;
    options.stream_close_timeout = std::chrono::milliseconds(300);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client, options);
    auto bytes = join({hdr(kWindow, kSyn | kFinFlag, 2, 0), hdr(kWindow, kSyn, 4, 0)});
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    auto closed = co_await mux.accept();
    auto slow = co_await mux.accept();
    CO_ASSERT_TRUE(closed && slow);
    const auto data = pattern(300 * 1024, 4);  // more than the 256 KiB window
    error_code closed_ec, slow_ec;
    bool closed_done = false, slow_done = false;
    Condition done(ex);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      closed_ec = co_await closed->write_all(asio::buffer(data));
      closed_done = true;
      done.notify();
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      slow_ec = co_await slow->write_all(asio::buffer(data));
      slow_done = true;
      done.notify();
    }, asio::detached);
    FrameReader reader{peer};
    co_await reader.until([&] { return reset_seen(reader.frames, 2); });
    co_await done.wait([&] { return closed_done; });
    EXPECT_EQ(closed_ec, asio::error::connection_reset);
    EXPECT_EQ(co_await closed->wait_gone(), error_code{});
    co_await sleep_ms(600);  // two more time-outs: the slow stream is left alone
    EXPECT_FALSE(slow_done);
    for (const auto& f : reader.frames) EXPECT_FALSE(f.id == 4 && (f.flags & kRstFlag) != 0);
    slow->reset();
    co_await done.wait([&] { return slow_done; });
    EXPECT_EQ(slow_ec, asio::error::connection_reset);
  });
}

// The close time-out measures lack of progress, not age: a peer that keeps
// granting window, however slowly, keeps its stream past several time-outs
// and receives every byte; once it stops, the stream is reset a time-out
// later. Both kinds of half-closed stream: one the host has finished with
// (lingering) and one the peer has closed while the host's writer waits for
// window.
struct HalfClosed {
  const char* name;
  bool peer_closed;  // else the host finishes with the stream (lingering)
};

TEST(MuxRawPeer, CloseTimeOutCountsFromThePeersLastFrame) {
  for (const HalfClosed& c : {HalfClosed{"lingering", false}, HalfClosed{"peer closed, writer waits", true}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      constexpr auto kTimeout = std::chrono::milliseconds(400);
      constexpr std::uint32_t kGrant = 32 * 1024;
      constexpr int kGrants = 10;  // one per 100 ms: 2.5 time-outs in all
      constexpr std::size_t kWindow0 = tunnel::mux::kInitialStreamWindow;
      auto ex = co_await asio::this_coro::executor;
      auto [ours, peer] = socket_pair(ex);
      tunnel::MuxOptions options;
      options.stream_close_timeout = kTimeout;
      tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client, options);
      auto syn = hdr(kWindow, c.peer_closed ? kSyn | kFinFlag : kSyn, 2, 0);
      co_await asio::async_write(peer, asio::buffer(syn), use_awaitable);
      auto s = co_await mux.accept();
      CO_ASSERT_TRUE(s);
      // Lingering: one window's worth, then the stream is dropped. Peer
      // closed: one byte more than the grants let through.
      const auto data = pattern(c.peer_closed ? kWindow0 + kGrants * kGrant + 1 : kWindow0, 9);
      error_code write_ec;
      bool write_done = false;
      Condition wrote(ex);
      if (c.peer_closed) {
        asio::co_spawn(ex, [&]() -> awaitable<void> {
          write_ec = co_await s->write_all(asio::buffer(data));
          write_done = true;
          wrote.notify();
        }, asio::detached);
      } else {
        write_ec = co_await s->write_all(asio::buffer(data));
        *s = tunnel::MuxStream{};
        EXPECT_EQ(mux.lingering_streams(), 1u);
      }
      FrameReader reader{peer};
      auto steady = std::chrono::steady_clock::now;
      auto last_grant = steady();
      for (int i = 0; i < kGrants; ++i) {
        co_await sleep_ms(100);
        auto grant = hdr(kWindow, 0, 2, kGrant);
        co_await asio::async_write(peer, asio::buffer(grant), use_awaitable);
        last_grant = steady();
        reader.poll();
        CO_ASSERT_FALSE(reset_seen(reader.frames, 2));
      }
      co_await reader.until([&] { return reset_seen(reader.frames, 2); });
      CO_ASSERT_TRUE(reset_seen(reader.frames, 2));
      EXPECT_GE(steady() - last_grant, kTimeout);
      std::size_t received = 0;
      for (const auto& f : reader.frames)
        if (f.type == kData && f.id == 2) received += f.len;
      EXPECT_EQ(received, c.peer_closed ? data.size() - 1 : data.size());
      if (c.peer_closed) {
        co_await wrote.wait([&] { return write_done; });
        EXPECT_EQ(write_ec, asio::error::connection_reset);
      } else {
        EXPECT_FALSE(write_ec);
      }
      EXPECT_EQ(mux.lingering_streams(), 0u);
      EXPECT_FALSE(mux.connection_end().has_value());
    });
  }
}

// A peer that stops reading while it opens streams beyond the limit and
// sends pings: the resets and answers it is owed wait in a bounded queue and
// the host stops reading, so the peer's writes stall instead of the host's
// memory growing; once the peer reads again, every refused stream gets its
// reset and every ping its answer, in order, and the admitted streams are
// untouched.
TEST(MuxRawPeer, PeerThatStopsReadingCannotGrowTheQueuedOutput) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client);
    std::vector<tunnel::MuxStream> held;
    Condition changed(ex);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      for (;;) {
        auto s = co_await mux.accept();
        if (!s) co_return;
        held.push_back(std::move(*s));
        changed.notify();
      }
    }, asio::detached);
    constexpr std::uint32_t kAdmitted = 512, kRefused = 200000, kPings = 1000;  // 2.4 MB of SYNs
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < kAdmitted + kRefused; ++i) {
      auto f = hdr(kWindow, kSyn, 2 + 2 * i, 0);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    for (std::uint32_t i = 0; i < kPings; ++i) {
      auto f = hdr(kPing, kSyn, 0, i);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    bool sent = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
      sent = true;
      changed.notify();
    }, asio::detached);
    // The admitted streams come first (a loaded machine may take a while),
    // then the host has had time to read on if it were going to.
    co_await changed.wait([&] { return held.size() >= kAdmitted; });
    co_await sleep_ms(500);  // nothing read yet
    EXPECT_FALSE(sent) << "the host read on with its answers unsent";
    EXPECT_EQ(held.size(), kAdmitted);
    FrameReader reader{peer};
    co_await reader.until([&] { return count_type(reader.frames, kPing) >= kPings; });
    co_await changed.wait([&] { return sent; });
    EXPECT_EQ(count_flag(reader.frames, kRstFlag), kRefused);
    std::uint32_t next_ping = 0;
    for (const auto& f : reader.frames) {
      if (f.type == kPing) {
        EXPECT_EQ(f.len, next_ping++);
      }
      if (f.flags & kRstFlag) {
        EXPECT_GT(f.id, 2 * kAdmitted);
      }
    }
    EXPECT_EQ(held.size(), kAdmitted);
    EXPECT_FALSE(mux.connection_end().has_value());
  });
}

// Streams refused at the limit are reported once per burst (again only after
// a stream has been admitted in between), and each one to the limit hook.
TEST(MuxRawPeer, RefusalsAtTheLimitAreReportedOncePerBurstAndEachToTheLimitHook) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    int reports = 0;
    int each = 0;
    Condition changed(ex);
    tunnel::MuxOptions options;
    options.on_inbound_refused = [&] {
      ++reports;
      changed.notify();
    };
    options.on_limit_refusal = [&] {
      ++each;
      changed.notify();
    };
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client, options);
    std::vector<tunnel::MuxStream> held;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      for (;;) {
        auto s = co_await mux.accept();
        if (!s) co_return;
        held.push_back(std::move(*s));
        changed.notify();
      }
    }, asio::detached);
    std::uint32_t next = 2;
    auto open = [&](int n) -> awaitable<void> {
      std::vector<std::uint8_t> bytes;
      for (int i = 0; i < n; ++i, next += 2) {
        auto f = hdr(kWindow, kSyn, next, 0);
        bytes.insert(bytes.end(), f.begin(), f.end());
      }
      co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    };
    FrameReader reader{peer};
    co_await open(515);
    co_await reader.until([&] { return count_flag(reader.frames, kRstFlag) >= 3; });
    // The refusals are out: what they reported is on its way, and whatever
    // was admitted is queued or held.
    co_await changed.wait([&] { return held.size() == 512u && reports >= 1 && each >= 3; });
    EXPECT_EQ(mux.live_streams(), 512u);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(each, 3);
    held.erase(held.begin());  // finished with: a place comes free
    co_await open(3);          // one admitted, two refused: a new burst
    co_await reader.until([&] { return count_flag(reader.frames, kRstFlag) >= 5; });
    co_await changed.wait([&] { return held.size() == 512u && reports >= 2 && each >= 5; });
    EXPECT_EQ(mux.live_streams(), 512u);
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(each, 5);
  });
}

// A GoAway from the peer is announced to whoever waits for it; the
// connection and its streams go on, but nothing new is opened.
TEST(MuxRawPeer, PeerGoAwayIsAnnounced) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client);
    auto waiting = mux.wait_go_away();
    auto timer = sleep_ms(50);
    auto first = co_await (std::move(waiting) || std::move(timer));
    EXPECT_EQ(first.index(), 1u);  // nothing yet (and the wait was cancelled)
    EXPECT_FALSE(mux.peer_going_away());
    auto bytes = hdr(kGoAway, 0, 0, 0);
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    co_await mux.wait_go_away();
    EXPECT_TRUE(mux.peer_going_away());
    EXPECT_FALSE(mux.connection_end().has_value());
    auto s = co_await mux.open_stream();
    CO_ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "mux error: connection is closed");
  });
}

// After the peer's GoAway the host drains: streams that carry nothing are
// reset by the close time-out (the peer sees RST, the user connection_reset),
// and wait_live_streams_at_most() completes once the streams beyond the ones
// the host keeps have been dropped, not before; at once when none are left,
// when the wait is cancelled, and when the connection ends.
TEST(MuxRawPeer, DrainAfterGoAwayAndWaitForStreamsToEnd) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, peer] = socket_pair(ex);
    tunnel::MuxOptions options;
    options.stream_close_timeout = std::chrono::milliseconds(200);
    tunnel::Mux mux(ex, tunnel::make_transport(std::move(ours)), tunnel::Side::Client, options);
    auto control = co_await mux.open_stream();
    CO_ASSERT_TRUE(control);
    co_await mux.wait_live_streams_at_most(1);  // nothing beyond it: at once
    auto bytes = join({hdr(kWindow, kAck, 1, 0), hdr(kWindow, kSyn, 2, 0), hdr(kWindow, kSyn, 4, 0),
                       hdr(kGoAway, 0, 0, 0)});
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
    auto first = co_await mux.accept();
    auto second = co_await mux.accept();
    CO_ASSERT_TRUE(first && second);
    co_await mux.wait_go_away();

    bool drained = false;
    asio::steady_timer woken(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await mux.wait_live_streams_at_most(1);
      drained = true;
      woken.cancel();
    }, asio::detached);
    // Neither stream moves: both are reset one time-out after the GoAway.
    std::uint8_t byte;
    auto [ec, n] = co_await first->read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(ec, asio::error::connection_reset);
    FrameReader reader{peer};
    co_await reader.until([&] { return reset_seen(reader.frames, 2) && reset_seen(reader.frames, 4); });
    // Reset streams count until their users let go of them.
    *first = tunnel::MuxStream{};
    co_await settle();
    EXPECT_FALSE(drained);
    EXPECT_EQ(mux.live_streams(), 2u);
    *second = tunnel::MuxStream{};
    if (!drained) co_await woken.async_wait(asio::as_tuple(use_awaitable));
    EXPECT_TRUE(drained);
    EXPECT_FALSE(mux.connection_end().has_value());

    // A wait that does not hold ends when cancelled, or with the connection.
    asio::cancellation_signal cancel;
    bool cancelled = false;
    asio::co_spawn(ex, mux.wait_live_streams_at_most(0),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                     cancelled = true;
                     woken.cancel();
                   }));
    co_await settle();
    EXPECT_FALSE(cancelled);
    cancel.emit(asio::cancellation_type::terminal);
    if (!cancelled) co_await woken.async_wait(asio::as_tuple(use_awaitable));
    EXPECT_TRUE(cancelled);
    peer.close();
    co_await mux.wait_live_streams_at_most(0);
    EXPECT_TRUE(mux.connection_end().has_value());
  });
}

}  // namespace

namespace {

using namespace tunnel_test;
using boost::system::error_code;

// io_contexts each run by a thread of its own, as a connection's driver and
// the users of its streams are in the daemon.
struct Threads {
  explicit Threads(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(ios.back()->get_executor());
    }
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run_for(std::chrono::seconds(60)); });
  }
  ~Threads() { stop(); }
  void stop() {
    guards.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor ex(std::size_t i) { return ios[i]->get_executor(); }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// Holds the thread it runs on until `released` is ready.
struct HoldThread {
  std::promise<void>* blocked;
  std::shared_future<void> released;
  void operator()() const {
    blocked->set_value();
    released.wait_for(std::chrono::seconds(60));
  }
};

template <class T>
T within(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish in time";
    std::abort();  // the threads still use the test's state
  }
  return f.get();
}

// Streams used from several threads while their connection is closed under
// them: every operation ends (with data intact up to the end, or an error),
// and the connection's state is freed without a race.
TEST(MuxThreads, StreamsOnOtherThreadsWhileTheConnectionCloses) {
  for (const bool reset_by_peer : {false, true}) {
    Threads t(5);  // 0: client driver, 1: server driver and echo, 2-4: users
    Socket a(t.ex(0)), b(t.ex(1));
    asio::local::connect_pair(a, b);
    tunnel::Mux client(t.ex(0), tunnel::make_transport(std::move(a)), tunnel::Side::Client);
    tunnel::Mux server(t.ex(1), tunnel::make_transport(std::move(b)), tunnel::Side::Server);
    asio::co_spawn(t.ex(1), echo_server(server), asio::detached);

    constexpr int kStreams = 24;
    std::atomic<int> bytes_back{0};
    // Told once bytes flow: 4 MiB have come back.
    std::promise<void> flowing;
    std::atomic<bool> told{false};
    std::vector<std::future<void>> users;
    for (int i = 0; i < kStreams; ++i) {
      users.push_back(asio::co_spawn(
          t.ex(2 + static_cast<std::size_t>(i) % 3),
          [&client, &bytes_back, &flowing, &told, i]() -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto s = co_await client.open_stream();
            if (!s) co_return;  // the connection may already be closing
            auto data = pattern(8 << 20, static_cast<std::uint32_t>(i));
            auto writing = [&]() -> awaitable<void> { (void)co_await s->write_all(asio::buffer(data)); };
            auto reading = [&]() -> awaitable<void> {
              std::vector<std::uint8_t> buf(40000);
              std::size_t at = 0;
              for (;;) {
                auto [ec, n] = co_await s->read_some(asio::buffer(buf));
                if (ec) co_return;
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                       data.begin() + static_cast<std::ptrdiff_t>(at)));
                at += n;
                if ((bytes_back += static_cast<int>(n)) >= (4 << 20) && !told.exchange(true)) flowing.set_value();
              }
            };
            auto w = writing();
            auto r = reading();
            co_await (std::move(w) && std::move(r));
          },
          asio::use_future));
    }
    // Once bytes flow on the streams, the connection goes away under them.
    (void)flowing.get_future().wait_for(std::chrono::seconds(10));
    if (reset_by_peer) {
      server.close();
    } else {
      client.close();
    }
    for (auto& u : users) within(u);
    EXPECT_TRUE(client.connection_end().has_value());
    EXPECT_EQ(client.live_streams(), 0u);
    server.close();
    t.stop();
  }
}

// A read of bytes already received, a write the window already allows and a
// shutdown complete on the user's own thread: they do not wait for the
// connection's thread, which here is busy until they are done.
TEST(MuxThreads, OperationsThatCompleteAtOnceNeedNotTheConnectionThread) {
  Threads t(3);  // 0: client driver, 1: server driver, 2: user
  Socket a(t.ex(0)), b(t.ex(1));
  asio::local::connect_pair(a, b);
  tunnel::Mux client(t.ex(0), tunnel::make_transport(std::move(a)), tunnel::Side::Client);
  tunnel::Mux server(t.ex(1), tunnel::make_transport(std::move(b)), tunnel::Side::Server);
  const auto hello = pattern(1000, 7);
  auto served = asio::co_spawn(
      t.ex(1),
      [&]() -> awaitable<std::vector<std::uint8_t>> {
        auto s = co_await server.accept();
        if (!s) co_return std::vector<std::uint8_t>{};
        (void)co_await s->write_all(asio::buffer(hello));
        co_return co_await read_to_end(&*s);
      },
      asio::use_future);

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blocked;
  auto blocking = blocked.get_future();
  auto user = asio::co_spawn(
      t.ex(2),
      [&]() -> awaitable<bool> {
        auto opened = co_await client.open_stream();
        if (!opened) co_return false;
        auto [reader, writer] = std::move(*opened).split();
        (void)co_await writer.write_all(asio::buffer(hello.data(), 1));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (reader.buffered() < hello.size()) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(use_awaitable);
        }
        // From here on the connection's thread runs nothing until released.
        asio::post(t.ex(0), HoldThread{&blocked, released});
        if (blocking.wait_for(std::chrono::seconds(20)) != std::future_status::ready) co_return false;
        std::vector<std::uint8_t> got(hello.size());
        auto [rec, n] = co_await reader.read_some(asio::buffer(got));
        auto wec = co_await writer.write_all(asio::buffer(hello.data() + 1, hello.size() - 1));
        auto sec = co_await writer.shutdown();
        co_return !rec && n == hello.size() && got == hello && !wec && !sec;
      },
      asio::use_future);
  const bool before_release = user.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(before_release) << "an operation that could complete at once waited for the connection's thread";
  EXPECT_TRUE(within(user));
  EXPECT_EQ(within(served), hello);
  client.close();
  server.close();
  t.stop();
}

}  // namespace
