// tunnel::connect end to end against the Go relay peer (gorilla websocket,
// hashicorp yamux, Go's ed25519): plain and TLS, names and addresses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "relay_peer.hpp"
#include "tunnel/client.hpp"
#include "tunnel/stream.hpp"
#include "tunnel_testing.hpp"
#include "ws_upgrade.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::RelayPeer;
using testing::TestPki;

enroll::IdentityKey session_key() {
  // Fixed seed bytes 0x40, 0x41 … 0x5f, so every connect in these tests proves the same identity
  // key.
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return enroll::IdentityKey::from_seed(seed);
}

const wsproto::DaemonId kSessionDaemon = *wsproto::DaemonId::parse("3f2e1d0c-0b0a-4998-8776-655443322110");

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The stream-framed record of a frame, as the peer sees it on the wire.
std::string record_hex(const wsproto::Frame& f) {
  const std::vector<std::uint8_t> body = wsproto::encode_frame(f);
  // Four-byte big-endian length prefix with the length in the last byte: a 7-byte body gives
  // prefix 00 00 00 07, and the hex compared against the peer's "data" event covers prefix and
  // body.
  std::vector<std::uint8_t> rec{0, 0, 0, static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return hex_of(rec);
}

struct Endpoint {
  const char* scheme;
  const char* host;
};

// Parameterised by Endpoint; each instantiation runs the full handshake against a fresh peer
// process.
class RelaySession : public ::testing::TestWithParam<Endpoint> {};

TEST_P(RelaySession, HandshakeThenStreamsBothWays) {
  // The Go peer binary may be absent from the build; the test is skipped rather than failed.
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  const Endpoint ep = GetParam();
  const bool secure = std::string_view(ep.scheme) == "wss";
  // The shared test PKI is only fetched for wss, where the peer needs a server cert and key and
  // the client needs the CA.
  const TestPki* pki = secure ? &TestPki::get() : nullptr;
  std::vector<std::string> flags{"-org", "org-42"};
  if (secure) flags.insert(flags.end(), {"-tls-cert", pki->server_cert, "-tls-key", pki->server_key});
  RelayPeer peer(flags);
  const std::string url = std::string(ep.scheme) + "://" + ep.host + ":" + std::to_string(peer.port()) + "/relay";
  const enroll::IdentityKey key = session_key();
  // Both frames go on stream 1, the client-opened control stream, so the peer sees `up` tagged
  // stream 1 and `down` is sent back on it.
  const wsproto::Frame up{1, wsproto::FrameKind::Event, {'u', 'p'}};
  const wsproto::Frame down{1, wsproto::FrameKind::Data, {'d', 'o', 'w', 'n'}};

  TrustRoots roots;
  if (secure) roots.pem = pki->ca_pem;
  asio::io_context io;
  std::optional<wsproto::Frame> got_down;
  std::optional<std::uint32_t> inbound_id;
  std::string assigned_org;
  testing::run(io, [&]() -> asio::awaitable<void> {
    // The session handshake completes inside connect; only an established session reaches the mux
    // calls below.
    auto session = co_await connect(url, kSessionDaemon, &key, roots);
    if (!session) {
      ADD_FAILURE() << session.error().message();
      co_return;
    }
    EXPECT_EQ(session->assigned.daemon_id, kSessionDaemon);
    assigned_org = session->assigned.org_id.as_str();
    // A client-opened stream is expected to get id 1; the relay-opened stream later is expected to
    // get id 2.
    auto control = co_await session->mux.open_stream();
    if (!control) {
      ADD_FAILURE() << control.error().message();
      co_return;
    }
    EXPECT_EQ(control->id(), 1u);
    EXPECT_TRUE((co_await stream::send_frame(*control, up)).has_value());
    (void)co_await testing::next_event(&peer, "stream");
    peer.command("send 1 " + record_hex(down));
    auto frame = co_await stream::recv_frame(*control);
    // recv_frame yields an error, an empty optional at stream end, or a frame; only the last fills
    // got_down.
    if (frame && *frame) got_down = **frame;
    // A stream the relay opens reaches accept().
    peer.command("open");
    auto inbound = co_await session->mux.accept();
    if (inbound) inbound_id = inbound->id();
  });
  // The peer's events are checked after the io_context has finished, in the order the handshake
  // emits them: hello, proof, upgrade.
  const std::string hello = peer.wait_for("hello");
  EXPECT_EQ(RelayPeer::field(hello, "daemon_id"), "3f2e1d0c-0b0a-4998-8776-655443322110");
  EXPECT_EQ(RelayPeer::field(peer.wait_for("proof"), "verified"), "true");
  EXPECT_EQ(RelayPeer::field(peer.wait_for("upgrade"), "target"), "/relay");
  EXPECT_EQ(assigned_org, "org-42");
  const std::string data = peer.wait_for("data");
  EXPECT_EQ(RelayPeer::field(data, "stream"), "1");
  EXPECT_EQ(RelayPeer::field(data, "hex"), record_hex(up));
  ASSERT_TRUE(got_down.has_value());
  EXPECT_EQ(*got_down, down);
  EXPECT_EQ(inbound_id, 2u);
}

// Plain ws is only tried against a loopback address; wss is tried with both a host name and an
// address, so TLS must succeed for each form of host.
INSTANTIATE_TEST_SUITE_P(Endpoints, RelaySession,
                         ::testing::Values(Endpoint{"ws", "127.0.0.1"}, Endpoint{"wss", "localhost"},
                                           Endpoint{"wss", "127.0.0.1"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.scheme) + "_" + info.param.host;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST(RelaySessionEnd, RejectionAndWrongIdFailTheConnect) {
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  // Each case pairs flags that make the peer misbehave with the exact error connect must return;
  // the third case has the relay assign an id other than the one claimed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-reject-hello", "revoked"}, "handshake rejected: revoked"},
      {{"-reject-proof", "org suspended"}, "handshake rejected: org suspended"},
      {{"-assign-id", "00000000-0000-4000-8000-000000000000"},
       "auth/signature error: relay assigned a different daemon id: claimed 3f2e1d0c-0b0a-4998-8776-655443322110, got "
       "00000000-0000-4000-8000-000000000000"},
  };
  const enroll::IdentityKey key = session_key();
  for (const auto& [flags, error] : cases) {
    SCOPED_TRACE(error);
    RelayPeer peer(flags);
    asio::io_context io;
    // testing::run returns the awaited result here, so the failed connect is inspected outside the
    // coroutine.
    auto session = testing::run(io, [&] {
      return connect("ws://127.0.0.1:" + std::to_string(peer.port()), kSessionDaemon, &key);
    });
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), error);
  }
}

// Pings from the relay are answered while the session idles, and a Close from
// the relay ends the session at once, whatever the relay does next.
TEST(RelaySessionEnd, PingIsAnsweredAndCloseEndsTheSession) {
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  RelayPeer peer({});
  const enroll::IdentityKey key = session_key();
  asio::io_context io;
  std::optional<std::string> accept_error;
  testing::run(io, [&]() -> asio::awaitable<void> {
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port());
    auto session = co_await connect(url, kSessionDaemon, &key);
    if (!session) {
      ADD_FAILURE() << session.error().message();
      co_return;
    }
    (void)co_await testing::next_event(&peer, "session");
    peer.command("ws_ping");
    (void)co_await testing::next_event(&peer, "pong");
    peer.command("ws_close");
    // With the relay closed, accept must fail at once with a mux error rather than wait for a
    // stream.
    auto inbound = co_await session->mux.accept();
    if (!inbound) accept_error = inbound.error().message();
  });
  EXPECT_EQ(accept_error, "mux error: connection closed before inbound stream");
}

// The bound on a whole attempt, shortened as the test build allows; restored
// when the scope ends.
struct ConnectBound : testing::ScopedMs {
  // The bound travels through this environment variable, read by the connect code in test builds.
  explicit ConnectBound(std::chrono::milliseconds ms) : ScopedMs("CORVIND_TEST_CONNECT_BOUND_MS", ms) {}
};

// A relay that takes the TCP connection and then goes silent at some step
// makes the attempt fail at the bound, naming that step; a healthy relay
// still connects under the same bound.
TEST(RelaySessionEnd, AnAttemptThatNeverCompletesFailsAtTheBoundNamingItsStep) {
  using asio::ip::tcp;
  // The two points after which the fake relay stops answering.
  enum class Silent { AfterTcp, AfterUpgrade };
  struct Case {
    const char* scheme;
    Silent silent;
    const char* error;
  };
  // With the same silence after TCP, wss stalls in the TLS handshake and ws in the upgrade
  // request; answering the upgrade moves the stall to the session handshake.
  const Case cases[] = {
      {"wss", Silent::AfterTcp, "connect failed: timed out after 400 ms during TLS handshake"},
      {"ws", Silent::AfterTcp, "connect failed: timed out after 400 ms during WebSocket upgrade"},
      {"ws", Silent::AfterUpgrade, "connect failed: timed out after 400 ms during session handshake"},
  };
  const ConnectBound bound(400ms);
  const enroll::IdentityKey key = session_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    asio::io_context io;
    // Port 0 lets the system pick a free port, read back from local_endpoint when the URL is
    // built.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bool peer_saw_end = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      if (c.silent == Silent::AfterUpgrade) {
        asio::streambuf buf;
        auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        const std::string head(static_cast<const char*>(buf.data().data()), n);
        // 19 is the length of "Sec-WebSocket-Key: " and 24 the length of a base64-encoded 16-byte
        // key; the reply carries the matching accept value, so the upgrade succeeds and only the
        // session handshake stalls.
        const std::string key = head.substr(head.find("Sec-WebSocket-Key: ") + 19, 24);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + upgrade::accept_for(key) + "\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      }
      // Reads and discards until the socket errors, so peer_saw_end turns true only once the
      // client has closed its side.
      char sink[4096];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      peer_saw_end = true;
    }, asio::detached);
    std::optional<std::expected<TunnelSession, TunnelError>> result;
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      auto connecting = connect(url, kSessionDaemon, &key);
      result.emplace(co_await std::move(connecting));
      took = std::chrono::steady_clock::now() - started;
    }, asio::detached);
    // run_for caps the case at 15 s so a connect that never gives up fails the assertion below
    // instead of hanging the suite.
    io.run_for(15s);
    ASSERT_TRUE(result.has_value()) << "the attempt never ended";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), TunnelError::Kind::Connect);
    EXPECT_EQ(result->error().message(), c.error);
    // The attempt must not fail before the 400 ms bound has elapsed.
    EXPECT_GE(*took, 400ms);
    EXPECT_TRUE(peer_saw_end) << "the abandoned attempt left its connection open";
  }

  // The skip comes after the fake-relay cases, which need no Go peer and so always run.
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  // A looser bound here checks that a full wss handshake to a healthy relay completes under the
  // bound mechanism.
  const ConnectBound healthy(5000ms);
  const TestPki& pki = TestPki::get();
  RelayPeer peer({"-tls-cert", pki.server_cert, "-tls-key", pki.server_key});
  asio::io_context io;
  std::optional<std::string> failed;
  testing::run(io, [&]() -> asio::awaitable<void> {
    const std::string url = "wss://localhost:" + std::to_string(peer.port());
    auto connecting = connect(url, kSessionDaemon, &key, TrustRoots{pki.ca_pem});
    auto session = co_await std::move(connecting);
    if (!session) {
      failed = session.error().message();
      co_return;
    }
    session->mux.close();
  });
  EXPECT_FALSE(failed.has_value()) << *failed;
}

}  // namespace
}  // namespace tunnel
