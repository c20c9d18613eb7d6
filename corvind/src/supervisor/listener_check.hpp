// Whether a workspace's port is served by the workspace: the port is chosen by
// binding and closing 127.0.0.1:0, so until the workload binds it any local
// user may, and would then receive every request relayed to the workspace.
// Before a data stream is relayed, the server's end of the daemon's own
// connection is looked up by its exact four-tuple through the kernel's socket
// diagnostics: an accepted socket carries the owner of whoever took it, so the
// answer is about the connection the data will take, not about whoever listens
// on the port by the time of the look-up. It must belong to the user the
// workload runs as (WorkspaceEntry::listener_uid).
//
// Only an accepted end names its owner. What the kernel reports for an end
// that still waits in its listener's accept queue differs by version: recent
// kernels give the listener's owner, older ones (6.1, 6.12 and the like) give
// uid 0 and inode 0, because such a socket has no file yet. Root's uid there
// would pass for a root workload's, so an end is attributed only once its
// inode is not 0; before that it is "not yet" on every kernel, and it is looked
// at again on the same connection until its listener accepts it.
//
// A completed connect does not even mean the server's end exists: a listener
// whose queues are full answers with a SYN cookie and keeps no socket until the
// client sends a segment, and a half-open request names no owner. Neither is
// an answer either: the check says "not yet", and the caller decides whether to
// look again or connect again (it never writes a byte to complete the
// handshake, nor trusts the listener's owner in place of the connection's).
//
// Called on a data-stream handler's thread right after its connect; one
// look-up is a few system calls on a non-blocking netlink socket (the kernel
// answers while it handles the request) and never sleeps.
#pragma once

#include <cstdint>
#include <optional>

#include "corvind/supervisor/workspace_table.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

enum class ListenerCheck {
  Owned,        // accepted by a process of the expected user
  Queued,       // established, waiting in its listener's accept queue: not yet, look again
  HalfOpen,     // the server's end is still a half-open request: not yet
  NoServerEnd,  // only the listener answers (a SYN cookie's connection): not yet
  Foreign,      // accepted by another user; logged
  Refused,      // nobody qualifies, the end went before anyone accepted it, or the owner cannot be learnt; logged
};

// What the diagnostics row of the server's end says, and nothing else: its
// state, its inode (0 until accepted) and its uid against the expected one.
// Never Refused for a live, established end; never NoServerEnd.
ListenerCheck judge_server_end(const support::sock_diag::Connection& end, std::uint32_t expected_uid);

// Checks the connection of `socket` (a TCP socket connected over IPv4) once.
// Foreign and Refused log a WARN naming the port (and the owner's uid when one
// was found); the "not yet" answers log nothing.
ListenerCheck check_listener_owner(const wsproto::Uuid& workspace, int socket,
                                   std::optional<std::uint32_t> expected_uid);

// Logs the WARN for a connection whose server's end never settled within the
// bound: `last` is the last "not yet" answer the check gave.
void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port, ListenerCheck last);

}  // namespace corvind::supervisor
