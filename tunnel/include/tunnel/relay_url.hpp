// The relay URL as the connection uses it. One parser serves both the checks
// (scheme, plaintext only to loopback) and the connection itself (host, port,
// Host header, request target), so the host that was checked is the host that
// is connected to. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tunnel {

struct RelayUrl {
  bool secure = false;          // wss://
  std::string host;             // as written, without IPv6 brackets or port
  bool host_is_address = false; // an IPv4 or IPv6 literal
  std::uint16_t port = 0;       // the URL's port, else 80 (ws) or 443 (wss)
  std::string authority;        // the Host header: the authority without user information
  std::string target;           // path and query; "/" when the URL has no path
};

// Checks and takes apart a relay URL. The error is the text of the connect error
// ("relay url must be ws(s)://, got {}", "relay url has no host: {}", the
// plaintext refusal, or why a URL cannot be used). White space, control
// characters, backslashes and non-ASCII bytes are refused anywhere in the URL.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

// The loopback rule for plaintext relays: "localhost" in any letter case, a
// dotted-quad IPv4 address in 127.0.0.0/8, or ::1 in any of its text forms.
bool is_loopback_relay_host(std::string_view host);

}  // namespace tunnel
