#include "tunnel/relay_url.hpp"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

// Appended after the host in every plaintext refusal message.
const std::string kRefusal =
    ": the session handshake + all workspace traffic would be cleartext. Use wss:// (PLAN §6 network adversary).";

// Expected fields for one accepted URL; host_is_address is true for IPv4 and bracketed IPv6
// literals.
struct Accepted {
  std::string url;
  bool secure;
  std::string host;
  bool is_address;
  std::uint16_t port;
  std::string authority;
  std::string target;
};

TEST(RelayUrl, TakesApartUsableUrls) {
  // Defaults are 80 for ws and 443 for wss. Host case is kept as written. Brackets are stripped
  // from an IPv6 host but kept in the authority. The fragment is dropped while the query is kept,
  // with "/" added when no path is given ("h.example?q" gives "/?q"). An empty port stays in the
  // authority as "host:".
  const Accepted cases[] = {
      {"ws://127.0.0.1:8080/relay", false, "127.0.0.1", true, 8080, "127.0.0.1:8080", "/relay"},
      {"ws://localhost", false, "localhost", false, 80, "localhost", "/"},
      {"ws://LOCALHOST:9000", false, "LOCALHOST", false, 9000, "LOCALHOST:9000", "/"},
      {"ws://[::1]:8080", false, "::1", true, 8080, "[::1]:8080", "/"},
      {"ws://[0:0:0:0:0:0:0:1]/x", false, "0:0:0:0:0:0:0:1", true, 80, "[0:0:0:0:0:0:0:1]", "/x"},
      {"ws://127.255.255.254", false, "127.255.255.254", true, 80, "127.255.255.254", "/"},
      // User information is dropped up to the last '@', from the check and the Host header alike.
      {"ws://user:pass@127.0.0.2/", false, "127.0.0.2", true, 80, "127.0.0.2", "/"},
      {"ws://evil.example@x@127.0.0.3:1", false, "127.0.0.3", true, 1, "127.0.0.3:1", "/"},
      {"wss://relay.example.com", true, "relay.example.com", false, 443, "relay.example.com", "/"},
      {"wss://relay.example.com:8443/tunnel/ws?x=1#frag", true, "relay.example.com", false, 8443,
       "relay.example.com:8443", "/tunnel/ws?x=1"},
      {"wss://h.example?q", true, "h.example", false, 443, "h.example", "/?q"},
      {"wss://10.0.0.1", true, "10.0.0.1", true, 443, "10.0.0.1", "/"},
      {"wss://[2001:db8::1]:444/", true, "2001:db8::1", true, 444, "[2001:db8::1]:444", "/"},
      // An empty port is the default port.
      {"wss://host:", true, "host", false, 443, "host:", "/"},
      {"wss://localhost.", true, "localhost.", false, 443, "localhost.", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_relay_url(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->host_is_address, c.is_address);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(RelayUrl, RefusesWithTheTextOfTheRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1", "relay url must be ws(s)://, got http://127.0.0.1"},
      {"WSS://relay.example.com", "relay url must be ws(s)://, got WSS://relay.example.com"},
      {"Ws://127.0.0.1", "relay url must be ws(s)://, got Ws://127.0.0.1"},
      {"mock://", "relay url must be ws(s)://, got mock://"},
      {"", "relay url must be ws(s)://, got "},
      {"ws://::1", "relay url has no host: ws://::1"},
      {"ws:///path", "relay url has no host: ws:///path"},
      {"ws://user@", "relay url has no host: ws://user@"},
      {"ws://user@/x", "relay url has no host: ws://user@/x"},
      {"ws://[]:80", "relay url has no host: ws://[]:80"},
      {"ws://10.0.0.1", "refusing plaintext ws:// to non-loopback relay 10.0.0.1" + kRefusal},
      {"ws://0.0.0.0:80/x", "refusing plaintext ws:// to non-loopback relay 0.0.0.0" + kRefusal},
      {"ws://[::ffff:127.0.0.1]", "refusing plaintext ws:// to non-loopback relay ::ffff:127.0.0.1" + kRefusal},
      {"ws://127.1", "refusing plaintext ws:// to non-loopback relay 127.1" + kRefusal},
      {"ws://127.000.0.1", "refusing plaintext ws:// to non-loopback relay 127.000.0.1" + kRefusal},
      {"ws://localhost.", "refusing plaintext ws:// to non-loopback relay localhost." + kRefusal},
      {"ws://relay.example.com:80", "refusing plaintext ws:// to non-loopback relay relay.example.com" + kRefusal},
      {"ws://127.0.0.1@relay.example.com", "refusing plaintext ws:// to non-loopback relay relay.example.com" + kRefusal},
      {"ws://[::1%25lo]", "refusing plaintext ws:// to non-loopback relay ::1%25lo" + kRefusal},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_relay_url(input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), text);
  }
}

TEST(RelayUrl, RefusesBytesThatCouldSplitTheHost) {
  // Every bad byte is rejected with the same message prefix. The quoted input must contain no raw
  // CR, LF or tab, so the message cannot inject header lines. The embedded NUL needs the explicit
  // length: 14 characters of URL, then '\0' and 'x', 16 in all.
  for (const std::string& input : std::vector<std::string>{"ws://127.0.0.1 /x", "ws://127.0.0.1\t", "wss://relay.example\\@127.0.0.1",
                                  "wss://a.example\r\nX: y", "wss://r\xc3\xa9lay.example", std::string("ws://127.0.0.1\0x", 16),
                                  "ws://127.0.0.1\x7f"}) {
    SCOPED_TRACE(input);
    auto url = parse_relay_url(input);
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().starts_with("relay url must not contain white space, control characters, backslashes or "
                                        "non-ASCII characters: \""))
        << url.error();
    EXPECT_EQ(url.error().find_first_of("\r\n\t"), std::string::npos);
  }
}

TEST(RelayUrl, RefusesSecureUrlsThatCannotBeConnected) {
  // wss skips the loopback rule but still refuses an empty host, port 0 or above 65535, non-digit
  // ports, unbalanced or trailing brackets, non-addresses in brackets, empty labels, short-form
  // IPv4 and escaped hosts. Only the common "relay url " prefix is checked here.
  for (const std::string input : {"wss://", "wss:///x", "wss://host:0", "wss://host:65536",
                                  "wss://host:12a", "wss://[::1", "wss://[::1]x", "wss://[nothost]", "wss://a..b",
                                  "wss://127.1", "wss://1.0x7f", "wss://host%2e.example", "wss://.example"}) {
    SCOPED_TRACE(input);
    auto url = parse_relay_url(input);
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().starts_with("relay url ")) << url.error();
  }
}

}  // namespace
}  // namespace tunnel
