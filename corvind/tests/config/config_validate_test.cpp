/*
 * Checks Config::validate case by case: each case changes one or two fields of the setup default
 * and expects either success or one exact message. Failures must be of kind Config with "config
 * error: " in front, and validate must leave the record as it found it. Where a case breaks two
 * rules, the expected message shows which rule is checked first.
 */
#include <gtest/gtest.h>

#include "corvind/config/config.hpp"

namespace corvind {
namespace {

// The baseline every case starts from; its own case, "setup default", requires it to pass.
Config valid() {
  return Config::setup_default(support::IsolationMode::Userspace, "wss://relay.example.net");
}

// change is a plain function pointer, so each lambda in the table must capture nothing.
struct Case {
  std::string_view name;
  void (*change)(Config&);
  std::string expected;  // "" when the record must pass
};

TEST(ConfigValidate, RulesInOrderWithExactMessages) {
  // The hint for an /api path quotes kDefaultControlPlaneUrl, so the expected text is built from
  // it and follows it if the default changes.
  const std::string api_base(kDefaultControlPlaneUrl);
  // Read together, the cases show rules that are easy to miss: blanks may include multibyte
  // whitespace, schemes are matched case-sensitively and untrimmed, a bare scheme passes, any
  // lowercase api in the path (even /rapid) draws the hint while /API, an api host or api only in
  // a query passes, and data_dir is checked only for emptiness.
  const Case cases[] = {
      {"setup default", [](Config&) {}, ""},
      {"relay blank", [](Config& c) { c.relay_url = " \t\xE3\x80\x80"; }, "relay_url must not be empty"},
      {"relay blank beats later rules",
       [](Config& c) {
         // An empty relay with zero max_workspaces yields only the relay message: validate stops
         // at the first rule broken, and the relay rule comes before max_workspaces.
         c.relay_url = "";
         c.max_workspaces = 0;
       },
       "relay_url must not be empty"},
      {"relay leading space", [](Config& c) { c.relay_url = " wss://relay.example.net"; },
       "relay_url must be ws://, wss://, or mock://, got \" wss://relay.example.net\""},
      {"relay capital scheme", [](Config& c) { c.relay_url = "WSS://relay"; },
       "relay_url must be ws://, wss://, or mock://, got \"WSS://relay\""},
      {"relay control character quoted", [](Config& c) { c.relay_url = "http://x\n\"y\""; },
       "relay_url must be ws://, wss://, or mock://, got \"http://x\\n\\\"y\\\"\""},
      {"relay bare wss", [](Config& c) { c.relay_url = "wss://"; }, ""},
      {"relay bare ws", [](Config& c) { c.relay_url = "ws://"; }, ""},
      {"relay mock", [](Config& c) { c.relay_url = "mock://"; }, ""},
      {"relay mock:/ short", [](Config& c) { c.relay_url = "mock:/"; },
       "relay_url must be ws://, wss://, or mock://, got \"mock:/\""},
      {"control plane blank", [](Config& c) { c.control_plane_url = "\n"; },
       "control_plane_url must not be empty"},
      {"control plane ftp (before api test)", [](Config& c) { c.control_plane_url = "ftp://x/api/"; },
       "control_plane_url must be http:// or https://, got \"ftp://x/api/\""},
      {"control plane host and port", [](Config& c) { c.control_plane_url = "http://127.0.0.1:8080"; }, ""},
      {"control plane root path", [](Config& c) { c.control_plane_url = "https://cp.example.net/"; }, ""},
      {"control plane API host", [](Config& c) { c.control_plane_url = "https://api.example.net"; }, ""},
      {"control plane /API", [](Config& c) { c.control_plane_url = "https://cp.example.net/API"; }, ""},
      {"control plane /rapid", [](Config& c) { c.control_plane_url = "https://cp.example.net/rapid"; },
       "control_plane_url should be the API base (e.g. " + api_base +
           "), not an /api/... endpoint \xE2\x80\x94 the daemon appends the enroll path itself. got "
           "\"https://cp.example.net/rapid\""},
      {"control plane repeated schemes", [](Config& c) { c.control_plane_url = "https://https://http://h/api"; },
       "control_plane_url should be the API base (e.g. " + api_base +
           "), not an /api/... endpoint \xE2\x80\x94 the daemon appends the enroll path itself. got "
           "\"https://https://http://h/api\""},
      {"control plane query only after slash", [](Config& c) { c.control_plane_url = "http://h?x=api"; }, ""},
      {"data_dir empty", [](Config& c) { c.data_dir.clear(); }, "data_dir must not be empty"},
      {"data_dir one space passes", [](Config& c) { c.data_dir = " "; }, ""},
      {"identity_path empty", [](Config& c) { c.identity_path.clear(); }, "identity_path must not be empty"},
      {"audit_log_path empty", [](Config& c) { c.audit_log_path.clear(); }, "audit_log_path must not be empty"},
      {"max_workspaces zero", [](Config& c) { c.max_workspaces = 0; }, "max_workspaces must be > 0"},
      {"per_ws_cpus zero", [](Config& c) { c.per_ws_cpus = 0; }, "per_ws_cpus must be > 0"},
      {"per_ws_mem_bytes zero", [](Config& c) { c.per_ws_mem_bytes = 0; }, "per_ws_mem_bytes must be > 0"},
      {"heartbeat zero", [](Config& c) { c.heartbeat_interval_secs = 0; }, "heartbeat_interval_secs must be > 0"},
      {"manifest blank", [](Config& c) { c.update_manifest_url = "  "; }, "update_manifest_url must not be empty"},
      {"manifest capital scheme", [](Config& c) { c.update_manifest_url = "HTTPS://d/manifest.json"; },
       "update_manifest_url must be http:// or https://, got \"HTTPS://d/manifest.json\""},
      {"update interval zero", [](Config& c) { c.update_check_interval_secs = 0; },
       "update_check_interval_secs must be > 0"},
      {"org with blanks around passes", [](Config& c) { c.org = wsproto::OrgId::parse(" acme ").value(); }, ""},
  };
  for (const auto& tc : cases) {
    // Labels any failure with the case name, since every case shares the assertions below.
    SCOPED_TRACE(tc.name);
    Config c = valid();
    tc.change(c);
    // Copy taken after the change, so the check after validate sees only what validate itself
    // altered.
    const Config before = c;
    auto r = c.validate();
    EXPECT_EQ(c, before);
    if (tc.expected.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT stops the case before error() is read from a result that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), DaemonError::Kind::Config);
      EXPECT_EQ(r.error().message(), "config error: " + tc.expected);
    }
  }
}

}  // namespace
}  // namespace corvind
