// The WebSocket opening handshake of the relay connection, as plain text
// work: the exact request, and the checks on the relay's answer. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tunnel/relay_url.hpp"

namespace tunnel::upgrade {

// The largest response head (status line and headers) accepted.
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Base64 of 16 fresh random bytes.
std::string make_key();

// GET, the target, HTTP/1.1, then Host, Connection, Upgrade,
// Sec-WebSocket-Version and Sec-WebSocket-Key, in that order; nothing else.
std::string request(const RelayUrl& url, std::string_view key);

// Base64 of the SHA-1 of the key and the RFC 6455 GUID.
std::string accept_for(std::string_view key);

// `head` runs up to and including the blank line. Refuses any status but 101
// ("HTTP error: 401 Unauthorized"), a missing or wrong Upgrade, Connection or
// Sec-WebSocket-Accept, and an extension or subprotocol that was not offered.
std::expected<void, std::string> check_response(std::string_view head, std::string_view key);

}  // namespace tunnel::upgrade
