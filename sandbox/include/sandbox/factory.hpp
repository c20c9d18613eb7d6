// The backend factory: builds the one sandbox backend a `run` uses, from the
// probe's capabilities, with each backend's fixed settings. Creates nothing on disk.
#pragma once

#include <memory>

#include "sandbox/probe.hpp"
#include "sandbox/sandbox.hpp"

namespace daemon_sandbox {

// In this order: isolation not allowed -> process; KVM -> microVM; user
// namespaces -> OCI; else process. Never fails.
std::unique_ptr<Sandbox> build_sandbox_backend(const IsolationCaps& caps);

}  // namespace daemon_sandbox
