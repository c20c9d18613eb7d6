// Workspace policy compilation: a relay's WorkspacePolicy becomes the
// CompiledPolicy that the isolating backends (OCI, microVM) enforce: one access
// rule per distinct path, the seccomp rule list with its default action, the
// network policy and the identifiers carried along.
//
// Pure computation on plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wsproto/json_uuid.hpp"
#include "wsproto/policy.hpp"

namespace daemon_sandbox {

// Paths compared component by component: repeated separators, a trailing
// separator and "." components (except a leading one) make no difference; ".."
// components and a leading "/" do. Order: component-wise, the root first, then
// ".", then "..", then names in byte order.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_paths(a, b) < 0;
  }
};
using PathSet = std::set<std::filesystem::path, PathLess>;

enum class SeccompAction : std::uint8_t { Allow = 0, Errno = 1, KillProcess = 2, Log = 3 };
// "SCMP_ACT_ALLOW", "SCMP_ACT_ERRNO", "SCMP_ACT_KILL_PROCESS", "SCMP_ACT_LOG".
std::string_view oci_name(SeccompAction action);

struct PathRule {
  std::filesystem::path path;
  bool read = false;
  bool write = false;
  bool exec = false;
  bool operator==(const PathRule&) const = default;
};

struct SyscallRule {
  std::string name;
  SeccompAction action = SeccompAction::Allow;
  bool operator==(const SyscallRule&) const = default;
};

// The system calls every workspace may make, and the socket calls whose action
// follows the network policy. Disjoint; each in byte order.
extern const std::array<std::string_view, 283> kSyscallAllowlist;
extern const std::array<std::string_view, 15> kSocketSyscalls;

class PolicyError {
 public:
  enum class Kind : std::uint8_t { Conflict = 0, Invalid = 1 };
  static PolicyError conflict(std::string text) { return PolicyError(Kind::Conflict, std::move(text)); }
  static PolicyError invalid(std::string text) { return PolicyError(Kind::Invalid, std::move(text)); }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "policy conflict: {}", "invalid policy: {}".
  std::string message() const;
  bool operator==(const PolicyError&) const = default;

 private:
  PolicyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct CompiledPolicy {
  std::vector<PathRule> paths;       // ascending path order
  std::vector<SyscallRule> syscalls; // by name in byte order; always 298
  SeccompAction default_action = SeccompAction::Errno;
  std::string cgroup_id;
  PathSet mount_targets;
  PathSet exec_roots;
  wsproto::NetPolicy net;
  wsproto::Uuid net_workspace;
  bool harden = true;
  wsproto::Uuid workspace;

  static std::expected<CompiledPolicy, PolicyError> compile(const wsproto::WorkspacePolicy& policy);

  bool operator==(const CompiledPolicy&) const = default;
};

}  // namespace daemon_sandbox
