/*
 * Reports the isolation the host offers. Setting the force variable, to any value including an
 * empty one, skips probing and reports neither KVM nor user namespaces, while isolation stays
 * allowed.
 */
#include "sandbox/probe.hpp"

#include <cstdlib>

namespace daemon_sandbox {

IsolationCaps detect_isolation_caps() {
  return detect_isolation_caps(std::getenv(kForceProcessBackendVar) != nullptr, support::HostProbePaths{});
}

IsolationCaps detect_isolation_caps(bool force_process_backend, const support::HostProbePaths& paths) {
  if (force_process_backend) return IsolationCaps{.has_kvm = false, .has_userns = false, .allow_isolation = true};
  return IsolationCaps{
      .has_kvm = support::kvm_usable(paths), .has_userns = support::userns_usable(paths), .allow_isolation = true};
}

}  // namespace daemon_sandbox
