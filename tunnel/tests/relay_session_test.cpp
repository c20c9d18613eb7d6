// tunnel::connect end to end against the Go relay peer (gorilla websocket,
// hashicorp yamux, Go's ed25519): plain and TLS, names and addresses.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay_peer.hpp"
#include "tunnel/client.hpp"
#include "tunnel/stream.hpp"
#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::RelayPeer;
using testing::TestPki;

enroll::IdentityKey session_key() {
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
  std::vector<std::uint8_t> rec{0, 0, 0, static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return hex_of(rec);
}

struct Endpoint {
  const char* scheme;
  const char* host;
};

class RelaySession : public ::testing::TestWithParam<Endpoint> {};

TEST_P(RelaySession, HandshakeThenStreamsBothWays) {
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  const Endpoint ep = GetParam();
  const bool secure = std::string_view(ep.scheme) == "wss";
  const TestPki* pki = secure ? &TestPki::get() : nullptr;
  std::vector<std::string> flags{"-org", "org-42"};
  if (secure) flags.insert(flags.end(), {"-tls-cert", pki->server_cert, "-tls-key", pki->server_key});
  RelayPeer peer(flags);
  const std::string url = std::string(ep.scheme) + "://" + ep.host + ":" + std::to_string(peer.port()) + "/relay";
  const enroll::IdentityKey key = session_key();
  const wsproto::Frame up{1, wsproto::FrameKind::Event, {'u', 'p'}};
  const wsproto::Frame down{1, wsproto::FrameKind::Data, {'d', 'o', 'w', 'n'}};

  TrustRoots roots;
  if (secure) roots.pem = pki->ca_pem;
  asio::io_context io;
  std::optional<wsproto::Frame> got_down;
  std::optional<std::uint32_t> inbound_id;
  std::string assigned_org;
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto session = co_await connect(url, kSessionDaemon, &key, roots);
    if (!session) {
      ADD_FAILURE() << session.error().message();
      co_return;
    }
    EXPECT_EQ(session->assigned.daemon_id, kSessionDaemon);
    assigned_org = session->assigned.org_id.as_str();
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
    if (frame && *frame) got_down = **frame;
    // A stream the relay opens reaches accept().
    peer.command("open");
    auto inbound = co_await session->mux.accept();
    if (inbound) inbound_id = inbound->id();
  });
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
    auto inbound = co_await session->mux.accept();
    if (!inbound) accept_error = inbound.error().message();
  });
  EXPECT_EQ(accept_error, "mux error: connection closed before inbound stream");
}

}  // namespace
}  // namespace tunnel
