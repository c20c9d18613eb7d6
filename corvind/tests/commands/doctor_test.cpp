/*
 * Exercises the host preflight and the doctor command. It covers byte formatting, the disk
 * threshold, the eight checks run against a fake host tree under a temporary root, the relay probe
 * against real loopback sockets, and both report renderings. make_tree writes only the host files
 * a HostTree asks for and returns a ProbeSetup rooted there, so each case controls exactly which
 * probes find their files. The relay probe stays skipped unless a test clears skip_relay and
 * points relay at a real port.
 */
#include "corvind/commands/doctor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "corvind_test/files.hpp"

namespace corvind::doctor {
namespace {

using corvind_test::TempDir;
using corvind_test::write_file;
namespace fs = std::filesystem;

// Units step by 1024 up to TiB, the largest, so 2^50 bytes stays 1024 TiB. The decimal is dropped
// only when the fraction above the whole part is under 0.05. So 1076/1024 = 1.0508 prints 1.1 KiB,
// and 4.03 GiB becomes 4 GiB. 3.97 GiB has a fraction of 0.97, so it keeps its decimal and rounds
// to 4.0 GiB.
TEST(FormatBytes, Table) {
  const std::uint64_t gib = 1ULL << 30;
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1075, "1 KiB"},  // 1.0498: within 0.05 of a whole number
      {1076, "1.1 KiB"},
      {1536, "1.5 KiB"},
      {2047, "2.0 KiB"},  // 1.999: a fraction above 0.05 keeps its decimal
      {1ULL << 20, "1 MiB"},
      {gib * 403 / 100, "4 GiB"},
      {gib * 397 / 100, "4.0 GiB"},
      {20 * gib, "20 GiB"},
      {1ULL << 40, "1 TiB"},
      {1ULL << 50, "1024 TiB"},
      {UINT64_MAX, "16777216 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

// The threshold is inclusive: 21474836480 = 20 × 2^30 bytes is Ok, and one byte fewer warns. Zero
// free space warns rather than failing, and the largest value stays Ok.
TEST(DiskVerdict, TwentyGibibytesIsEnough) {
  EXPECT_EQ(disk_verdict(21474836480ULL), Verdict::Ok);
  EXPECT_EQ(disk_verdict(21474836479ULL), Verdict::Warn);
  EXPECT_EQ(disk_verdict(0), Verdict::Warn);
  EXPECT_EQ(disk_verdict(UINT64_MAX), Verdict::Ok);
}

// A host tree under a temporary root: each member names a file to create.
struct HostTree {
  bool cgroup = true;
  bool kvm = true;
  const char* userns_clone = "1\n";  // nullptr: absent
  const char* max_userns = nullptr;
  const char* comm = "systemd\n";
  std::string secure_boot;  // empty: absent
  // Creates the SecureBoot variable file with no bytes in it. secure_boot alone cannot express
  // this, because an empty string there means the file is absent.
  bool secure_boot_empty_file = false;
};

// Writes each requested file under dir, creating parent directories, and returns a setup rooted at
// dir. The kernel release is fixed so the operating-system detail reads the same on any host.
ProbeSetup make_tree(const TempDir& dir, const HostTree& t) {
  auto put = [&](std::string_view rel, std::string_view text) {
    const fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    write_file(p, text);
  };
  if (t.cgroup) put("sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
  if (t.kvm) put("dev/kvm", "");
  if (t.userns_clone) put("proc/sys/kernel/unprivileged_userns_clone", t.userns_clone);
  if (t.max_userns) put("proc/sys/user/max_user_namespaces", t.max_userns);
  if (t.comm) put("proc/1/comm", t.comm);
  // Either a non-empty payload or the empty-file flag writes the variable. The default tree has
  // neither, so there secure boot reads as disabled.
  if (!t.secure_boot.empty() || t.secure_boot_empty_file)
    put("sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", t.secure_boot);
  ProbeSetup setup;
  setup.root = dir.path();
  setup.relay = {"127.0.0.1", 9};
  setup.skip_relay = true;
  setup.uname_release = "6.1.0-test";
  return setup;
}

// Returns the check with that name. When none matches, it records a test failure and still returns
// the first check, so the caller has something to compare against.
const Check& find(const PreflightReport& r, std::string_view name) {
  for (const auto& c : r.checks)
    if (c.name == name) return c;
  ADD_FAILURE() << "no check " << name;
  return r.checks.front();
}

// With the default tree every probe finds a healthy file, and the checks come out in a fixed
// order. Later tests rely on the relay check being at index 5 and the disk check being last.
TEST(RunChecks, HealthyTreeInReportOrder) {
  TempDir dir;
  const PreflightReport r = run_checks(make_tree(dir, {}));
  ASSERT_EQ(r.checks.size(), 8u);
  const char* names[] = {"operating system", "cgroups v2",   "/dev/kvm",    "user namespaces",
                         "systemd",          "relay egress", "secure boot", "disk"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.checks[i].name, names[i]);
  EXPECT_EQ(r.checks[0], (Check{"operating system", "linux 6.1.0-test (x86_64) - supported",
                                std::nullopt, Verdict::Ok}));
  EXPECT_EQ(r.checks[5], (Check{"relay egress", "127.0.0.1:9 - not checked", std::nullopt,
                                Verdict::NotChecked}));
  EXPECT_EQ(r.checks[6].detail, "disabled - no MOK ceremony needed");
  // No var/lib/daemon under the root: nothing can be measured there.
  EXPECT_EQ(r.checks[7].detail, "0 B free on /var/lib/daemon");
  // The disk check warns on 0 B, so even a healthy tree has Warn as its worst verdict. The relay's
  // NotChecked ranks below Warn and does not change that.
  EXPECT_EQ(r.checks[7].verdict, Verdict::Warn);
  EXPECT_TRUE(r.kvm_usable);
  EXPECT_TRUE(r.userns_usable);
  EXPECT_EQ(worst_verdict(r.checks), Verdict::Warn);
}

// Each case changes one HostTree field from the healthy default and names the check it should
// move. A clone switch of 0 overrides a positive max, and the max is read past leading spaces and
// a plus sign. A missing comm and a non-systemd name both read as not detected. The two SecureBoot
// payloads differ only in their last byte, and that byte flips the verdict.
TEST(RunChecks, VerdictsFromHostFiles) {
  const struct {
    const char* what;
    HostTree tree;
    const char* check;
    Verdict verdict;
    const char* detail;
  } cases[] = {
      {"cgroup v2 missing", {.cgroup = false}, "cgroups v2", Verdict::Fail,
       "unified hierarchy not mounted"},
      {"no kvm", {.kvm = false}, "/dev/kvm", Verdict::Warn, "not available - microVM tier off"},
      {"clone switch 0 wins over a positive max", {.userns_clone = "0\n", .max_userns = "100\n"},
       "user namespaces", Verdict::Warn, "unprivileged userns disabled"},
      {"no clone switch, positive max", {.userns_clone = nullptr, .max_userns = " +5\n"},
       "user namespaces", Verdict::Ok, "unprivileged userns enabled"},
      {"no clone switch, max 0", {.userns_clone = nullptr, .max_userns = "0"}, "user namespaces",
       Verdict::Warn, "unprivileged userns disabled"},
      {"neither file", {.userns_clone = nullptr}, "user namespaces", Verdict::Warn,
       "unprivileged userns disabled"},
      {"other init", {.comm = "init\n"}, "systemd", Verdict::Warn, "not detected"},
      {"no comm", {.comm = nullptr}, "systemd", Verdict::Warn, "not detected"},
      {"secure boot on", {.secure_boot = std::string("\x06\0\0\0\x01", 5)}, "secure boot",
       Verdict::Warn, "enabled - kernel mode needs one-time key enrollment"},
      {"secure boot off", {.secure_boot = std::string("\x06\0\0\0\x00", 5)}, "secure boot",
       Verdict::Ok, "disabled - no MOK ceremony needed"},
      {"secure boot empty", {.secure_boot_empty_file = true}, "secure boot", Verdict::Ok,
       "disabled - no MOK ceremony needed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const PreflightReport r = run_checks(make_tree(dir, c.tree));
    const Check& found = find(r, c.check);
    EXPECT_EQ(found.verdict, c.verdict) << c.what;
    EXPECT_EQ(found.detail, c.detail) << c.what;
    // A fix is attached exactly when the verdict is not Ok, which is checked here for both Warn
    // and Fail.
    EXPECT_EQ(found.fix.has_value(), c.verdict != Verdict::Ok) << c.what;
  }
}

// kvm_usable follows /dev/kvm and userns_usable follows the user-namespace probe, independently of
// each other. A clone switch of "0" with no trailing newline still disables namespaces.
TEST(RunChecks, FlagsFollowKvmAndUserNamespaces) {
  TempDir a, b;
  const auto none = run_checks(make_tree(a, {.kvm = false, .userns_clone = "0"}));
  EXPECT_FALSE(none.kvm_usable);
  EXPECT_FALSE(none.userns_usable);
  const auto kvm_only = run_checks(make_tree(b, {.userns_clone = "0"}));
  EXPECT_TRUE(kvm_only.kvm_usable);
  EXPECT_FALSE(kvm_only.userns_usable);
}

// A listening socket on 127.0.0.1, or (listen = false) a port nobody listens on.
struct LocalPort {
  // Binds to port 0 on loopback so the kernel picks a free port, then reads the chosen port back
  // with getsockname. Without listen the socket is closed at once, which leaves a port with no
  // listener, so a connect there is refused.
  explicit LocalPort(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd, 4);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~LocalPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// Reuses one setup and rewrites only relay: first a live listener, then a closed port, then
// skipped again. A reachable target is Ok, with a detail ending in the measured time in ms and no
// fix. An unreachable one fails with a fix naming its host:port, and that Fail becomes the worst
// verdict.
TEST(RelayProbe, ListenerRefusedAndSkipped) {
  TempDir dir;
  ProbeSetup setup = make_tree(dir, {});
  setup.skip_relay = false;

  LocalPort open(true);
  setup.relay = {"127.0.0.1", open.port};
  const std::string target = "127.0.0.1:" + std::to_string(open.port);
  Check reached = run_checks(setup).checks[5];
  EXPECT_EQ(reached.verdict, Verdict::Ok);
  EXPECT_TRUE(reached.detail.starts_with(target + " - tls ok, ")) << reached.detail;
  EXPECT_TRUE(reached.detail.ends_with("ms"));
  EXPECT_FALSE(reached.fix);

  LocalPort closed(false);
  setup.relay = {"127.0.0.1", closed.port};
  const std::string closed_target = "127.0.0.1:" + std::to_string(closed.port);
  const PreflightReport refused = run_checks(setup);
  EXPECT_EQ(refused.checks[5],
            (Check{"relay egress", closed_target + " - unreachable",
                   "daemon needs outbound https/wss to the relay; allow egress to " +
                       closed_target + " through your firewall/proxy",
                   Verdict::Fail}));
  EXPECT_EQ(worst_verdict(refused.checks), Verdict::Fail);

  setup.skip_relay = true;
  EXPECT_EQ(run_checks(setup).checks[5].verdict, Verdict::NotChecked);
}

// The second argument selects plain output. False draws Unicode marks and em dashes; true uses
// bracketed ASCII tags and hyphens. A fix line follows only the checks that carry one.
TEST(RenderReport, FancyAndPlain) {
  const std::vector<Check> checks{
      {"cgroups v2", "unified hierarchy", std::nullopt, Verdict::Ok},
      {"systemd", "not detected", "run it yourself", Verdict::Warn},
      {"relay egress", "r:443 - unreachable", "open egress", Verdict::Fail},
      {"relay egress", "r:443 - not checked", std::nullopt, Verdict::NotChecked},
  };
  EXPECT_EQ(render_report(checks, false),
            "◇ checking this host\n"
            "│  ✓ cgroups v2 — unified hierarchy\n"
            "│  ⚠ systemd — not detected\n"
            "│      ↳ fix: run it yourself\n"
            "│  ✗ relay egress — r:443 - unreachable\n"
            "│      ↳ fix: open egress\n"
            "│  · relay egress — r:443 - not checked\n");
  EXPECT_EQ(render_report(checks, true),
            "o checking this host\n"
            "|  [ok] cgroups v2 - unified hierarchy\n"
            "|  [warn] systemd - not detected\n"
            "|      fix: run it yourself\n"
            "|  [fail] relay egress - r:443 - unreachable\n"
            "|      fix: open egress\n"
            "|  [n/a] relay egress - r:443 - not checked\n");
}

// Builds a full userspace configuration whose data, identity and audit paths all sit under dir.
// Setting dev adds dev = true, which changes the doctor's tunnel line.
std::string config_text(const fs::path& dir, std::string_view relay, bool dev) {
  std::string t = "mode = \"userspace\"\nrelay_url = \"" + std::string(relay) + "\"\n";
  if (dev) t += "dev = true\n";
  t += "data_dir = \"" + (dir / "data").string() + "\"\n";
  t += "identity_path = \"" + (dir / "identity.pem").string() + "\"\n";
  t += "audit_log_path = \"" + (dir / "audit.jsonl").string() + "\"\n";
  t += "max_workspaces = 4\nper_ws_cpus = 2\nper_ws_mem_bytes = 4294967296\n";
  return t;
}

// The report's tail after the check lines.
std::string tail_of(const std::string& out) { return out.substr(out.find("\n\n") + 2); }

// Walks the doctor through four states. A missing config fails with a fix to run setup, and a
// valid config with no identity file still blocks. Adding the identity file together with dev mode
// passes. Finally, a host without cgroup v2 blocks even though the configuration lines still
// report ok.
TEST(DoctorCommand, ConfigurationIdentityAndTunnelLines) {
  TempDir dir;
  const ProbeSetup setup = make_tree(dir, {});
  const fs::path cfg = dir / "c.toml";
  const std::string key = (dir / "identity.pem").string();
  const std::string blocking = "doctor found blocking issues (see report above)";

  std::string out;
  auto r = commands::doctor(cfg, setup, true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), blocking);
  EXPECT_EQ(tail_of(out), "  config   FAIL - config error: read " + cfg.string() +
                              ": No such file or directory (os error 2)\n"
                              "           fix: run `corvind setup`\n");

  write_file(cfg, config_text(dir.path(), "wss://relay.example.test", false));
  out.clear();
  r = commands::doctor(cfg, setup, true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(tail_of(out), "  config   ok (" + cfg.string() + ")\n  identity missing (" + key +
                              ") - run `corvind enroll`\n"
                              "  tunnel   wss://relay.example.test - reachability ok; live auth "
                              "handshake probe lands in M1\n");

  // Only the file's presence is looked at, so any content makes the identity line ok.
  write_file(dir / "identity.pem", "not read, only looked at");
  write_file(cfg, config_text(dir.path(), "wss://relay.example.test", true));
  out.clear();
  EXPECT_TRUE(commands::doctor(cfg, setup, true, out));
  EXPECT_EQ(tail_of(out), "  config   ok (" + cfg.string() + ")\n  identity ok (" + key +
                              ")\n  tunnel   dev relay (wss://relay.example.test) - in-process, "
                              "no live handshake\n");

  // A failing check blocks even with a healthy configuration.
  TempDir bare;
  out.clear();
  // Same configuration and identity, but a new host tree without cgroup v2, so the failing check
  // is the only blocker.
  r = commands::doctor(cfg, make_tree(bare, {.cgroup = false}), true, out);
  EXPECT_FALSE(r);
  EXPECT_NE(out.find("  identity ok ("), std::string::npos);
}

}  // namespace
}  // namespace corvind::doctor
