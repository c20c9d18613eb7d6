/*
 * Converts a WorkspacePolicy to and from its JSON object form. The spec tables list each record's
 * field names in order, and the read_record callbacks switch on the index of the matched field, so
 * each switch must follow its table's order; the writers emit the same keys in the same order. The
 * network policy is an internally tagged enum keyed by "kind" whose variant index is cast straight
 * to NetPolicy::Kind, so kNetTags must list its tags in enumerator order. Paths are written as
 * strings from their native form, which is why policy_paths_are_utf8 must pass before write_policy
 * runs.
 */
#include "wsproto/policy.hpp"

#include <string_view>

#include "policy_json.hpp"
#include "support/text.hpp"

namespace wsproto::detail {
namespace {

using Paths = std::vector<std::filesystem::path>;

constexpr json::FieldSpec kPolicyFields[] = {{"workspace"},  {"ro_paths"},  {"rw_paths"}, {"mounts"},
                                             {"exec_roots"}, {"cgroup_id"}, {"net"}};
constexpr json::RecordSpec kPolicySpec{"struct WorkspacePolicy", kPolicyFields};

constexpr json::FieldSpec kMountFields[] = {{"source"}, {"target"}, {"read_only"}};
constexpr json::RecordSpec kMountSpec{"struct MountSpec", kMountFields};

constexpr std::string_view kNetTags[] = {"deny", "relay_only", "allowlist"};
constexpr json::InternalEnumSpec kNetSpec{"kind", "internally tagged enum NetPolicy", kNetTags};
constexpr json::FieldSpec kAllowlistFields[] = {{"endpoints"}};
constexpr json::RecordSpec kAllowlistSpec{"struct variant NetPolicy::Allowlist", kAllowlistFields};

bool utf8(const std::filesystem::path& p) { return support::is_valid_utf8(p.native()); }

void write_paths(json::Writer& w, const Paths& paths) {
  w.begin_array();
  for (const auto& p : paths) w.string(p.native());
  w.end_array();
}

JsonResult<void> read_path(json::Value& v, std::filesystem::path& out) {
  std::string text;
  if (auto r = v.read_path(text); !r) return r;
  out = std::filesystem::path(std::move(text));
  return {};
}

// Clears out first so a decoded list replaces earlier contents; each element is
// default-constructed in place and then filled.
JsonResult<void> read_paths(json::Value& v, Paths& out) {
  out.clear();
  return v.read_list([&](json::Value& e) -> JsonResult<void> { return read_path(e, out.emplace_back()); });
}

// Indexes follow kMountFields; the default case is read_only, index 2.
JsonResult<void> read_mount(json::Value& v, MountSpec& out) {
  return v.read_record(kMountSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
    switch (field) {
      case 0: return read_path(x, out.source);
      case 1: return read_path(x, out.target);
      default: return x.read_bool(out.read_only);
    }
  });
}

// endpoints is cleared for every variant so a non-allowlist result never keeps old endpoints. The
// allowlist record has one field, so its index is ignored.
JsonResult<void> read_net(json::Value& v, NetPolicy& out) {
  return v.read_internally_tagged(kNetSpec, [&](std::size_t variant, json::Value& rest) -> JsonResult<void> {
    out.kind = static_cast<NetPolicy::Kind>(variant);
    out.endpoints.clear();
    if (out.kind != NetPolicy::Kind::Allowlist) return rest.ignore_unit_content();
    return rest.read_record(kAllowlistSpec, [&](std::size_t, json::Value& x) -> JsonResult<void> {
      return x.read_list([&](json::Value& e) { return e.read_string(out.endpoints.emplace_back()); });
    });
  });
}

void write_net(json::Writer& w, const NetPolicy& net) {
  w.begin_object().key("kind").string(kNetTags[static_cast<std::size_t>(net.kind)]);
  if (net.kind == NetPolicy::Kind::Allowlist) {
    w.key("endpoints").begin_array();
    for (const auto& e : net.endpoints) w.string(e);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// Checks only the path lists and both mount ends; workspace and cgroup_id are not paths. Returns
// false at the first invalid path.
bool policy_paths_are_utf8(const WorkspacePolicy& policy) {
  for (const Paths* list : {&policy.ro_paths, &policy.rw_paths, &policy.exec_roots}) {
    for (const auto& p : *list) {
      if (!utf8(p)) return false;
    }
  }
  for (const auto& m : policy.mounts) {
    if (!utf8(m.source) || !utf8(m.target)) return false;
  }
  return true;
}

void write_policy(json::Writer& w, const WorkspacePolicy& policy) {
  w.begin_object().key("workspace").uuid(policy.workspace);
  w.key("ro_paths");
  write_paths(w, policy.ro_paths);
  w.key("rw_paths");
  write_paths(w, policy.rw_paths);
  w.key("mounts").begin_array();
  for (const auto& m : policy.mounts) {
    w.begin_object()
        .key("source").string(m.source.native())
        .key("target").string(m.target.native())
        .key("read_only").boolean(m.read_only)
        .end_object();
  }
  w.end_array();
  w.key("exec_roots");
  write_paths(w, policy.exec_roots);
  w.key("cgroup_id").string(policy.cgroup_id);
  w.key("net");
  write_net(w, policy.net);
  w.end_object();
}

// Index 6, net, falls to the default case. mounts is cleared before its list is read, like the
// path lists in read_paths.
JsonResult<void> read_policy(json::Value& v, WorkspacePolicy& out) {
  return v.read_record(kPolicySpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
    switch (field) {
      case 0: return x.read_uuid(out.workspace);
      case 1: return read_paths(x, out.ro_paths);
      case 2: return read_paths(x, out.rw_paths);
      case 3:
        out.mounts.clear();
        return x.read_list([&](json::Value& e) { return read_mount(e, out.mounts.emplace_back()); });
      case 4: return read_paths(x, out.exec_roots);
      case 5: return x.read_string(out.cgroup_id);
      default: return read_net(x, out.net);
    }
  });
}

}  // namespace wsproto::detail
