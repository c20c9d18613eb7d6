/*
 * Tests the WebSocket upgrade helpers: the request text built from a parsed relay URL and a key,
 * the key generator, and the check of the relay's response head. The request and response tests
 * are tables run in a loop, each case under SCOPED_TRACE so a failure names its input. The request
 * is compared as one whole string, so header order, spelling and the final blank line are all part
 * of what is checked.
 */
#include "ws_upgrade.hpp"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

TEST(Upgrade, RequestHasExactlyTheHeadersInOrder) {
  // The expected start lines show that userinfo and the fragment are dropped, the query stays in
  // the request target, a non-default port stays in Host, and an IPv6 literal keeps its brackets.
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com", "GET / HTTP/1.1\r\nHost: relay.example.com\r\n"},
      {"wss://u:p@relay.example.com:8443/tunnel/ws?x=1#frag",
       "GET /tunnel/ws?x=1 HTTP/1.1\r\nHost: relay.example.com:8443\r\n"},
      {"ws://[::1]:9/", "GET / HTTP/1.1\r\nHost: [::1]:9\r\n"},
  };
  for (const auto& [input, start] : cases) {
    SCOPED_TRACE(input);
    // ASSERT rather than EXPECT, so `*url` is never read when parsing fails.
    auto url = parse_relay_url(input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(upgrade::request(*url, "dGhlIHNhbXBsZSBub25jZQ=="),
              start +
                  "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  }
}

TEST(Upgrade, KeysAreFreshSixteenByteBase64) {
  const std::string a = upgrade::make_key(), b = upgrade::make_key();
  // Sixteen bytes are five full 3-byte groups (20 characters) plus one leftover byte (4
  // characters, two of them padding), hence 24 characters ending in "==".
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("=="));
  // Two calls giving different keys is the only check that keys are fresh.
  EXPECT_NE(a, b);
}

TEST(Upgrade, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // RFC 6455's own example.
  EXPECT_EQ(upgrade::accept_for(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // "WebSocket" and "keep-alive, Upgrade" are still expected to pass, so the check must ignore
  // case and accept Upgrade as one token among several in Connection.
  const std::string good_headers =
      "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // An empty expected error means the head must be accepted. The cases show the reason phrase is
  // optional, a non-101 status is reported with its reason, a control byte in the reason is
  // printed as '?', and an unoffered extension is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\n" + good_headers, ""},
      {"HTTP/1.1 101\r\n" + good_headers, ""},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "HTTP error: 401 Unauthorized"},
      {"HTTP/1.1 200 OK\r\n" + good_headers, "HTTP error: 200 OK"},
      {"HTTP/1.1 403 \x1b[31mred\r\n\r\n", "HTTP error: 403 ?[31mred"},
      {"HTTP/1.0 101 Switching Protocols\r\n" + good_headers, "HTTP error: upgrade answered with HTTP/1.0"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP error: malformed status line"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "WebSocket upgrade: missing or wrong Upgrade header"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "WebSocket upgrade: missing or wrong Connection header"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "WebSocket upgrade: missing or wrong Sec-WebSocket-Accept header"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Extensions: permessage-deflate\r\n" + good_headers,
       "WebSocket upgrade: the relay chose an extension or subprotocol that was not offered"},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon here\r\n" + good_headers, "HTTP error: malformed header line"},
  };
  for (const auto& [head, error] : cases) {
    SCOPED_TRACE(head);
    auto checked = upgrade::check_response(head, key);
    if (error.empty()) {
      // On an unexpected failure the message is printed to say which check rejected the head.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // ASSERT so that error() is never read from a result that holds a value.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), error);
    }
  }
}

}  // namespace
}  // namespace tunnel
