// Who owns a TCP socket on this host: the kernel's socket-diagnostics netlink
// interface (NETLINK_SOCK_DIAG, inet_diag) asked for the one socket that a
// connection to an exact IPv4 address and port reaches (a listener), or for
// the one socket of an exact four-tuple (the far end of a connection).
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

// One end of a TCP connection over IPv4: address in host byte order, port.
struct Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A connected socket that a look-up found. An accepted socket names who took
// it, and the accepting process cannot change that, so the owner of the server's
// end of our own connection is the owner of whatever took that connection, even
// when the listener has gone since and another has taken the port.
//
// Which uid a row carries depends on the kernel: recent ones report the
// socket's own (a connection's server end inherits its listener's), older ones
// (before sock_i_uid() read it) the owner of the socket's file, and 0 for a
// socket that has none yet. The uid of a row whose inode is 0 (a connection
// still in its listener's accept queue) therefore says nothing.
struct Connection {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0 until the server has accepted it
  std::uint8_t state = 0;   // TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...
  bool operator==(const Connection&) const = default;
};

// A connection found, none (nullopt), or a failure of the interface.
using ConnectionOutcome = std::expected<std::optional<Connection>, std::error_code>;

// The request datagram: an exact look-up of the TCP socket whose own end is
// `local` and whose peer is `remote`, tagged with `seq`.
std::vector<std::uint8_t> encode_connection_request(std::uint32_t seq, Endpoint local, Endpoint remote);

// Reads one datagram of the answer to the request tagged `seq`, as for
// read_listener_reply. Only a socket with exactly the asked four-tuple that is
// not a listener counts: the kernel's exact look-up falls back to the listener
// on the port when no connected socket matches, and that is not the answer.
// An IPv6 socket that carries the connection over v4-mapped addresses counts.
std::optional<ConnectionOutcome> read_connection_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                                       Endpoint local, Endpoint remote);

// Asks the kernel once for the socket of the connection `local` -> `remote`
// (the server's end of a connection we made: local = the server's address,
// remote = our socket's own address), waiting at most `wait` for the answer
// (ETIMEDOUT after it). The server's end may not be settled yet although our
// connect has completed: while it waits in the accept queue (inode 0), is a
// half-open request (TCP_SYN_RECV, whose reply names no owner) or, when the
// listener answered with a SYN cookie, is not there at all (nullopt). Whether
// and when to ask again is the caller's.
ConnectionOutcome find_connection(Endpoint local, Endpoint remote, std::chrono::milliseconds wait);

}  // namespace support::sock_diag
