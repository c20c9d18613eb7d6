// The multiplexer against an independent implementation: Go's hashicorp
// yamux, in both directions, over loopback TCP.
#include <gtest/gtest.h>

#include "mux_testing.hpp"
#include "yamux_peer.hpp"

namespace {

using namespace tunnel_test;
using tunnel::Mux;
using tunnel::Side;

// Each test needs the external peer program: SetUp looks it up and skips the test with the reason
// it gives when none is found, so binary_ is set for every test body that runs.
class GoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto bin = yamux_peer_binary(why);
    if (!bin) GTEST_SKIP() << why;
    binary_ = *bin;
  }

  // Runs `body(&mux, &peer)` against the peer in `mode`; the peer must report OK.
  template <class Body>
  void scenario(Side side, std::string mode, std::vector<std::string> args, Body body) {
    // The Mux lives in an inner block, so its destruction ends the host's side of the connection
    // before the peer's report is awaited; the peer must then report OK, and its output is shown
    // on failure.
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto peer = co_await start_peer(binary_, mode, args);
      {
        Mux mux(ex, tunnel::make_transport(std::move(peer->socket)), side);
        co_await body(&mux, peer.get());
      }
      auto [ok, out] = co_await peer->finish();
      EXPECT_TRUE(ok) << "peer " << mode << ": " << out;
    });
  }

  // Opens a stream, waiting while too many opens are unacknowledged.
  static awaitable<std::expected<tunnel::MuxStream, tunnel::TunnelError>> open_patiently(Mux* mux) {
    // Retries every 2 ms only while the refusal is the outbound limit; a stream or any other error
    // is returned at once, and nothing bounds how long it retries.
    for (;;) {
      auto s = co_await mux->open_stream();
      if (s || s.error().text() != tunnel::mux::kOutboundLimit) co_return s;
      co_await sleep_ms(2);
    }
  }

  std::string binary_;
};

TEST_F(GoPeer, OurClientStreamsCarryDataBothWays) {
  scenario(Side::Client, "server-echo", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    constexpr int kStreams = 4;
    auto ex = co_await asio::this_coro::executor;
    Tally finished(ex);
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await mux->open_stream();
      CO_ASSERT_TRUE(s);
      // Our client's stream ids are odd and rising: 1, 3, 5, 7 for i = 0 to 3.
      EXPECT_EQ(s->id(), static_cast<std::uint32_t>(1 + 2 * i));
      asio::co_spawn(ex, round_trip(std::move(*s), i, 1 << 20, &finished), asio::detached);
    }
    co_await finished.reach(kStreams);
  });
}

TEST_F(GoPeer, OurClientStopsAt512Streams) {
  scenario(Side::Client, "server-echo", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    std::vector<tunnel::MuxStream> streams;
    // Opened patiently because the peer's acknowledgements lag behind the opens, and the
    // unacknowledged-open limit tested below would otherwise refuse some of them.
    for (int i = 0; i < 512; ++i) {
      auto s = co_await open_patiently(mux);
      if (!s) {
        ADD_FAILURE() << "stream " << i << ": " << s.error().message();
        co_return;
      }
      streams.push_back(std::move(*s));
    }
    // The 513th open is refused with the stream maximum, not the outbound limit.
    auto over = co_await mux->open_stream();
    CO_ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "mux error: maximum number of streams reached");
    // The connection and the streams stay usable.
    Tally finished(co_await asio::this_coro::executor);
    // The last stream still carries a 1000-byte round trip after the refusal.
    co_await round_trip(std::move(streams.back()), 7, 1000, &finished);
    EXPECT_EQ(finished.n.load(), 1);
  });
}

TEST_F(GoPeer, OurClientRefusesThe257thUnacknowledgedOpen) {
  scenario(Side::Client, "server-noaccept", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    std::vector<tunnel::MuxStream> streams;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await mux->open_stream();
      if (!s) {
        ADD_FAILURE() << "stream " << i << ": " << s.error().message();
        co_return;
      }
      streams.push_back(std::move(*s));
    }
    // Two refusals in a row: the refusal holds for every open past 256 unacknowledged, not just
    // the first.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await mux->open_stream();
      CO_ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), tunnel::TunnelError::mux("outbound stream limit reached; retry"));
    }
  });
}

TEST_F(GoPeer, OurClientSeesThePeerClose) {
  // Once the peer closes, a pending accept and a later open both fail, each with its own message.
  scenario(Side::Client, "server-close", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    auto a = co_await mux->accept();
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "mux error: connection closed before inbound stream");
    auto o = co_await mux->open_stream();
    CO_ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "mux error: mux driver gone");
  });
}

TEST_F(GoPeer, GoClientStreamsCarryDataBothWays) {
  // The Go client opens streams with the given arguments; echo_server answers them here, and the
  // peer's report decides the outcome.
  scenario(Side::Server, "client-echo", {"4", "1048576"}, [](Mux* mux, PeerRun* peer) -> awaitable<void> {
    co_await echo_server(*mux);
    (void)peer;
  });
}

TEST_F(GoPeer, GoClientsStreamBeyond512IsReset) {
  // 513 streams, one beyond the limit of 512; that stream is refused while the rest are echoed.
  scenario(Side::Server, "client-many", {"513"}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    co_await echo_server(*mux);
  });
}

TEST_F(GoPeer, Unaccepted33StreamsStallTheConnection) {
  scenario(Side::Server, "client-stall", {"33"}, [](Mux* mux, PeerRun* peer) -> awaitable<void> {
    // The peer reports it has stalled only after its 33 opens go unaccepted; one accept then frees
    // the connection and echo_server serves the rest.
    EXPECT_EQ(co_await peer->line(), "stalled");
    auto s = co_await mux->accept();
    EXPECT_TRUE(s);
    co_await echo_server(*mux);
  });
}

TEST_F(GoPeer, PingsAreAnswered) {
  scenario(Side::Server, "client-ping", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    // No stream is ever accepted: the multiplexer answers the pings itself, and accept fails only
    // when the peer ends.
    auto a = co_await mux->accept();
    EXPECT_FALSE(a);
  });
}

TEST_F(GoPeer, FinAndResetReachTheGoClient) {
  scenario(Side::Server, "client-finrst", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    auto a = co_await mux->accept();
    CO_ASSERT_TRUE(a);
    // Stream a sends "bye" and its FIN, then reads "hello" to the peer's end; stream b is reset;
    // the next accept fails once the peer goes.
    EXPECT_FALSE(co_await a->write_all(asio::buffer(std::string_view("bye"))));
    EXPECT_FALSE(co_await a->shutdown());
    auto got = co_await read_to_end(&*a);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    auto b = co_await mux->accept();
    CO_ASSERT_TRUE(b);
    b->reset();
    auto end = co_await mux->accept();
    EXPECT_FALSE(end);
  });
}

TEST_F(GoPeer, GoClientCloseEndsAcceptAndOpen) {
  scenario(Side::Server, "client-close", {}, [](Mux* mux, PeerRun*) -> awaitable<void> {
    auto s = co_await mux->accept();
    CO_ASSERT_TRUE(s);
    // The Go client's single byte arrives before its close, which then fails both accept and open.
    auto got = co_await read_to_end(&*s);
    EXPECT_EQ(std::string(got.begin(), got.end()), "x");
    auto a = co_await mux->accept();
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "mux error: connection closed before inbound stream");
    auto o = co_await mux->open_stream();
    CO_ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "mux error: mux driver gone");
  });
}

}  // namespace
