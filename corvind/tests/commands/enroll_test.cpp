/*
 * Tests owner_text and the enrollment outcomes once the control plane has linked the daemon. A
 * failed or impossible service install still yields success, with the reason in the service line.
 * A failed config save returns its io error and logs the linked ids. StubService counts install
 * calls so each test can tell whether enrollment got that far.
 */
#include "corvind/commands/enroll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "enroll/identity.hpp"
#include "support/log.hpp"

// The paths that run_enroll takes before and after the exchange, with the control
// plane played by tests/peers/control_plane.py and the service manager by a stub.
#include "corvind_test/http_peers.hpp"

namespace corvind::commands {
namespace {

namespace tp = corvind_test::http_peers;

// The daemon id the second scripted plane returns; the test looks for it in the warning log line.
constexpr std::string_view kDaemon = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Every method succeeds trivially except install, which returns whatever result holds and
// increments installs.
class StubService final : public systemd::ServiceManager {
 public:
  std::expected<std::string, DaemonError> result = std::string("installed");
  int installs = 0;
  std::string name() const override { return "stub"; }
  std::expected<std::string, DaemonError> render_unit(const std::filesystem::path&,
                                                      const std::filesystem::path&) const override {
    return "";
  }
  std::expected<std::string, DaemonError> install(const std::filesystem::path&,
                                                  const std::filesystem::path&) override {
    ++installs;
    return result;
  }
  std::expected<std::string, DaemonError> uninstall() override { return ""; }
  std::expected<std::string, DaemonError> restart() override { return ""; }
};

// A name is personal only when the prefix is exactly lowercase "user:" and an id follows it. An
// empty id or a differently cased prefix falls back to the org form.
TEST(OwnerText, PersonalOnlyWithAUserId) {
  EXPECT_EQ(owner_text(*wsproto::OrgId::parse("user:42")), "personal (42)");
  EXPECT_EQ(owner_text(*wsproto::OrgId::parse("user:")), "org user:");
  EXPECT_EQ(owner_text(*wsproto::OrgId::parse("acme")), "org acme");
  EXPECT_EQ(owner_text(*wsproto::OrgId::parse("User:42")), "org User:42");
}

class RunEnrollTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared so the HTTPS client connects straight to the local plane. The test
  // is skipped before any file is made if the plane did not start. The config points
  // control_plane_url at the plane's linked route, and the identity key is stored at identity_path
  // beforehand.
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(n);
    if (!plane_.ready()) GTEST_SKIP() << "the scripted control plane (python3) did not start";
    auto key = enroll::identity::generate();
    ASSERT_TRUE(enroll::identity::store(key, (dir_ / "identity.pem").string()));
    std::filesystem::create_directories(dir_ / "etc");
    config_ = dir_ / "etc" / "config.toml";
    std::ofstream(config_) << "mode = \"userspace\"\nrelay_url = \"wss://relay.example.test\"\n"
                           << "control_plane_url = \"" << plane_.url("linked") << "/\"\n"
                           << "data_dir = \"" << (dir_ / "data").string() << "\"\n"
                           << "identity_path = \"" << (dir_ / "identity.pem").string() << "\"\n"
                           << "audit_log_path = \"" << (dir_ / "audit.jsonl").string() << "\"\n"
                           << "max_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1\n";
    env_.client = std::make_shared<enroll::HttpsClient>();
    env_.service = &service_;
    env_.no_service = false;
    env_.current_exe = [] { return std::filesystem::path("/usr/local/bin/corvind"); };
  }
  // Removes any log sink a test installed, so that sink and its captured vector do not outlive the
  // test.
  void TearDown() override { support::log::uninstall_for_tests(); }

  // Maps the route name linked to a 200 reply whose body reports a linked daemon with org acme.
  static constexpr std::string_view kScript = R"({"linked": {"status": 200, "body": "{\"status\":\"linked\",\"daemon_id\":\"1b4e28ba-2fa1-11d2-883f-0016d3cca427\",\"org_id\":\"acme\",\"cert_pem\":\"\"}"}})";
  // One plane serves every test in the suite. plane_ binds to it when each fixture is constructed,
  // which happens after this has run.
  static void SetUpTestSuite() { plane_ptr_ = new tp::ControlPlane(kScript); }
  static void TearDownTestSuite() {
    delete plane_ptr_;
    plane_ptr_ = nullptr;
  }
  inline static tp::ControlPlane* plane_ptr_ = nullptr;
  tp::ControlPlane& plane_ = *plane_ptr_;
  tp::TempDir dir_;
  std::filesystem::path config_;
  StubService service_;
  EnrollEnvironment env_;
};

// An install failure does not fail enrollment: the result is still success and the error text
// lands in the service line. When the executable path cannot be resolved, install is never called,
// so installs stays at 1 from the first run.
TEST_F(RunEnrollTest, InstallFailureIsReportedInTheServiceLine) {
  service_.result = std::unexpected(DaemonError::other("systemctl [\"daemon-reload\"] exited with exit status: 1"));
  auto r = run_enroll(EnrollArgs{support::SecretBytes(std::string_view("vl_enroll_x"))}, config_, env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ends_with("  service:  not auto-started (systemctl [\"daemon-reload\"] exited with "
                           "exit status: 1) - re-run as root, or supervise with `corvind run`\n"))
      << *r;
  EXPECT_EQ(service_.installs, 1);

  env_.current_exe = [] () -> std::expected<std::filesystem::path, DaemonError> {
    return std::unexpected(DaemonError::io(ENOENT));
  };
  auto no_exe = run_enroll(EnrollArgs{support::SecretBytes(std::string_view("vl_enroll_y"))}, config_, env_);
  ASSERT_TRUE(no_exe);
  EXPECT_NE(no_exe->find("  service:  not auto-started (io error: "), std::string::npos) << *no_exe;
  EXPECT_EQ(service_.installs, 1);
}

// A second plane is swapped in by rewriting the config's URL; its script also names the etc
// directory to replace, and the suite's plane is left as it was. After the save fails, the result
// is the Io error and install is never reached. A single WARN line carries the daemon id and the
// owner so the link can be recovered.
TEST_F(RunEnrollTest, SaveFailureKeepsItsErrorAndLogsTheIdsForRecovery) {
  // While it answers, this control plane turns the configuration's directory into
  // a file, so the save after linking fails (for root as well).
  const std::string body =
      R"({\"status\":\"linked\",\"daemon_id\":\")" + std::string(kDaemon) +
      R"(\",\"org_id\":\"user:7\",\"cert_pem\":\"\"})";
  tp::ControlPlane plane(R"({"linked": {"status": 200, "body": ")" + body +
                         R"(", "replace_with_file": ")" + (dir_ / "etc").string() + R"("}})");
  ASSERT_TRUE(plane.ready());
  std::ifstream in(config_);
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = text.str();
  const auto at = cfg.find(plane_.url("linked"));
  cfg.replace(at, plane_.url("linked").size(), plane.url("linked"));
  in.close();
  std::ofstream(config_, std::ios::trunc) << cfg;

  std::vector<std::string> lines;
  // Captures log lines at info and above into lines instead of emitting them.
  support::log::install(*support::log::Filter::parse("info"), false,
                        [&](std::string_view line) { lines.emplace_back(line); });
  auto r = run_enroll(EnrollArgs{support::SecretBytes(std::string_view("vl_enroll_x"))}, config_, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io) << r.error().message();
  EXPECT_EQ(service_.installs, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("daemon=" + std::string(kDaemon)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("user:7"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace corvind::commands
