// The host-capability probe: which isolation the host can give a workspace.
// Run once per `run` by the supervisor and by `status`. Never fails; any thread
// (it reads a few small files and opens /dev/kvm).
#pragma once

#include <optional>
#include <string>

#include "support/host_probe.hpp"

namespace daemon_sandbox {

inline constexpr const char* kForceProcessBackendVar = "DAEMON_FORCE_PROCESS_BACKEND";

struct IsolationCaps {
  bool has_kvm = false;
  bool has_userns = false;
  // Always set by the probe; clear, it makes the factory build the process backend.
  bool allow_isolation = true;
  bool operator==(const IsolationCaps&) const = default;
};

// DAEMON_FORCE_PROCESS_BACKEND present (any value, even empty): no KVM, no user
// namespaces, without looking at the host. Otherwise what the host probes find
// of KVM and user namespaces.
IsolationCaps detect_isolation_caps();

// The same with its inputs given: whether the variable is present, and where the
// host probes look (tests point it at fixture files).
IsolationCaps detect_isolation_caps(bool force_process_backend, const support::HostProbePaths& paths);

}  // namespace daemon_sandbox
