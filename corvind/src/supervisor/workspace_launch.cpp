/*
 * Turns a relay's open-workspace request into a sandbox WorkspaceSpec: a compiled isolation policy
 * for every backend other than Process, an image that is either scratch or resolved under the data
 * directory, a shell entrypoint serving on the allocated port, and per-workspace directory and
 * resource limits. Any policy, image-reference or resolution failure is returned as a message.
 */
#include "corvind/supervisor/workspace_launch.hpp"

#include <string_view>

#include "sandbox/image.hpp"
#include "sandbox/policy.hpp"

namespace corvind::supervisor {

namespace {

constexpr std::string_view kScratchImage = "scratch";
// Serves HTTP on loopback at `$PORT`, defaulting to 8080; if that fails, it falls back to a long
// sleep so the workload keeps running.
constexpr std::string_view kEntrypointScript =
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400";
static_assert(kEntrypointScript.size() == 92);

}  // namespace

std::vector<std::string> default_entrypoint() {
  return {"/bin/sh", "-c", std::string(kEntrypointScript)};
}

std::expected<daemon_sandbox::WorkspaceSpec, std::string> assemble_workspace_spec(
    const Config& config, daemon_sandbox::SandboxKind kind, const wsproto::OpenWorkspace& request,
    std::uint16_t port) {
  namespace sb = daemon_sandbox;
  daemon_sandbox::WorkspaceSpec spec;
  const wsproto::Uuid& w = request.workspace;
  // Process backends get no compiled policy at all.
  if (kind != sb::SandboxKind::Process) {
    wsproto::WorkspacePolicy policy = request.policy.value_or(wsproto::WorkspacePolicy{});
    // A request with no policy gets default settings but denied networking; an explicit policy
    // keeps its own network setting.
    if (!request.policy) policy.net = wsproto::NetPolicy::deny();
    // Workspace and cgroup fields are always overwritten from the request's id, whatever the
    // request's policy held.
    policy.workspace = w;
    policy.cgroup_id = "ws-" + w.to_string();
    auto compiled = sb::CompiledPolicy::compile(policy);
    if (!compiled) return std::unexpected("compile workspace policy: " + compiled.error().message());
    spec.policy = std::move(*compiled);
  }
  // Without an image the spec names the scratch image and does no resolution.
  if (!request.image) {
    spec.image = std::string(kScratchImage);
  } else {
    auto ref = sb::image::parse_reference(*request.image);
    if (!ref) return std::unexpected("invalid workspace image ref: " + ref.error().message());
    auto resolved = sb::image::resolve_image(*ref, config.data_dir / "images", kind);
    if (!resolved) return std::unexpected("resolve workspace image: " + resolved.error().message());
    spec.image = std::move(*resolved);
  }
  spec.entrypoint = default_entrypoint();
  // PORT carries the allocated port, so the entrypoint's 8080 default applies only when it is
  // unset.
  spec.env = {{"PORT", std::to_string(port)}};
  spec.work_dir = config.data_dir / "workspaces" / w.to_string();
  spec.cpus = config.per_ws_cpus;
  spec.memory_bytes = config.per_ws_mem_bytes;
  spec.id = w;
  return spec;
}

}  // namespace corvind::supervisor
