// Who owns a TCP socket on this host, through the kernel's socket-diagnostics
// netlink interface (NETLINK_SOCK_DIAG, inet_diag): the listeners that a
// connection to 127.0.0.1 on a port can reach, and the one socket of an exact
// four-tuple (the far end of a connection). A row names the socket's owner (a
// uid as this process's user namespace sees it) and its inode.
//
// The encoding and the reply readers are plain functions over bytes, so tests
// drive them with scripted datagrams; `find_listeners` and `find_connection`
// do the socket I/O. The kernel answers while it handles the send, so the
// whole round trip is a few system calls; the wait for the answer is bounded
// all the same. Everything here is safe on any thread and holds no state
// between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace support::sock_diag {

// A listening socket. Its uid is that of whoever created it, on every kernel,
// and a listener always has an inode.
struct Listener {
  std::uint32_t uid = 0;    // the socket's owner
  std::uint64_t inode = 0;  // the socket's inode, as /proc/<pid>/fd and `ss -e` show it
  bool operator==(const Listener&) const = default;
};

// Receives each listener a look-up finds, as its rows arrive: a look keeps
// what its decision needs, so its memory does not grow with the number of
// listeners a server opens on its port (a reuse-port group of one per worker).
using ListenerVisitor = std::function<void(const Listener&)>;

// The end of a look-up: complete, or a failure of the interface itself (the
// kernel's errno, EBADMSG for a reply that cannot be read).
using ListenersOutcome = std::expected<void, std::error_code>;

// The request datagram: a dump of the TCP listeners of `family` (AF_INET or
// AF_INET6) on `port`, tagged with `seq`. The kernel skips listeners on other
// ports itself.
std::vector<std::uint8_t> encode_listeners_request(std::uint32_t seq, std::uint8_t family, std::uint16_t port);

// Reads one datagram of the dump tagged `seq`, giving `visit` every listener
// on `port` that can take a connection to 127.0.0.1: one bound to 127.0.0.1
// or 0.0.0.0 (also as an IPv6 socket's v4-mapped address), or an IPv6
// wildcard that is not v6-only, and not bound to a device other than
// loopback. nullopt: the dump goes on in the next datagram; an empty error
// code: it is complete.
std::optional<std::error_code> read_listeners_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                                    std::uint16_t port, const ListenerVisitor& visit);

// Gives `visit` every listener that can take a connection to
// 127.0.0.1:`port`, IPv4 and IPv6 sockets alike, however many, reading the
// dump a datagram at a time and waiting at most `wait` for the answers
// (ETIMEDOUT). After a failure, what was visited is not the whole set.
ListenersOutcome find_listeners(std::uint16_t port, std::chrono::milliseconds wait, const ListenerVisitor& visit);

// One end of a TCP connection over IPv4: address in host byte order, port.
struct Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A connected socket that a look-up found. An accepted socket's uid is that of
// the process that called accept() (its file is made then, with the caller's
// fsuid), not its listener's owner: a server whose workers drop privileges
// shows the workers' user.
//
// Before it is accepted, which uid a row carries depends on the kernel: recent
// ones report the listener's, older ones (6.1, 6.12: the owner of the socket's
// file) 0, as it has none yet. The uid of a row whose inode is 0 (a connection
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

// Reads one datagram of the answer to the request tagged `seq`. nullopt:
// nothing in it settles the request (messages of other requests, an
// acknowledgement); keep reading. Only a socket with exactly the asked four-tuple that is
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
