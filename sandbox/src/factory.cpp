#include "sandbox/factory.hpp"

#include "sandbox/microvm.hpp"
#include "sandbox/oci/backend.hpp"
#include "sandbox/process.hpp"

namespace daemon_sandbox {

// Each backend's default construction is its fixed settings: directories under
// /var/lib/daemon (not the configured data directory), crun, ids 0/0 with
// subordinate ranges 100000+65536, cloud-hypervisor with vsock ids 10000-50000.
std::unique_ptr<Sandbox> build_sandbox_backend(const IsolationCaps& caps) {
  if (!caps.allow_isolation) return std::make_unique<ProcessBackend>();
  if (caps.has_kvm) return std::make_unique<MicroVmBackend>();
  if (caps.has_userns) return std::make_unique<OciBackend>();
  return std::make_unique<ProcessBackend>();
}

}  // namespace daemon_sandbox
