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
// Called on a data-stream handler's thread right after its connect; the
// look-up is a few system calls on a non-blocking netlink socket with a short
// bounded wait.
#pragma once

#include <cstdint>
#include <optional>

#include "corvind/supervisor/workspace_table.hpp"

namespace corvind::supervisor {

// True when the connection of `socket` (a TCP socket connected over IPv4) was
// accepted by a listener of `expected_uid`, the user `workspace`'s workload runs
// as (nullopt: nobody qualifies). Otherwise logs a WARN naming the port (and
// the owner's uid when one was found) and returns false. A connection whose
// owner cannot be learnt counts as foreign.
bool workspace_owns_listener(const wsproto::Uuid& workspace, int socket, std::optional<std::uint32_t> expected_uid);

}  // namespace corvind::supervisor
