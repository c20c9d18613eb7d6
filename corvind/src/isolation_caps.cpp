/*
 * Reports whether the host offers KVM and user namespaces, or neither when
 * DAEMON_FORCE_PROCESS_BACKEND is set to any value.
 */
#include "isolation_caps.hpp"

#include <cstdlib>

#include "enroll/host_facts.hpp"
#include "support/version.hpp"

namespace corvind::commands {

IsolationCaps detect_caps() {
  if (std::getenv("DAEMON_FORCE_PROCESS_BACKEND") != nullptr) return {};
  const auto facts = enroll::collect_host_facts(support::IsolationMode::Userspace, support::kVersion);
  return {facts.has_kvm, facts.has_userns};
}

}  // namespace corvind::commands
