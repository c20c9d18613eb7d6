/*
 * Tests the relay client's connection setup against loopback listeners and, where it is available,
 * a separate relay peer process. They check the exact WebSocket upgrade request and frame bytes,
 * and that TCP, HTTP and TLS failures are all reported as connect errors. They also check which
 * identity checks and ClientHello parameters TLS uses, that an abandoned attempt closes its socket
 * promptly, and how connect_tcp spreads its time bound over several addresses. The open helper
 * runs open_websocket on the given io_context and returns its result. Tests that need the relay
 * peer skip when it is missing.
 */
#include "tunnel/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "relay_peer.hpp"
#include "tunnel_testing.hpp"
#include "ws_upgrade.hpp"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using testing::RelayPeer;
using testing::TestPki;

using OpenResult = std::expected<std::unique_ptr<WsBytes>, TunnelError>;

// A URL that fails to parse is reported as a connect error, the same kind open_websocket gives, so
// callers check a single error type.
OpenResult open(asio::io_context& io, const std::string& url, TrustRoots roots = {}) {
  auto parsed = parse_relay_url(url);
  if (!parsed) return std::unexpected(TunnelError::connect(parsed.error()));
  return testing::run(io, [&] { return detail::open_websocket(*parsed, roots); });
}

// Reads a whole HTTP head from the accepted socket.
asio::awaitable<std::string> read_head(tcp::socket* s) {
  asio::streambuf buf;
  // n counts up to and including the blank line; bytes the read pulled in past it stay in buf and
  // are left out of the result.
  auto [ec, n] = co_await asio::async_read_until(*s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  co_return std::string(static_cast<const char*>(buf.data().data()), n);
}

TEST(RelayConnection, UpgradeRequestBytesAndOneFramePerWrite) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(acceptor.local_endpoint().port());
  std::string request;
  std::vector<std::uint8_t> frames;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    request = co_await read_head(&s);
    // 19 is the length of "Sec-WebSocket-Key: " and 24 the base64 length of a 16-byte key.
    const std::string key = request.substr(request.find("Sec-WebSocket-Key: ") + 19, 24);
    // The answer carries the first frame right behind the head.
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + upgrade::accept_for(key) + "\r\n\r\n\x82\x05" "early";
    // \x82\x05 starts a final binary frame, unmasked as a server's must be, with 5 payload bytes;
    // sending it in the same write as the head checks that the client keeps bytes read past the
    // head.
    co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
    frames.resize(9 + 6);  // "abc" and an empty message, each with 2 header and 4 mask bytes
    co_await asio::async_read(s, asio::buffer(frames), asio::use_awaitable);
    // A final Close frame with no payload, which the client must answer with its own Close.
    const std::uint8_t close[] = {0x88, 0x00};
    co_await asio::async_write(s, asio::buffer(close), asio::use_awaitable);
    std::uint8_t rest[64];
    // The client's masked, empty Close is 2 header bytes plus 4 mask bytes, 6 in all.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 6u) << "our Close answer, and nothing else";
  }, asio::detached);

  std::string read_back;
  testing::run(io, [&]() -> asio::awaitable<void> {
    // The query must reach the request line and the fragment must not.
    auto url = parse_relay_url("ws://127.0.0.1:" + port + "/tunnel/ws?x=1#frag");
    const TrustRoots roots;
    auto ws = co_await detail::open_websocket(*url, roots);
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    EXPECT_FALSE(co_await (*ws)->write_all(asio::buffer("abc", 3)));
    // An empty write still sends one frame, an empty binary message, checked at frames[9] and
    // frames[10].
    EXPECT_FALSE(co_await (*ws)->write_all(asio::const_buffer()));
    char buf[16];
    // Reads until the Close ends the stream; only the early frame's payload should arrive.
    for (;;) {
      auto [ec, n] = co_await (*ws)->read_some(asio::buffer(buf));
      if (ec) break;
      read_back.append(buf, n);
    }
  });
  EXPECT_EQ(request.substr(0, request.find("Sec-WebSocket-Key: ")),
            "GET /tunnel/ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  const std::string key = request.substr(request.find("Sec-WebSocket-Key: ") + 19);
  // The key is the request's last header: 24 base64 characters plus the head's closing CRLF CRLF.
  // A 16-byte key encodes with "==" at its end.
  EXPECT_EQ(key.size(), 24u + 4u);
  EXPECT_TRUE(key.ends_with("==\r\n\r\n"));
  EXPECT_EQ(read_back, "early");
  EXPECT_EQ(frames[0], 0x82);
  // 0x83 is the mask bit over a length of 3; the four mask bytes follow, then the payload XORed
  // with them.
  EXPECT_EQ(frames[1], 0x83);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[6 + i] ^ frames[2 + i], "abc"[i]);
  EXPECT_EQ(frames[9], 0x82);
  EXPECT_EQ(frames[10], 0x80);
}

TEST(RelayConnection, ConnectFailuresAreConnectErrors) {
  asio::io_context io;
  std::uint16_t closed_port;
  {
    // Binding port 0 and then closing the acceptor leaves a port nothing listens on, so the
    // connect is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  auto refused = open(io, "ws://127.0.0.1:" + std::to_string(closed_port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connect failed: IO error: Connection refused (os error 111)");

  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  // The peer answers the upgrade with 401, so TCP succeeds and the failure comes from HTTP, yet it
  // is still a Connect error.
  RelayPeer peer({"-upgrade-status", "401"});
  auto unauthorized = open(io, "ws://localhost:" + std::to_string(peer.port()) + "/");
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().kind(), TunnelError::Kind::Connect);
  EXPECT_EQ(unauthorized.error().message(), "connect failed: HTTP error: 401 Unauthorized");
}

TEST(RelayConnection, TlsChecksTheRelaysIdentity) {
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  const TestPki& pki = TestPki::get();
  struct Case {
    const char* name;
    bool other_cert;
    std::string host;
    std::optional<std::string> roots;
    std::string error;  // a part of the message; empty: success
    // The server_name the peer must see: empty for an IP address, which is sent without SNI.
    std::string sni;
  };
  const Case cases[] = {
      {"a name", false, "localhost", pki.ca_pem, "", "localhost"},
      {"an address, without SNI", false, "127.0.0.1", pki.ca_pem, "", ""},
      {"an unknown CA", false, "localhost", pki.stranger_ca_pem, "certificate verify failed", "localhost"},
      {"the built-in roots only", false, "127.0.0.1", std::nullopt, "certificate verify failed", ""},
      {"a wrong name", true, "localhost", pki.ca_pem, "hostname mismatch", "localhost"},
      {"a wrong address", true, "127.0.0.1", pki.ca_pem, "IP address mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPeer peer({"-tls-cert", c.other_cert ? pki.other_cert : pki.server_cert, "-tls-key",
                    c.other_cert ? pki.other_key : pki.server_key});
    asio::io_context io;
    // nullopt roots leave only the built-in roots, which do not hold the test CA.
    auto ws = open(io, "wss://" + c.host + ":" + std::to_string(peer.port()), TrustRoots{c.roots});
    // Waits for the peer's record of the hello even when the handshake failed, so SNI is checked
    // in every case.
    const std::string hello = peer.wait_for("client_hello");
    EXPECT_EQ(RelayPeer::field(hello, "server_name"), c.sni);
    if (c.error.empty()) {
      EXPECT_TRUE(ws.has_value()) << ws.error().message();
      // A success counts only once the peer has also seen the upgrade request.
      peer.wait_for("upgrade");
    } else {
      ASSERT_FALSE(ws.has_value());
      EXPECT_EQ(ws.error().kind(), TunnelError::Kind::Connect);
      EXPECT_TRUE(ws.error().message().starts_with("connect failed: TLS error: ")) << ws.error().message();
      EXPECT_NE(ws.error().message().find(c.error), std::string::npos) << ws.error().message();
    }
  }
}

TEST(RelayConnection, ClientHelloOffersExactlyTheConfiguredSet) {
  if (auto why = testing::relay_peer_missing()) GTEST_SKIP() << *why;
  const TestPki& pki = TestPki::get();
  RelayPeer peer({"-tls-cert", pki.server_cert, "-tls-key", pki.server_key});
  asio::io_context io;
  auto ws = open(io, "wss://localhost:" + std::to_string(peer.port()), TrustRoots{pki.ca_pem});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  const std::string hello = peer.wait_for("client_hello");
  // TLS 1.3 suites, then the TLS 1.2 ones, in order; 255 is the renegotiation-info signal.
  EXPECT_EQ(RelayPeer::field(hello, "cipher_suites"), "[4866,4865,4867,49196,49195,52393,49200,49199,52392,255]");
  EXPECT_EQ(RelayPeer::field(hello, "curves"), "[29,23,24]");
  EXPECT_EQ(RelayPeer::field(hello, "versions"), "[772,771]");
  // The peer reports that no ALPN list was offered.
  EXPECT_EQ(RelayPeer::field(hello, "alpn"), "null");
}

// A relay that accepts TCP and then says nothing: abandoning the attempt must
// close the socket at once, in the TLS handshake and in the upgrade alike.
TEST(RelayConnection, AnAbandonedAttemptClosesItsSocketAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto url = parse_relay_url(scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    ASSERT_TRUE(url.has_value());
    std::optional<std::chrono::steady_clock::time_point> abandoned, peer_saw_end;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      char buf[4096];
      // Reads and drops whatever the client sends until its socket ends; the moment the read fails
      // is when the peer saw the end.
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      peer_saw_end = std::chrono::steady_clock::now();
    }, asio::detached);
    testing::run(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, 100ms);
      // The attempt and the timer are lazy awaitables: both start only when the race is awaited,
      // and the one that loses is cancelled when the other finishes.
      auto attempt = detail::open_websocket(*url, TrustRoots{});
      auto wait = timer.async_wait(asio::use_awaitable);
      auto race = std::move(attempt) || std::move(wait);
      auto winner = co_await std::move(race);
      EXPECT_EQ(winner.index(), 1u) << "the attempt cannot finish against a silent relay";
      abandoned = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(abandoned && peer_saw_end);
    // The close must reach the peer soon after the timer wins, within a loose one-second margin
    // for a loaded machine.
    EXPECT_LT(*peer_saw_end - *abandoned, 1s);
  }
}

// An address that never answers gives way to the next one after its own
// bound, so the whole attempt's bound is not spent on it; a refused address
// gives way at once, and the last address waits as long as the attempt may.
TEST(RelayConnection, EachAddressButTheLastHasItsOwnBound) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor live(io, tcp::endpoint(loopback, 0));
  std::uint16_t refused_port;
  {
    tcp::acceptor a(io, tcp::endpoint(loopback, 0));
    refused_port = a.local_endpoint().port();
  }
  // A listener whose accept queue is full drops every further SYN: the
  // address looks black-holed. Fill it until a connect hangs.
  asio::io_context filling;  // apart: its hanging connect would keep `io` busy
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(loopback, 0));
  // A backlog of 0 leaves room for few completed connections before further SYNs go unanswered;
  // how many depends on the OS, hence the loop.
  full.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (bool hanging = false; !hanging;) {
    // Gives up after 16 sockets rather than loop forever on a system that never drops a SYN.
    ASSERT_LT(fillers.size(), 16u);
    fillers.push_back(std::make_unique<tcp::socket>(filling));
    bool done = false;
    fillers.back()->async_connect(full.local_endpoint(), [&](error_code) { done = true; });
    filling.restart();
    // A connect that has not finished within 300 ms counts as hanging, which ends the loop.
    filling.run_for(300ms);
    hanging = !done;
  }

  const tcp::endpoint silent = full.local_endpoint();
  const tcp::endpoint refused(loopback, refused_port);
  const tcp::endpoint answers = live.local_endpoint();
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
  };
  const Case cases[] = {
      {"silent, then one that answers", {silent, answers}},
      {"refused, silent, then one that answers", {refused, silent, answers}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto socket = testing::run(io, [&] { return detail::connect_tcp(c.endpoints, 300ms); });
    ASSERT_TRUE(socket.has_value()) << socket.error();
    EXPECT_EQ(socket->remote_endpoint(), answers);
    // The silent address's own 300 ms bound had to run out before the next address was tried; a
    // refused address adds no such wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // Takes the connection connect_tcp made out of the live listener's queue, leaving the queue
    // empty for the next case.
    tcp::socket accepted = live.accept();
  }
  // An answering first address is enough; the refused one behind it does not turn the result into
  // an error.
  auto last = testing::run(io, [&] { return detail::connect_tcp({answers, refused}, 300ms); });
  EXPECT_TRUE(last.has_value());
  auto none = testing::run(io, [&] { return detail::connect_tcp({refused}, 300ms); });
  ASSERT_FALSE(none.has_value());
  // With a single address, its failure is the result. connect_tcp's error has no "connect failed:
  // " prefix, which TunnelError::connect adds on the way out of open.
  EXPECT_EQ(none.error(), "IO error: Connection refused (os error 111)");
}

}  // namespace
}  // namespace tunnel
