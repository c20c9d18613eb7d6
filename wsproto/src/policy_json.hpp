// JSON form of the workspace policy, used by the control-message codec.
#pragma once

#include "wsproto/json.hpp"
#include "wsproto/policy.hpp"

namespace wsproto::detail {

// True when every path of the policy is valid UTF-8, so it can be written.
bool policy_paths_are_utf8(const WorkspacePolicy& policy);
// Writes the policy object; the caller has checked policy_paths_are_utf8.
void write_policy(json::Writer& w, const WorkspacePolicy& policy);
JsonResult<void> read_policy(json::Value& v, WorkspacePolicy& out);

}  // namespace wsproto::detail
