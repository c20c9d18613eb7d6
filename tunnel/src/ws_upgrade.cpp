/*
 * Builds the client half of the WebSocket opening handshake as plain text. make_key gives a random
 * base64 key, request puts it into the GET that is sent, and check_response later parses the
 * relay's response head against that same key. The response is checked in order: status line, the
 * 101 code, HTTP/1.1, and then each header until the blank line. The key must be kept between
 * request and check_response, because the accept value is derived from it.
 */
#include "ws_upgrade.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "support/check.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace tunnel::upgrade {
namespace {

// Appended to the key before hashing; the relay hashes the same text, so any change here fails
// every accept check.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, which
// the resize drops: 16 bytes give a 25-byte buffer and 24 characters, and a 20-byte digest gives
// 28.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Optional whitespace here means spaces and tabs only.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Walks a comma-separated list, trimming and lowercasing each element, so "keep-alive, Upgrade"
// matches "upgrade"; `token` must be passed in lowercase.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (support::ascii_lower(trim_ows(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Printable ASCII only, so a hostile status text cannot reach logs raw.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::string make_key() {
  std::array<unsigned char, 16> raw{};
  support::fill_random(raw);
  return base64(raw.data(), raw.size());
}

std::string request(const RelayUrl& url, std::string_view key) {
  std::string r;
  // Sized ahead for the fixed text and the two parts taken from the URL.
  r.reserve(160 + url.target.size() + url.authority.size());
  r += "GET ";
  r += url.target;
  r += " HTTP/1.1\r\nHost: ";
  r += url.authority;
  r += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\n\r\n";
  return r;
}

std::string accept_for(std::string_view key) {
  const std::string text = std::string(key) + std::string(kGuid);
  std::array<unsigned char, 20> digest{};
  unsigned int n = 0;
  // EVP_Digest sets `n` to the digest length, 20 for SHA-1, and only those bytes are encoded.
  CORVIND_CHECK(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha1(), nullptr) == 1, "sha1");
  return base64(digest.data(), n);
}

std::expected<void, std::string> check_response(std::string_view head, std::string_view key) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
    return std::unexpected("HTTP error: malformed status line");
  }
  const std::string_view code = status_line.substr(9, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return std::unexpected("HTTP error: malformed status line");
  }
  // After the code there must be either the end of the line or a space, so "HTTP/1.1 1010" is
  // refused.
  if (status_line.size() > 12 && status_line[12] != ' ') return std::unexpected("HTTP error: malformed status line");
  if (code != "101") {
    // The reason starts at index 13: "HTTP/1.1 401 Unauthorized" becomes "HTTP error: 401
    // Unauthorized".
    const std::string_view reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view{};
    std::string text = "HTTP error: ";
    text.append(code);
    if (!reason.empty()) {
      text += ' ';
      text += printable(reason);
    }
    return std::unexpected(text);
  }
  // Only a 101 reaches this check, so a 101 answered over HTTP/1.0 gets its own message.
  if (!status_line.starts_with("HTTP/1.1")) return std::unexpected("HTTP error: upgrade answered with HTTP/1.0");

  bool upgrade = false, connection = false, accepted = false;
  const std::string expected_accept = accept_for(key);
  std::string_view rest = head.substr(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // The blank line ends the headers, and anything after it is not read.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("HTTP error: malformed header line");
    const std::string name = support::ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "upgrade") {
      // For Upgrade and Sec-WebSocket-Accept the last header wins, while a single Connection
      // header listing upgrade is enough.
      upgrade = support::ascii_lower(value) == "websocket";
    } else if (name == "connection") {
      connection = connection || has_token(value, "upgrade");
    } else if (name == "sec-websocket-accept") {
      accepted = value == expected_accept;
    } else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      // The request offers neither, so any such header is refused.
      return std::unexpected("WebSocket upgrade: the relay chose an extension or subprotocol that was not offered");
    }
  }
  if (!upgrade) return std::unexpected("WebSocket upgrade: missing or wrong Upgrade header");
  if (!connection) return std::unexpected("WebSocket upgrade: missing or wrong Connection header");
  if (!accepted) return std::unexpected("WebSocket upgrade: missing or wrong Sec-WebSocket-Accept header");
  return {};
}

}  // namespace tunnel::upgrade
