#include "tunnel/relay_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "support/quote.hpp"
#include "support/text.hpp"

namespace tunnel {
namespace {

constexpr std::string_view kSecurePrefix = "wss://";
constexpr std::string_view kPlainPrefix = "ws://";

// Bytes that never belong in a relay URL: they would let two readers of the same
// text see different hosts, or put line breaks into the request.
bool is_refused_byte(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '\\'; }

// The length cap bounds the text to the 15 characters of the longest dotted quad before inet_pton
// reads it.
bool parses_as_ipv4(const std::string& host) {
  in_addr a{};
  return host.size() <= 15 && inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool parses_as_ipv6(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A DNS name: letters, digits, '-', '_' in non-empty dot-separated labels, one
// trailing dot allowed. A name whose last label is numeric ("127.1", "1.0x7f")
// would be read as an IPv4 address by some resolvers and as a name by the
// certificate check, so it is refused.
bool is_usable_name(std::string_view host) {
  if (!std::all_of(host.begin(), host.end(), is_name_byte)) return false;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string_view last;
  std::size_t start = 0;
  // Walks the labels from left to right: a leading dot or ".." yields an empty label and fails,
  // and `last` ends as the final label, e.g. "example.127" gives "127".
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A label starting with 0x or 0X, such as "0x7f", counts as hexadecimal.
  const bool hex = last.size() > 1 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  return !numeric && !hex;
}

std::string unusable(std::string_view why, std::string_view url) {
  return "relay url " + std::string(why) + ": " + std::string(url);
}

}  // namespace

bool is_loopback_relay_host(std::string_view host) {
  if (host.size() == 9 && support::ascii_lower(host) == "localhost") return true;
  const std::string h(host);
  if (h.size() <= 15) {
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return is_refused_byte(static_cast<unsigned char>(c)); })) {
    return std::unexpected(
        "relay url must not contain white space, control characters, backslashes or non-ASCII "
        "characters: " +
        support::quoted(url));
  }
  RelayUrl out;
  std::string_view rest;
  if (url.size() >= kSecurePrefix.size() && url.starts_with(kSecurePrefix)) {
    out.secure = true;
    rest = url.substr(kSecurePrefix.size());
  } else if (url.starts_with(kPlainPrefix)) {
    rest = url.substr(kPlainPrefix.size());
  } else {
    return std::unexpected("relay url must be ws(s)://, got " + std::string(url));
  }
  const std::string no_host = "relay url has no host: " + std::string(url);

  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::unexpected(no_host);

  const bool bracketed = authority.front() == '[';
  std::string_view host;
  std::string_view after_host;  // "" or ":port" when the URL is well formed
  bool closed = true;
  if (bracketed) {
    // The host runs to the first ']'; without one the rest is taken as host and refused below.
    const std::size_t close = authority.find(']');
    closed = close != std::string_view::npos;
    host = closed ? authority.substr(1, close - 1) : authority.substr(1);
    after_host = closed ? authority.substr(close + 1) : std::string_view{};
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty()) return std::unexpected(no_host);

  if (!out.secure && !is_loopback_relay_host(host)) {
    return std::unexpected("refusing plaintext ws:// to non-loopback relay " + std::string(host) +
                           ": the session handshake + all workspace traffic would be cleartext. Use "
                           "wss:// (PLAN §6 network adversary).");
  }

  out.host = std::string(host);
  if (bracketed) {
    if (!closed || !parses_as_ipv6(out.host)) return std::unexpected(unusable("has an invalid IPv6 address", url));
    out.host_is_address = true;
  } else if (parses_as_ipv4(out.host)) {
    out.host_is_address = true;
  } else if (!is_usable_name(host)) {
    return std::unexpected(unusable("has an invalid host name", url));
  }

  out.port = out.secure ? 443 : 80;
  // A ':' with no digits keeps the default port; more than five digits are refused before stoul,
  // so it cannot overflow, and 0 or values above 65535 are refused after it.
  if (!after_host.empty()) {
    if (after_host.front() != ':') return std::unexpected(unusable("has an invalid port", url));
    const std::string_view digits = after_host.substr(1);
    if (!digits.empty()) {
      if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(unusable("has an invalid port", url));
      }
      const unsigned long port = std::stoul(std::string(digits));
      if (port == 0 || port > 65535) return std::unexpected(unusable("has an invalid port", url));
      out.port = static_cast<std::uint16_t>(port);
    }
  }
  // Keeps the port as written, e.g. "[::1]:80", but not the userinfo.
  out.authority = std::string(authority);

  // The fragment is dropped; an empty target becomes "/" and a query-only one gets it prefixed,
  // e.g. "?x=1" becomes "/?x=1".
  std::string_view target = tail.substr(0, tail.find('#'));
  // Appends rather than "/" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
  if (target.empty() || target.front() == '?') out.target = "/";
  out.target.append(target);
  return out;
}

}  // namespace tunnel
