#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mux_testing.hpp"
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
          int finished = 0;
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await client.open_stream();
            EXPECT_TRUE(s.has_value());
            EXPECT_EQ(s->id(), static_cast<std::uint32_t>(2 * i + 1));
            asio::co_spawn(ex, round_trip(std::move(*s), i, 1 << 20, finished), asio::detached);
          }
          while (finished < kStreams) co_await sleep_ms(5);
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
awaitable<std::vector<RawFrame>> read_raw_frames(Socket& s) {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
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

// Each violation ends the connection with a protocol GoAway and the reason.
TEST(MuxRawPeer, ProtocolViolationsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {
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
      auto frames = co_await read_raw_frames(peer);
      CO_ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().type, kGoAway);
      EXPECT_EQ(frames.back().len, 1u);  // protocol error
      EXPECT_TRUE(mux.ended());
      EXPECT_NE(mux.end_reason().find(c.reason), std::string::npos) << mux.end_reason();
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
    auto frames = co_await read_raw_frames(peer);
    CO_ASSERT_TRUE(frames.size() >= 2);
    EXPECT_EQ(frames[0].type, kPing);
    EXPECT_EQ(frames[0].flags, kAck);
    EXPECT_EQ(frames[0].len, 0xdeadbeefu);
    EXPECT_EQ(frames[1].type, kWindow);  // the ACK of stream 1, sent at accept
    EXPECT_EQ(frames[1].flags, kAck);
    EXPECT_EQ(frames[1].id, 1u);
    EXPECT_FALSE(mux.ended() && mux.end_reason().find("protocol") != std::string::npos);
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
    auto got = co_await read_to_end(*s);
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
    int finished = 0;
    asio::co_spawn(ex, echo_stream(std::move(*kept)), asio::detached);
    co_await round_trip(std::move(*a), 1, 100000, finished);
    EXPECT_EQ(finished, 1);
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

}  // namespace

namespace {

awaitable<void> send_pings(Socket& peer, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    auto h = hdr(kPing, kSyn, 0, static_cast<std::uint32_t>(i));
    bytes.insert(bytes.end(), h.begin(), h.end());
  }
  co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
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
    asio::co_spawn(ex, send_pings(peer, kPings), [&](std::exception_ptr) { sent = true; });
    co_await sleep_ms(300);  // nothing read yet
    std::vector<std::uint8_t> got;
    std::uint8_t buf[65536];
    while (got.size() < kPings * 12u) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
      got.insert(got.end(), buf, buf + n);
    }
    while (!sent) co_await sleep_ms(1);
    CO_ASSERT_TRUE(got.size() == kPings * 12u);
    for (int i = 0; i < kPings; ++i) {
      const std::uint8_t* p = got.data() + i * 12;
      const std::uint32_t v = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
      if (p[1] != kPing || p[3] != kAck || v != static_cast<std::uint32_t>(i)) {
        ADD_FAILURE() << "answer " << i << " is wrong";
        co_return;
      }
    }
    EXPECT_FALSE(mux.ended());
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
    auto got = co_await read_to_end(*a);
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    auto b = co_await mux.accept();
    CO_ASSERT_TRUE(b);
    std::uint8_t byte;
    auto [ec, n] = co_await b->read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_FALSE(mux.ended());
  });
}

}  // namespace
