// Whether a workspace's port is served by the workspace: the port is chosen by
// binding and closing 127.0.0.1:0, so until the workload binds it any local
// user may, and would then receive every request relayed to the workspace.
//
// The connection is decided by the listener that holds it. The listeners that
// can take 127.0.0.1:port are looked up through the kernel's socket
// diagnostics before the connect and again once the server's end of the
// connection has been found. A connection waiting in a listener (half-open or
// queued) can only ever be accepted from that listener (the kernel resets it
// if the listener closes), and while a listener of the workload's user holds
// the port no other user can bind an address it covers (a reuse-port group
// shares one owner). So when every such listener in both looks belongs to the
// workload's user and one of them is the same socket (inode) in both, the
// connection is the workspace's, whoever has accepted it since: a server whose
// workers drop privileges accepts under another uid than the one listening.
// An accepted end whose own uid is the workload's is the workspace's as well.
// A listener of another user in either look is refused at once.
//
// What a row says of a connection still in the accept queue differs by kernel
// (recent ones give the listener's uid, 6.1 and 6.12 give 0): it is never read.
// A listener row has its creator's uid and an inode on every kernel.
//
// Called on a data-stream handler's thread around its connect; one look-up is
// a few system calls on a non-blocking netlink socket (the kernel answers
// while it handles the request) and never sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvind/supervisor/workspace_table.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

enum class Verdict {
  Workspace,    // relay it
  Foreign,      // a listener of another user takes the port: refuse
  NoServerEnd,  // only a SYN cookie answered, the end is not there yet: look again, then connect again
  NotProven,    // no listener in a look, or none the same in both: connect again
};

struct Judgement {
  Verdict verdict = Verdict::NotProven;
  std::uint32_t uid = 0;    // Foreign: the listener's owner
  std::uint64_t inode = 0;  // Foreign: the listener's inode
  bool operator==(const Judgement&) const = default;
};

// The first listener in `listeners` that is not `expected_uid`'s.
std::optional<support::sock_diag::Listener> foreign_listener(std::span<const support::sock_diag::Listener> listeners,
                                                             std::uint32_t expected_uid);

// Decides the connection from the listeners before its connect, those after
// its server's end was looked up, and that end (nullopt: not found).
Judgement judge_connection(std::span<const support::sock_diag::Listener> before,
                           std::span<const support::sock_diag::Listener> after,
                           const std::optional<support::sock_diag::Connection>& end, std::uint32_t expected_uid);

// The listeners of the workspace's port before a connect, or nullopt when the
// connect must not be made: a listener of another user holds the port, the
// listeners cannot be learnt, or no owner is known for the workspace (each
// logged as a WARN naming the port).
std::optional<std::vector<support::sock_diag::Listener>> listeners_before_connect(
    const wsproto::Uuid& workspace, std::uint16_t port, std::optional<std::uint32_t> expected_uid);

enum class ListenerCheck {
  Workspace,    // relay it
  NoServerEnd,  // not yet: look again
  NotProven,    // not yet: connect again
  Refused,      // logged
};

// Checks the connection of `socket` (a TCP socket connected over IPv4 to the
// workspace's port) once, against `before`. Refused logs a WARN naming the
// port (and the listener's uid when it is another user's).
ListenerCheck check_connection(const wsproto::Uuid& workspace, int socket, std::uint32_t expected_uid,
                               std::span<const support::sock_diag::Listener> before);

// Logs the WARN for a connection that could not be proven the workspace's
// within the bound.
void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port);

}  // namespace corvind::supervisor
