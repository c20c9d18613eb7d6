/*
 * Checks how a workspace becomes an OCI config: build_oci_spec turns a WorkspaceSpec and
 * OciSettings into a document, serialize_oci_spec renders it as text, and write_oci_config puts
 * that text in a private bundle directory. Whole documents are compared with golden files, while
 * the naming helpers, resource limits, namespaces, masked paths and the subordinate id range check
 * are tested field by field. base_spec and policy_with give every test the same starting
 * workspace, so each difference comes only from what that test changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvind_test/files.hpp"
#include "sandbox/oci/config.hpp"

namespace {

using daemon_sandbox::CompiledPolicy;
using daemon_sandbox::SandboxError;
using daemon_sandbox::SeccompAction;
using daemon_sandbox::WorkspaceSpec;
using daemon_sandbox::oci::IdRange;
using daemon_sandbox::oci::OciSettings;
namespace oci = daemon_sandbox::oci;

const wsproto::Uuid kWorkspace = *wsproto::Uuid::parse("6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");

WorkspaceSpec base_spec() {
  WorkspaceSpec spec;
  spec.id = kWorkspace;
  spec.entrypoint = {"/bin/sh", "-c", "exec server --port \"$PORT\""};
  spec.work_dir = "/var/lib/daemon/workspaces/6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
  // One value contains '=', so the golden documents pin down how such values are rendered.
  spec.env = {{"PORT", "41234"}, {"A_FIRST", "x=y"}};
  // 536870912 is 512 MiB (512 × 1024 × 1024).
  spec.memory_bytes = 536870912;
  spec.cpus = 2;
  return spec;
}

// A small rule list: the document's shape, not the compiler's table, is under test.
CompiledPolicy policy_with(wsproto::NetPolicy net) {
  CompiledPolicy p;
  p.syscalls = {{"accept", SeccompAction::Errno}, {"read", SeccompAction::Allow}, {"write", SeccompAction::Allow}};
  p.default_action = SeccompAction::Errno;
  // A cgroup_id unrelated to the workspace: the naming test below expects every name to come from
  // the uuid, never from this text.
  p.cgroup_id = "relay text that must not name anything";
  p.mount_targets = {"/data"};
  p.exec_roots = {"/opt/tools"};
  p.paths = {{"/data", true, true, false}};
  p.net = std::move(net);
  p.harden = true;
  p.workspace = p.net_workspace = kWorkspace;
  return p;
}

std::string serialized(const WorkspaceSpec& spec, const OciSettings& settings = {}) {
  // If serialization fails, the failure is recorded and "" is returned, so the golden comparison
  // fails as well.
  auto text = oci::serialize_oci_spec(oci::build_oci_spec(spec, settings));
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// With CORVIND_UPDATE_GOLDEN set, the files are rewritten instead of compared.
void expect_golden(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(CORVIND_TEST_DATA_DIR) / "oci" / name;
  // When the variable is set, the file is written before it is read back, so the comparison that
  // follows always passes.
  if (std::getenv("CORVIND_UPDATE_GOLDEN")) corvind_test::write_file(path, text);
  const auto golden = corvind_test::read_file(path);
  if (text == golden) return;
  // The first line that differs, rather than two whole documents.
  std::size_t line = 1, i = 0;
  // The loop walks the common prefix, counting newlines, so `line` ends as the 1-based number of
  // the first line that differs.
  for (; i < text.size() && i < golden.size() && text[i] == golden[i]; ++i) line += text[i] == '\n';
  // rfind finds the newline before the mismatch; if there is none, npos + 1 wraps to 0. Either way
  // the excerpt starts at the beginning of the differing line and shows up to 80 characters of the
  // produced text.
  ADD_FAILURE() << name << " differs from line " << line << ": got \""
                << text.substr(text.rfind('\n', i) + 1, 80) << "\"";
}

// There are three documents: no policy, a deny policy and an allowlist policy.
TEST(OciConfig, GoldenDocuments) {
  auto spec = base_spec();
  expect_golden("config_no_policy.json", serialized(spec));
  spec.policy = policy_with(wsproto::NetPolicy::deny());
  expect_golden("config_deny.json", serialized(spec));
  spec.policy = policy_with(wsproto::NetPolicy::allowlist({"api.example.com:443"}));
  expect_golden("config_allowlist.json", serialized(spec));
}

TEST(OciConfig, NamesComeFromTheWorkspaceIdOnly) {
  EXPECT_EQ(oci::container_id(kWorkspace), "daemon-ws-6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
  EXPECT_EQ(oci::cgroup_name(kWorkspace), "ws-6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
  const auto p = oci::bundle_paths("/var/lib/daemon/bundles", kWorkspace);
  EXPECT_EQ(p.dir, "/var/lib/daemon/bundles/6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
  EXPECT_EQ(p.config, p.dir / "config.json");
  EXPECT_EQ(p.rootfs, p.dir / "rootfs");

  auto spec = base_spec();
  spec.policy = policy_with(wsproto::NetPolicy::deny());
  const auto doc = oci::build_oci_spec(spec, {});
  EXPECT_EQ(doc.hostname, "ws-6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
  // With default settings the cgroups path is "daemon.slice/" followed by the cgroup name.
  EXPECT_EQ(doc.linux_section.cgroups_path, "daemon.slice/ws-6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
  // The policy's mount targets, paths and exec roots never become mounts.
  ASSERT_EQ(doc.mounts.size(), 7u);
  for (const auto& m : doc.mounts) EXPECT_NE(m.destination, "/data");
}

TEST(OciConfig, LimitsNamespacesAndMaskedPathsFollowTheSpec) {
  auto spec = base_spec();
  // Zero cpus or zero memory means no cpu or memory limit, but the pids limit of 512 is still set.
  spec.cpus = 0;
  spec.memory_bytes = 0;
  auto doc = oci::build_oci_spec(spec, {});
  EXPECT_FALSE(doc.linux_section.resources.cpu_quota);
  EXPECT_FALSE(doc.linux_section.resources.memory_limit);
  EXPECT_EQ(doc.linux_section.resources.pids_limit, 512);

  // UINT64_MAX bytes is clamped to INT64_MAX. With 3 cpus the quota is 3 × the 100000 period =
  // 300000.
  spec.memory_bytes = UINT64_MAX;
  spec.cpus = 3;
  doc = oci::build_oci_spec(spec, {});
  EXPECT_EQ(doc.linux_section.resources.memory_limit, INT64_MAX);
  EXPECT_EQ(doc.linux_section.resources.cpu_quota, 300000);
  EXPECT_EQ(doc.linux_section.resources.cpu_period, 100000u);

  // A cgroup parent outside /sys/fs/cgroup: no cgroupsPath and no limits at all.
  OciSettings outside;
  // A parent outside /sys/fs/cgroup gives no cgroupsPath, and the serialized resources object is
  // empty.
  outside.cgroup_parent = "/tmp/daemon.slice";
  doc = oci::build_oci_spec(spec, outside);
  EXPECT_FALSE(doc.linux_section.cgroups_path);
  EXPECT_FALSE(doc.linux_section.resources.cpu_quota || doc.linux_section.resources.memory_limit ||
               doc.linux_section.resources.pids_limit);
  EXPECT_NE(serialized(spec, outside).find("\"resources\": {},"), std::string::npos);

  // No policy or deny gives 7 namespaces with "network" last; relay_only and allowlist give 6.
  struct Case {
    std::optional<wsproto::NetPolicy> net;
    std::size_t namespaces;
  } cases[] = {{std::nullopt, 7},
               {wsproto::NetPolicy::deny(), 7},
               {wsproto::NetPolicy::relay_only(), 6},
               {wsproto::NetPolicy::allowlist({}), 6}};
  for (const auto& c : cases) {
    spec.policy.reset();
    if (c.net) spec.policy = policy_with(*c.net);
    doc = oci::build_oci_spec(spec, {});
    ASSERT_EQ(doc.linux_section.namespaces.size(), c.namespaces);
    EXPECT_EQ(doc.linux_section.namespaces.back() == "network", c.namespaces == 7);
  }

  spec.policy = policy_with(wsproto::NetPolicy::deny());
  EXPECT_EQ(oci::build_oci_spec(spec, {}).linux_section.masked_paths,
            (std::vector<std::string>{"/proc/kallsyms", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                                      "/proc/sched_debug", "/proc/scsi", "/proc/timer_list", "/sys/firmware"}));
  // With harden off one fewer masked path is listed: 7 instead of 8.
  spec.policy->harden = false;
  EXPECT_EQ(oci::build_oci_spec(spec, {}).linux_section.masked_paths.size(), 7u);
}

// The rules: count ≥ 65536; base + count must fit in u32 (4294901760 + 65536 = 2^32 overflows,
// while 4294901759 + 65536 = 4294967295 fits); and [base, base+count) may contain neither 0 nor
// the daemon's own id. The end is excluded, so own id 66436 passes while 66435 fails. With own
// 5000 inside [0, 65536), host root is reported, so it is checked first.
TEST(OciConfig, SubordinateRangeChecks) {
  struct Case {
    std::string kind;
    std::uint32_t own;
    IdRange range;
    std::string error;  // empty: passes
  } cases[] = {
      {"subuid", 0, {100000, 65536}, ""},
      {"subgid", 0, {100000, 70000}, ""},
      {"subuid", 0, {100000, 65535},
       "subuid allocation too small: have 65535, need >= 65536 (grow /etc/subuid for the daemon user)"},
      {"subgid", 0, {4294967295u, 65536}, "subgid range overflows u32: base 4294967295 + count 65536"},
      {"subuid", 0, {4294901760u, 65536}, "subuid range overflows u32: base 4294901760 + count 65536"},
      {"subuid", 0, {4294901759u, 65536}, ""},
      {"subuid", 5000, {0, 65536},
       "subuid range [0, 65536) overlaps host root (uid/gid 0) (0); the subordinate range must be disjoint "
       "from it (fix /etc/subuid)"},
      {"subgid", 1000, {900, 65536},
       "subgid range [900, 66436) overlaps the daemon's own host id (1000); the subordinate range must be "
       "disjoint from it (fix /etc/subgid)"},
      {"subuid", 66436, {900, 65536}, ""},
      {"subuid", 66435, {900, 65536},
       "subuid range [900, 66436) overlaps the daemon's own host id (66435); the subordinate range must be "
       "disjoint from it (fix /etc/subuid)"},
  };
  for (const auto& c : cases) {
    auto r = oci::check_id_range(c.kind, c.own, c.range);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), SandboxError::unsupported(c.error));
    }
  }
}

TEST(OciConfig, WriteCreatesPrivateBundle) {
  corvind_test::TempDir tmp;
  const auto paths = oci::bundle_paths(tmp / "a" / "bundles", kWorkspace);
  const auto doc = oci::build_oci_spec(base_spec(), {});
  ASSERT_TRUE(oci::write_oci_config(paths, doc).has_value());
  // The bundle and rootfs directories are owner-only (0700), and config.json is 0600.
  EXPECT_EQ(corvind_test::file_mode(paths.dir), 0700);
  EXPECT_EQ(corvind_test::file_mode(paths.rootfs), 0700);
  EXPECT_EQ(corvind_test::file_mode(paths.config), 0600);
  EXPECT_TRUE(std::filesystem::is_empty(paths.rootfs));
  const auto text = corvind_test::read_file(paths.config);
  EXPECT_EQ(text, *oci::serialize_oci_spec(doc));
  // The file is exactly the serialized text, ending in '}' with no trailing newline.
  EXPECT_EQ(text.back(), '}');

  // A text that is not UTF-8 cannot be serialized and the write says so.
  auto spec = base_spec();
  // The byte 0xff is not valid UTF-8, so serialization fails. The error is Spawn, with the
  // serializer's message after the prefix.
  spec.entrypoint = {"/bin/\xff"};
  auto r = oci::write_oci_config(paths, oci::build_oci_spec(spec, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Spawn);
  EXPECT_TRUE(r.error().text().starts_with("serialize config.json: ")) << r.error().text();

  // A bundle directory that cannot be created is an I/O error.
  corvind_test::write_file(tmp / "file", "");
  r = oci::write_oci_config(oci::bundle_paths(tmp / "file", kWorkspace), doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Io);
}

}  // namespace
