// What the control loop does for the relay's `open_workspace` and
// `close_workspace` requests, and the teardown of every workspace still open
// when a relay session ends: the sandbox operations, the workspace table's
// entries, the audit records and the acknowledgement of each open.
//
// All of it runs on the control loop's task, one request at a time, so two
// operations on one workspace never overlap. The table is locked only for a
// look-up, insert or removal, never across a sandbox operation, an audit write
// or a write to the control stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvind/config/config.hpp"
#include "corvind/supervisor/audit.hpp"
#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/workspace_table.hpp"
#include "sandbox/sandbox.hpp"
#include "wsproto/control.hpp"

namespace corvind::supervisor {

// What the requests borrow; the control loop owns or borrows every one of them
// for as long as it runs.
struct WorkspaceRequestContext {
  const Config* config;
  daemon_sandbox::Sandbox* backend;
  audit::AuditLog* audit;
  ControlWriter* writer;
  WorkspaceTable* table;
};

// Brings the workspace up (or finds it open, or refuses it) and acknowledges
// the request in every case.
boost::asio::awaitable<void> open_workspace(WorkspaceRequestContext* ctx, wsproto::OpenWorkspace request);

// Stops and destroys the workspace if it is open; nothing is sent back.
boost::asio::awaitable<void> close_workspace(WorkspaceRequestContext* ctx, wsproto::Uuid workspace);

// Empties the table, stopping and destroying every workspace that was in it.
boost::asio::awaitable<void> teardown_workspaces(daemon_sandbox::Sandbox* backend, WorkspaceTable* table);

}  // namespace corvind::supervisor
