/*
 * Tests how a WorkspacePolicy carried in an open_workspace control message is decoded and encoded.
 * open_with wraps policy text into the message, and policy_with and net change one member of a
 * valid policy. run_table decodes each case and compares either the OpenWorkspace's policy or the
 * exact error text. The tables cover the object and array forms, member order, unknown members,
 * field errors and the tagged NetPolicy forms. The last test checks the written text and that
 * encoding and then decoding gives back the same policy.
 */
#include "wsproto/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wire_test_util.hpp"
#include "wsproto/control.hpp"

namespace wsproto {
namespace {

using namespace testing;

// A policy travels only inside open_workspace, so it is always read from the
// buffered members of that message: errors carry no position.
std::string open_with(const std::string& policy) {
  return R"({"op":"open_workspace","workspace":")" + std::string(kZero) + R"(","policy":)" + policy + "}";
}

// The example workspace id as a quoted JSON string, ready to place into member text or into the
// array forms.
const std::string W = "\"" + std::string(kWs) + "\"";

// The policy object with `net` and one other member replaced; an empty value
// removes the member.
std::string policy_with(const std::string& key, const std::string& value, const std::string& net = R"({"kind":"deny"})") {
  // Members are listed in the order the encoder writes them, so with nothing replaced the result
  // equals the written form checked in WrittenFormAndRoundTrip.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"workspace", W},
      {"ro_paths", R"(["/data"])"},
      {"rw_paths", "[]"},
      {"mounts", R"([{"source":"/srv/models","target":"/models","read_only":true}])"},
      {"exec_roots", "[]"},
      {"cgroup_id", R"("ws-1")"},
      {"net", net},
  };
  return object_text(members, key, value);
}
// Only net changes here: the empty key matches no member name, so object_text keeps every other
// member as it is in the list above.
std::string net(const std::string& n) { return policy_with("", "", n); }

// The value that policy_with decodes to when nothing is replaced: one read-only path, one
// read-only mount, cgroup "ws-1" and the given net policy, deny by default.
WorkspacePolicy example_policy(NetPolicy n = NetPolicy::deny()) {
  return WorkspacePolicy{uuid(kWs), {"/data"}, {}, {{"/srv/models", "/models", true}}, {}, "ws-1", std::move(n)};
}

// Each case pairs a policy text with either the WorkspacePolicy expected in the decoded
// OpenWorkspace or the full error message; failures must also report no position.
void run_table(const std::vector<std::pair<std::string, std::variant<WorkspacePolicy, std::string>>>& cases) {
  for (const auto& [policy, want] : cases) {
    SCOPED_TRACE(policy);
    auto got = decode_control_message(bytes_of(open_with(policy)));
    if (const auto* p = std::get_if<WorkspacePolicy>(&want)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The message must decode to the OpenWorkspace alternative, and its optional policy must be
      // present before it is compared.
      const auto* open = std::get_if<OpenWorkspace>(&*got);
      ASSERT_NE(open, nullptr);
      ASSERT_TRUE(open->policy.has_value());
      EXPECT_EQ(*open->policy, *p);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), std::get<std::string>(want));
      EXPECT_FALSE(got.error().has_position());
    }
  }
}

TEST(WorkspacePolicy, ReadsEveryFormToTheSameValue) {
  const std::string example =
      R"({"workspace":"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10","ro_paths":["/data"],"rw_paths":[],"mounts":[{"source":"/srv/models","target":"/models","read_only":true}],"exec_roots":[],"cgroup_id":"ws-1","net":{"kind":"deny"}})";
  // The rows cover the written form and a reordered object with an unknown member whose mount is
  // given as a three-element array. They also cover the whole policy as a seven-element array,
  // with net as ["deny"] and a mount object whose keys are reordered and include an unknown one.
  // Path strings and cgroup_id are taken as given, even when empty or relative.
  run_table({
      {example, example_policy()},
      {R"({"net":{"kind":"deny"},"extra":{"a":[1]},"cgroup_id":"ws-1","exec_roots":[],"mounts":[["/srv/models","/models",true]],"rw_paths":[],"ro_paths":["/data"],"workspace":)" +
           W + "}",
       example_policy()},
      {"[" + W + R"(,["/data"],[],[{"target":"/models","source":"/srv/models","read_only":true,"x":0}],[],"ws-1",["deny"]])",
       example_policy()},
      {policy_with("ro_paths", R"(["", "rel/ative", "/data"])"),
       WorkspacePolicy{uuid(kWs), {"", "rel/ative", "/data"}, {}, {{"/srv/models", "/models", true}}, {}, "ws-1",
                       NetPolicy::deny()}},
      {policy_with("cgroup_id", R"("")"),
       WorkspacePolicy{uuid(kWs), {"/data"}, {}, {{"/srv/models", "/models", true}}, {}, "", NetPolicy::deny()}},
  });
}

TEST(WorkspacePolicy, FieldErrors) {
  // A short array is reported against the struct's 7 fields, while an 8-element one is reported as
  // too many "elements in sequence". With both workspace and net absent, workspace is the field
  // named. The UUID error counts the characters found, 1 for "0".
  run_table({
      {policy_with("net", ""), "missing field `net`"},
      {R"({"ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":""})", "missing field `workspace`"},
      {"{}", "missing field `workspace`"},
      {R"({"cgroup_id":"","cgroup_id":""})", "duplicate field `cgroup_id`"},
      {"5", "invalid type: integer `5`, expected struct WorkspacePolicy"},
      {"[" + W + "]", "invalid length 1, expected struct WorkspacePolicy with 7 elements"},
      {"[" + W + R"(,[],[],[],[],"",["deny"],1])", "invalid length 8, expected 7 elements in sequence"},
      {policy_with("ro_paths", "[5]"), "invalid type: integer `5`, expected path string"},
      {policy_with("rw_paths", R"("/x")"), "invalid type: string \"/x\", expected a sequence"},
      {policy_with("exec_roots", "null"), "invalid type: null, expected a sequence"},
      {policy_with("cgroup_id", "5"), "invalid type: integer `5`, expected a string"},
      {policy_with("workspace", R"("0")"), "UUID parsing failed: invalid length: found 1"},
      {policy_with("mounts", "{}"), "invalid type: map, expected a sequence"},
      {policy_with("mounts", "[5]"), "invalid type: integer `5`, expected struct MountSpec"},
      {policy_with("mounts", R"([{"source":"/a","target":"/b","read_only":"true"}])"),
       "invalid type: string \"true\", expected a boolean"},
      {policy_with("mounts", R"([{"target":"/b"}])"), "missing field `source`"},
      {policy_with("mounts", R"([{"source":"/a","read_only":true}])"), "missing field `target`"},
      {policy_with("mounts", R"([["/a"]])"), "invalid length 1, expected struct MountSpec with 3 elements"},
      {policy_with("mounts", R"([["/a","/b",true,1]])"), "invalid length 4, expected 3 elements in sequence"},
      {policy_with("mounts", R"([["/a",1,true]])"), "invalid type: integer `1`, expected path string"},
  });
}

// kind may be a variant name or its index: 0 reads as deny and 2 as allowlist, and the error text
// lists the order deny, relay_only, allowlist. Endpoints given to relay_only and unknown members
// are ignored. The array form puts the kind first and allowlist's endpoints second.
TEST(NetPolicy, Table) {
  // Names are case-sensitive, so "Deny" is refused. Negative numbers, floats, null and sequences
  // are not variant identifiers. An index of 3 is out of range, and a bare string is refused
  // because the tag must sit inside an object or array.
  run_table({
      {net(R"({"kind":"relay_only","endpoints":["x:1"]})"), example_policy(NetPolicy::relay_only())},
      {net(R"({"endpoints":[],"kind":"allowlist"})"), example_policy(NetPolicy::allowlist({}))},
      {net(R"({"kind":"allowlist","endpoints":["192.0.2.10:443","h:1"],"x":1})"),
       example_policy(NetPolicy::allowlist({"192.0.2.10:443", "h:1"}))},
      {net(R"({"kind":2,"endpoints":[]})"), example_policy(NetPolicy::allowlist({}))},
      {net(R"({"kind":0})"), example_policy(NetPolicy::deny())},
      {net(R"(["deny"])"), example_policy(NetPolicy::deny())},
      {net(R"(["allowlist",["x:1"]])"), example_policy(NetPolicy::allowlist({"x:1"}))},
      {net(R"({"kind":"allowlist"})"), "missing field `endpoints`"},
      {net(R"({"kind":"allowlist","endpoints":[],"endpoints":[]})"), "duplicate field `endpoints`"},
      {net(R"({"kind":"allowlist","endpoints":[1]})"), "invalid type: integer `1`, expected a string"},
      {net(R"({"kind":"allowlist","endpoints":"x:1"})"), "invalid type: string \"x:1\", expected a sequence"},
      {net(R"({"kind":3})"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {net(R"({"kind":"Deny"})"), "unknown variant `Deny`, expected one of `deny`, `relay_only`, `allowlist`"},
      {net(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {net(R"({"kind":1.0})"), "invalid type: floating point `1.0`, expected variant identifier"},
      {net(R"({"kind":null})"), "invalid type: null, expected variant identifier"},
      {net(R"({"kind":["deny"]})"), "invalid type: sequence, expected variant identifier"},
      {net("{}"), "missing field `kind`"},
      {net(R"({"kind":"deny","kind":"deny"})"), "duplicate field `kind`"},
      {net("[]"), "missing field `kind`"},
      {net(R"(["deny","x"])"), "invalid length 1, expected 0 elements in sequence"},
      {net(R"(["allowlist"])"), "invalid length 0, expected struct variant NetPolicy::Allowlist with 1 element"},
      {net(R"("deny")"), "invalid type: string \"deny\", expected internally tagged enum NetPolicy"},
  });
}

TEST(WorkspacePolicy, WrittenFormAndRoundTrip) {
  // The encoded message must equal, byte for byte, the text open_with builds around the example
  // policy's written form.
  auto json = encode_control_json(OpenWorkspace{uuid(kZero), {}, example_policy()});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, open_with(
                       R"({"workspace":"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10","ro_paths":["/data"],"rw_paths":[],"mounts":[{"source":"/srv/models","target":"/models","read_only":true}],"exec_roots":[],"cgroup_id":"ws-1","net":{"kind":"deny"}})"));
  // Round trip for the other two net kinds. rw_paths holds a quote, a backslash, a control byte
  // and a two-byte UTF-8 name, and one mount has an empty source; decoding the encoded text must
  // give back an equal policy.
  for (const NetPolicy& n : {NetPolicy::relay_only(), NetPolicy::allowlist({"192.0.2.10:443"})}) {
    WorkspacePolicy p = example_policy(n);
    p.rw_paths = {"/a\"b\\c\x01", "/\xc3\xa9"};
    p.mounts.push_back({"", "/t", false});
    auto text = encode_control_json(OpenWorkspace{uuid(kZero), {}, p});
    ASSERT_TRUE(text.has_value());
    auto back = decode_control_message(bytes_of(*text));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(std::get<OpenWorkspace>(*back).policy, p);
  }
  // relay_only is written with kind alone, while allowlist adds endpoints after kind. Net is the
  // policy's last member, so each match ends with the closing braces of net and of the policy.
  auto relay = encode_control_json(OpenWorkspace{uuid(kZero), {}, example_policy(NetPolicy::relay_only())});
  EXPECT_NE(relay->find(R"("net":{"kind":"relay_only"}})"), std::string::npos);
  auto allow = encode_control_json(OpenWorkspace{uuid(kZero), {}, example_policy(NetPolicy::allowlist({"192.0.2.10:443"}))});
  EXPECT_NE(allow->find(R"("net":{"kind":"allowlist","endpoints":["192.0.2.10:443"]}})"), std::string::npos);
}

}  // namespace
}  // namespace wsproto
