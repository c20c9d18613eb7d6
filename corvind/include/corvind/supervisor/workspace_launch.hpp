// What a workspace is made from: the WorkspaceSpec the sandbox backend gets for
// an `open_workspace` request. Plain functions of the configuration, the
// backend's kind and the request (the image is resolved on disk); the control
// loop calls them for each open.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvind/config/config.hpp"
#include "sandbox/sandbox.hpp"
#include "wsproto/control.hpp"

namespace corvind::supervisor {

// The WorkspaceSpec for an open: policy (isolating backends only) and image, entrypoint,
// PORT, work directory and limits. The error is the reason text.
std::expected<daemon_sandbox::WorkspaceSpec, std::string> assemble_workspace_spec(
    const Config& config, daemon_sandbox::SandboxKind kind, const wsproto::OpenWorkspace& request,
    std::uint16_t port);

// The default entrypoint of every workspace.
std::vector<std::string> default_entrypoint();

}  // namespace corvind::supervisor
