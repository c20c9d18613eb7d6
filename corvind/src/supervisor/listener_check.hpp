// Whether a workspace's port is served by the workspace: the port is chosen by
// binding and closing 127.0.0.1:0, so until the workload binds it any local
// user may, and would then receive every request relayed to the workspace.
// Before a data stream is relayed, the server's end of the daemon's own
// connection is looked up by its exact four-tuple through the kernel's socket
// diagnostics: an accepted socket carries the owner of the listener that took
// it, so the answer is about the connection the data will take, not about
// whoever listens on the port by the time of the look-up. It must belong to
// the user the workload runs as (WorkspaceEntry::listener_uid).
//
// A completed connect does not mean the server's end exists: a listener whose
// queues are full answers with a SYN cookie and keeps no socket until the
// client sends a segment, and a half-open request names no owner. Neither is
// an answer: the check says "not yet", and the caller decides whether to look
// again or connect again (it never writes a byte to complete the handshake,
// nor trusts the listener's owner in place of the connection's).
//
// Called on a data-stream handler's thread right after its connect; one
// look-up is a few system calls on a non-blocking netlink socket (the kernel
// answers while it handles the request) and never sleeps.
#pragma once

#include <cstdint>
#include <optional>

#include "corvind/supervisor/workspace_table.hpp"

namespace corvind::supervisor {

enum class ListenerCheck {
  Owned,           // accepted (or queued) by a listener of the expected user
  HalfOpen,        // the server's end is still a half-open request: not yet
  NoServerEnd,     // only the listener answers (a SYN cookie's connection): not yet
  Refused,         // another user's, nobody qualifies, or the owner cannot be learnt; logged
};

// Checks the connection of `socket` (a TCP socket connected over IPv4) once.
// Refused logs a WARN naming the port (and the owner's uid when one was
// found); the "not yet" answers log nothing.
ListenerCheck check_listener_owner(const wsproto::Uuid& workspace, int socket,
                                   std::optional<std::uint32_t> expected_uid);

// Logs the WARN for a connection whose server's end never appeared: `last` is
// the last "not yet" answer the check gave.
void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port, ListenerCheck last);

}  // namespace corvind::supervisor
