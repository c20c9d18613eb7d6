/*
 * Keeps a bounded, oldest-first list of draining connections under a mutex. Entries whose
 * transport has closed are dropped on each add and count. Entries pushed past most_ are moved out
 * and cut after the lock is released.
 */
#include "corvind/supervisor/drains.hpp"
#include "log_target.hpp"

#include <vector>

#include "support/log.hpp"

namespace corvind::supervisor {

void Drains::forget_closed_locked() {
  std::erase_if(drains_, [](const DrainingConnection& c) { return c.transport_closed(); });
}

void Drains::add(DrainingConnection connection) {
  std::vector<DrainingConnection> cut;
  {
    std::lock_guard lock(mu_);
    forget_closed_locked();
    drains_.push_back(std::move(connection));
    // With most_ = 2 and three live drains after the push, the front entry moves into cut.
    while (drains_.size() > most_) {
      cut.push_back(std::move(drains_.front()));
      drains_.pop_front();
    }
  }
  // Logging and cutting happen outside the lock, so a slow cut never blocks other adds or counts.
  for (auto& c : cut) {
    const std::uint64_t undelivered = c.undelivered();
    support::log::warn(kTarget, "too many connections draining; cutting the oldest",
                       {{"undelivered_bytes", undelivered}});
    c.cut();
  }
}

std::size_t Drains::draining() {
  std::lock_guard lock(mu_);
  forget_closed_locked();
  return drains_.size();
}

}  // namespace corvind::supervisor
