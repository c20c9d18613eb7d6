/*
 * Checks compare_paths and CompiledPolicy::compile. The path comparison works component by
 * component, and compile turns a WorkspacePolicy into a sorted seccomp table plus merged per-path
 * access rules. The policy helper supplies a fixed workspace id and cgroup id. Each test changes
 * only the fields it exercises and compares the compiled result, or its error message, exactly.
 */
#include "sandbox/policy.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace daemon_sandbox;
using wsproto::MountSpec;
using wsproto::NetPolicy;
using wsproto::WorkspacePolicy;

// Repeated separators, "." components and trailing separators do not change the order. A leading
// "./", ".." and the difference between absolute and relative paths do. Each pair is also checked
// reversed to confirm the sign flips.
TEST(PathCompareTest, ByComponents) {
  struct Case {
    std::string a, b;
    int order;  // sign of compare_paths(a, b)
  } cases[] = {
      {"/a/b", "/a/b/", 0},   {"/a//b", "/a/b", 0},  {"/a/./b", "/a/b", 0},   {"a/.", "a", 0},
      {"//a", "/a", 0},       {"/", "/.", 0},        {"./a", ".//a/", 0},
      // A name ends at its separator: "/a/b" sorts before "/a-b", unlike their texts.
      {"/a/b", "/a-b", -1},   {"./a", "a", -1},      {"/a/../b", "/b", -1},   {"/a", "a", -1},
      {"/a/..", "/a/b", -1},  {"/a", "/a/b", -1},    {"/b", "/a/z", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_paths(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_paths(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

WorkspacePolicy policy(NetPolicy net = NetPolicy::deny()) {
  WorkspacePolicy p;
  p.workspace = *wsproto::Uuid::parse("0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");
  p.cgroup_id = "ws-0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10";
  p.net = std::move(net);
  return p;
}

// For each network kind, the syscall table has the same size and ends, sorted by name with no
// duplicates. Only Deny turns the socket-related calls into Errno rules; any syscall missing from
// the table falls to the Errno default.
TEST(PolicyCompileTest, SeccompRulesFollowTheNetworkPolicy) {
  for (const auto& net : {NetPolicy::deny(), NetPolicy::relay_only(), NetPolicy::allowlist({"a.example:443"})}) {
    auto c = CompiledPolicy::compile(policy(net));
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->syscalls.size(), 298u);
    EXPECT_EQ(c->syscalls.front().name, "_llseek");
    EXPECT_EQ(c->syscalls.back().name, "writev");
    EXPECT_TRUE(std::ranges::is_sorted(c->syscalls, {}, &SyscallRule::name));
    EXPECT_EQ(std::ranges::adjacent_find(c->syscalls, {}, &SyscallRule::name), c->syscalls.end());
    std::vector<std::string> refused;
    for (const auto& r : c->syscalls)
      if (r.action == SeccompAction::Errno) refused.push_back(r.name);
    if (net.kind == NetPolicy::Kind::Deny) {
      EXPECT_EQ(refused, (std::vector<std::string>{"accept", "accept4", "bind", "connect", "getpeername",
                                                   "getsockname", "getsockopt", "listen", "recvfrom", "recvmsg",
                                                   "sendmsg", "sendto", "setsockopt", "socket", "socketpair"}));
    } else {
      EXPECT_TRUE(refused.empty());
    }
    EXPECT_EQ(c->default_action, SeccompAction::Errno);
    EXPECT_TRUE(c->harden);
    EXPECT_EQ(c->net, net);
  }
}

// Empty path lists give empty outputs, and the cgroup id is passed through byte for byte, with its
// whitespace kept, as long as it is not blank.
TEST(PolicyCompileTest, EmptyPolicyCarriesItsIdentifiers) {
  auto p = policy();
  p.cgroup_id = " ws-1\t";
  auto c = CompiledPolicy::compile(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->paths.empty());
  EXPECT_TRUE(c->mount_targets.empty());
  EXPECT_TRUE(c->exec_roots.empty());
  EXPECT_EQ(c->cgroup_id, " ws-1\t");  // not trimmed
  EXPECT_EQ(c->workspace, p.workspace);
  EXPECT_EQ(c->net_workspace, p.workspace);
}

// Judging by the expected rows, each rule holds read, write and exec flags for one path, and
// spellings that compare equal merge into one rule. A writable mount onto the read-only "/etc"
// gives it read-write access and is not a conflict. The two read-only mounts onto "/mnt" merge,
// and "/usr/bin/." joins "/usr/bin".
TEST(PolicyCompileTest, AccessRulesAreTheUnionPerPath) {
  auto p = policy();
  p.ro_paths = {"/srv/data", "/a-b", "/etc"};
  p.rw_paths = {"/work", "/a/b/"};
  p.exec_roots = {"/work/", "/usr/bin", "/usr/bin/."};
  p.mounts = {MountSpec{"/host/cache", "/etc/", false}, MountSpec{"/host/ro", "/mnt", true},
              MountSpec{"/host/ro2", "/mnt", true}};
  auto c = CompiledPolicy::compile(p);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<PathRule> expected = {
      {"/a/b/", true, true, false},  {"/a-b", true, false, false},     {"/etc", true, true, false},
      {"/mnt", true, false, false},  {"/srv/data", true, false, false}, {"/usr/bin", false, false, true},
      {"/work", true, true, true},
  };
  EXPECT_EQ(c->paths, expected);
  EXPECT_EQ(std::vector<fs::path>(c->mount_targets.begin(), c->mount_targets.end()),
            (std::vector<fs::path>{"/etc/", "/mnt"}));
  EXPECT_EQ(std::vector<fs::path>(c->exec_roots.begin(), c->exec_roots.end()),
            (std::vector<fs::path>{"/usr/bin", "/work/"}));
}

// A cgroup id made only of whitespace, including U+3000, counts as empty. A conflict names the
// read-write spelling of the path.
TEST(PolicyCompileTest, Refusals) {
  struct Case {
    std::string name;
    WorkspacePolicy policy;
    std::string message;
  } cases[] = {
      {"blank cgroup id", [] { auto p = policy(); p.cgroup_id = " \t\u3000"; return p; }(),
       "invalid policy: empty cgroup_id"},
      {"empty cgroup id", [] { auto p = policy(); p.cgroup_id = ""; return p; }(),
       "invalid policy: empty cgroup_id"},
      {"same directory with a trailing separator",
       [] { auto p = policy(); p.ro_paths = {"/data"}; p.rw_paths = {"/x", "/data/"}; return p; }(),
       "policy conflict: path is both read-only and read-write: /data/"},
      {"same directory through \".\"",
       [] { auto p = policy(); p.ro_paths = {"/srv/./data"}; p.rw_paths = {"/srv//data"}; return p; }(),
       "policy conflict: path is both read-only and read-write: /srv//data"},
  };
  for (const auto& c : cases) {
    auto r = CompiledPolicy::compile(c.policy);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // ".." is a component of its own: no conflict.
  auto p = policy();
  p.ro_paths = {"/srv/data"};
  // ".." is not resolved, so "/srv/x/../data" is a different path from "/srv/data".
  p.rw_paths = {"/srv/x/../data"};
  EXPECT_TRUE(CompiledPolicy::compile(p).has_value());
}

}  // namespace
