// Who owns a TCP listener on this host: the kernel's socket-diagnostics
// netlink interface (NETLINK_SOCK_DIAG, inet_diag) asked for the one socket
// that a connection to an exact IPv4 address and port reaches.
//
// The request is an exact look-up (no dump): the kernel finds the socket the
// same way it routes an incoming connection, so a listener bound to the
// wildcard address, or a dual-stack IPv6 one, answers for 127.0.0.1 as well.
// The reply names the socket's owner (a uid as this process's user namespace
// sees it) and its inode.
//
// The encoding and the reply reader are plain functions over bytes, so tests
// drive them with scripted datagrams; `find_listener` does the socket I/O. The
// kernel answers while it handles the send, so the whole round trip is a few
// system calls; the wait for the answer is bounded all the same. Everything
// here is safe on any thread and holds no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace support::sock_diag {

struct Listener {
  std::uint32_t uid = 0;    // the socket's owner
  std::uint64_t inode = 0;  // the socket's inode, as /proc/<pid>/fd and `ss -e` show it
  bool operator==(const Listener&) const = default;
};

// What a look-up found: a listener, none (value nullopt), or a failure of the
// interface itself (the kernel's errno, or EBADMSG for a reply that cannot be
// read).
using Outcome = std::expected<std::optional<Listener>, std::error_code>;

// The request datagram: an exact TCP look-up of `addr`:`port` (`addr` in host
// byte order, e.g. INADDR_LOOPBACK), tagged with `seq`.
std::vector<std::uint8_t> encode_listener_request(std::uint32_t seq, std::uint32_t addr, std::uint16_t port);

// Reads one datagram of the kernel's answer to the request tagged `seq` for
// `port`. nullopt: nothing in it settles the request (messages of other
// requests, an acknowledgement); keep reading. A socket that is not listening
// on `port` counts as no listener.
std::optional<Outcome> read_listener_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                           std::uint16_t port);

// Asks the kernel, waiting at most `wait` for the answer (ETIMEDOUT after it).
Outcome find_listener(std::uint32_t addr, std::uint16_t port, std::chrono::milliseconds wait);

}  // namespace support::sock_diag
