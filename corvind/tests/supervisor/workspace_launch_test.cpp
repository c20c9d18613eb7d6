/*
 * Checks assemble_workspace_spec, which turns the daemon Config, a sandbox kind, an OpenWorkspace
 * request and a port into a launch spec or an error string. The process backend drops any policy,
 * even one that cannot compile. It then fills in the default "scratch" image and entrypoint, the
 * PORT variable, a per-workspace directory and the configured limits. The OCI backend compiles the
 * policy before it looks at the image, and the failure cases are matched by the leading text of
 * their errors.
 */
#include "corvind/supervisor/workspace_launch.hpp"

#include <gtest/gtest.h>

namespace corvind::supervisor {
namespace {

using daemon_sandbox::SandboxKind;

const wsproto::Uuid kW = *wsproto::Uuid::parse("0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");

// Values the spec must carry through: work_dir becomes data_dir + "/workspaces/" + the id, and
// cpus and memory_bytes are copied as 2 and 4096.
Config config() {
  Config c;
  c.data_dir = "/var/lib/daemon";
  c.per_ws_cpus = 2;
  c.per_ws_mem_bytes = 4096;
  return c;
}

// A policy that cannot compile: "/x" is both read-only and read-write, and the cgroup id is only
// spaces.
wsproto::WorkspacePolicy conflicting_policy() {
  wsproto::WorkspacePolicy p;
  p.ro_paths = {"/x"};
  p.rw_paths = {"/x"};
  p.cgroup_id = "  ";
  return p;
}

TEST(WorkspaceSpec, ProcessBackendIgnoresPolicyAndSetsTheRest) {
  wsproto::OpenWorkspace req{.workspace = kW, .image = std::nullopt, .policy = conflicting_policy()};
  auto spec = assemble_workspace_spec(config(), SandboxKind::Process, req, 40123);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_FALSE(spec->policy.has_value());
  EXPECT_EQ(spec->image, "scratch");
  EXPECT_EQ(spec->entrypoint, default_entrypoint());
  ASSERT_EQ(spec->entrypoint.size(), 3u);
  EXPECT_EQ(spec->entrypoint[2],
            "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400");
  EXPECT_EQ(spec->env, (daemon_sandbox::EnvMap{{"PORT", "40123"}}));
  EXPECT_EQ(spec->work_dir, "/var/lib/daemon/workspaces/0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");
  EXPECT_EQ(spec->cpus, 2u);
  EXPECT_EQ(spec->memory_bytes, 4096u);
  EXPECT_EQ(spec->id, kW);
}

TEST(WorkspaceSpec, IsolatingBackendCompilesPolicyFirst) {
  // No policy: an empty one with net deny, the cgroup id derived from the id.
  wsproto::OpenWorkspace bare{.workspace = kW};
  auto spec = assemble_workspace_spec(config(), SandboxKind::Oci, bare, 1);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  ASSERT_TRUE(spec->policy.has_value());
  EXPECT_EQ(spec->policy->cgroup_id, "ws-0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");

  struct Case {
    const char* name;
    SandboxKind kind;
    std::optional<std::string> image;
    std::optional<wsproto::WorkspacePolicy> policy;
    std::string want_prefix;
  };
  // The first case fails on the policy although ":latest" alone is a bad reference. The second
  // shows the process backend still parses the image ref. The third shows that a valid ref absent
  // from the local store reaches the registry pull step.
  const Case cases[] = {
      {"policy error wins over image error", SandboxKind::Oci, ":latest", conflicting_policy(),
       "compile workspace policy: policy conflict: path is both read-only and read-write: /x"},
      {"bad reference", SandboxKind::Process, ":latest", std::nullopt,
       "invalid workspace image ref: invalid image reference: empty repository"},
      {"image not in the store", SandboxKind::Oci, "alpine:3", std::nullopt,
       "resolve workspace image: operation not supported on this platform/backend: registry pull for "},
  };
  for (const auto& c : cases) {
    wsproto::OpenWorkspace req{.workspace = kW, .image = c.image, .policy = c.policy};
    auto r = assemble_workspace_spec(config(), c.kind, req, 1);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace corvind::supervisor
