/*
 * A mutex-guarded map from workspace id to WorkspaceEntry. Every method holds the lock for its
 * whole body and hands back copies or moved-out values, never references, so no caller keeps
 * anything that points into the map once the lock is released.
 */
#include "corvind/supervisor/workspace_table.hpp"

#include <iterator>

namespace corvind::supervisor {

std::optional<std::uint16_t> WorkspaceTable::port_of(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(workspace);
  if (it == entries_.end()) return std::nullopt;
  return it->second.port;
}

// Returns a copy of the entry, so a later insert or remove cannot change what the caller holds.
std::optional<WorkspaceEntry> WorkspaceTable::find(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(workspace);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool WorkspaceTable::contains(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  return entries_.contains(workspace);
}

std::size_t WorkspaceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// An entry already stored under this id is overwritten rather than kept.
void WorkspaceTable::insert(const wsproto::Uuid& workspace, WorkspaceEntry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(workspace, std::move(entry));
}

// extract unlinks the node under the lock, so the entry is moved out and never copied.
std::optional<WorkspaceEntry> WorkspaceTable::remove(const wsproto::Uuid& workspace) {
  std::lock_guard lock(mu_);
  auto node = entries_.extract(workspace);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Moves every pair out and then clears the map under one lock, so nothing inserted between the
// copy and the clear can be lost.
std::vector<std::pair<wsproto::Uuid, WorkspaceEntry>> WorkspaceTable::drain() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<wsproto::Uuid, WorkspaceEntry>> out(std::make_move_iterator(entries_.begin()),
                                                            std::make_move_iterator(entries_.end()));
  entries_.clear();
  return out;
}

}  // namespace corvind::supervisor
