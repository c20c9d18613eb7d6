// Workspace policy types: the isolation settings that may come with an
// open_workspace request (read-only and read-write paths, mounts, execution
// roots, cgroup identity, network policy).
//
// Pure data: a decoded policy is a plain value owned by the message that carried
// it. Reading happens inside the control-message reader (control.hpp); writing
// refuses paths that are not valid UTF-8. Nothing here is validated beyond the
// JSON shape: checking a policy for conflicts is the sandbox's business.
// Values may be used from any thread; nothing is shared.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wsproto/ids.hpp"
#include "wsproto/json_uuid.hpp"

namespace wsproto {

struct MountSpec {
  std::filesystem::path source;
  std::filesystem::path target;
  bool read_only = false;
  bool operator==(const MountSpec&) const = default;
};

struct NetPolicy {
  enum class Kind { Deny = 0, RelayOnly = 1, Allowlist = 2 };
  Kind kind = Kind::Deny;
  // Host-and-port texts; meaningful only for Allowlist.
  std::vector<std::string> endpoints;

  static NetPolicy deny() { return {Kind::Deny, {}}; }
  static NetPolicy relay_only() { return {Kind::RelayOnly, {}}; }
  static NetPolicy allowlist(std::vector<std::string> endpoints) {
    return {Kind::Allowlist, std::move(endpoints)};
  }
  bool operator==(const NetPolicy&) const = default;
};

struct WorkspacePolicy {
  Uuid workspace;
  std::vector<std::filesystem::path> ro_paths;
  std::vector<std::filesystem::path> rw_paths;
  std::vector<MountSpec> mounts;
  std::vector<std::filesystem::path> exec_roots;
  std::string cgroup_id;
  NetPolicy net;
  bool operator==(const WorkspacePolicy&) const = default;
};

// The one failure of writing a policy.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

}  // namespace wsproto
