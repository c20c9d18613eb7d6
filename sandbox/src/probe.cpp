#include "sandbox/probe.hpp"

#include <cstdlib>

#include "support/isolation_mode.hpp"
#include "support/version.hpp"

namespace daemon_sandbox {

IsolationCaps detect_isolation_caps() {
  return detect_isolation_caps(std::getenv(kForceProcessBackendVar) != nullptr, enroll::HostProbePaths{});
}

IsolationCaps detect_isolation_caps(bool force_process_backend, const enroll::HostProbePaths& paths) {
  if (force_process_backend) return IsolationCaps{.has_kvm = false, .has_userns = false, .allow_isolation = true};
  // The mode and version are only carried into the facts; the probe keeps two flags.
  auto facts = enroll::collect_host_facts(support::IsolationMode::Userspace, support::kVersion, paths);
  return IsolationCaps{.has_kvm = facts.has_kvm, .has_userns = facts.has_userns, .allow_isolation = true};
}

}  // namespace daemon_sandbox
