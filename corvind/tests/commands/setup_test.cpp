/*
 * Tests the setup plan. build_plan turns a preflight report, the arguments and a cpu count into
 * ordered steps, a tier and an outcome, which render_json and render_plan_lines then print.
 * write_initial_config is tested on disk: it writes the configuration first and then an identity
 * key beside it, and it refuses invalid overrides before writing either.
 */
#include "corvind/commands/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvind/config/config.hpp"
#include "enroll/identity.hpp"
#include "corvind_test/files.hpp"

namespace corvind::setup {
namespace {

using corvind_test::file_mode;
using corvind_test::read_file;
using corvind_test::TempDir;
using doctor::Check;
using doctor::Verdict;
namespace fs = std::filesystem;

// Builds a report with one check per verdict, named check1, check2 and so on. Only Warn and Fail
// carry a fix, so the test can tell which check an outcome reason came from. kvm and userns set
// the flags that decide the tier.
doctor::PreflightReport report_with(std::vector<Verdict> verdicts, bool kvm = false,
                                    bool userns = true) {
  doctor::PreflightReport r;
  int i = 0;
  for (Verdict v : verdicts) {
    const std::string n = "check" + std::to_string(++i);
    std::optional<std::string> fix;
    if (v == Verdict::Warn || v == Verdict::Fail) fix = "fix " + n;
    r.checks.push_back(Check{n, "detail " + n, fix, v});
  }
  r.kvm_usable = kvm;
  r.userns_usable = userns;
  return r;
}

std::vector<std::string> step_ids(const SetupPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& s : plan.steps) ids.push_back(s.id);
  return ids;
}

// With default args the plan is a six-step dry run, and the third argument shows up as the
// per-workspace cpu count. With yes, kernel mode and KVM, a kernel_module step goes in before
// write_config. A warning makes preflight Skipped without blocking, and the tier becomes micro_vm.
// Without KVM the tier is container when user namespaces work and Process when they do not.
TEST(BuildPlan, StepsOutcomeAndTier) {
  const auto ok = report_with({Verdict::Ok, Verdict::NotChecked});
  SetupPlan plan = build_plan(SetupArgs{}, ok, 8);
  EXPECT_EQ(step_ids(plan),
            (std::vector<std::string>{"preflight", "resolve_mode", "resolve_tier",
                                      "detect_resources", "write_config", "enroll"}));
  EXPECT_EQ(plan.steps[0].detail, "2 checks, worst verdict [ok]");
  EXPECT_EQ(plan.steps[0].verdict, StepVerdict::Ok);
  EXPECT_EQ(plan.steps[1].detail, "userspace (recommended default)");
  EXPECT_EQ(plan.steps[2].detail, "container");
  EXPECT_EQ(plan.steps[3].detail, "1 workspaces, 8 cpus/ws");
  EXPECT_EQ(plan.steps[4].detail, "not written - pass --yes to apply, or run interactively");
  EXPECT_EQ(plan.steps[5].detail, "device-link - run `corvind enroll` to approve in the dashboard");
  EXPECT_EQ(plan.outcome.kind, SetupOutcome::Kind::DryRun);

  SetupArgs args;
  args.yes = true;
  args.mode = IsolationMode::Kernel;
  args.token = support::SecretBytes(std::string_view("vl_enroll_x"));
  plan = build_plan(args, report_with({Verdict::Warn}, true), 3);
  EXPECT_EQ(step_ids(plan), (std::vector<std::string>{"preflight", "resolve_mode", "resolve_tier",
                                                       "detect_resources", "kernel_module",
                                                       "write_config", "enroll"}));
  EXPECT_EQ(plan.steps[0].verdict, StepVerdict::Skipped);
  EXPECT_EQ(plan.steps[0].detail,
            "1 checks, worst verdict [warn] (proceeding; warnings are non-blocking)");
  EXPECT_EQ(plan.steps[1].detail, "kernel (from --mode)");
  EXPECT_EQ(plan.steps[2].detail, "micro_vm");
  EXPECT_EQ(plan.steps[5].detail, "committed by the daemon binary");
  // A supplied token switches the enroll step to the token path and sets token_supplied.
  EXPECT_EQ(plan.steps[6].detail, "token path - run by the daemon binary (burned on first use)");
  EXPECT_EQ(plan.outcome.kind, SetupOutcome::Kind::Completed);
  EXPECT_TRUE(plan.token_supplied);

  plan = build_plan(SetupArgs{}, report_with({Verdict::Ok}, false, false), 1);
  EXPECT_EQ(plan.tier, wsproto::IsolationTier::Process);
}

// A failure stops the plan after preflight. The reason comes from the first failing check, check2,
// not from the later check4. When that check has no fix, the reason falls back to its name and
// detail.
TEST(BuildPlan, BlockedByTheFirstFailingCheck) {
  auto report = report_with({Verdict::Ok, Verdict::Fail, Verdict::Warn, Verdict::Fail});
  SetupPlan plan = build_plan(SetupArgs{}, report, 2);
  EXPECT_EQ(step_ids(plan), std::vector<std::string>{"preflight"});
  EXPECT_EQ(plan.steps[0].verdict, StepVerdict::Blocked);
  EXPECT_EQ(plan.steps[0].detail, "4 checks, worst verdict [fail]");
  EXPECT_EQ(plan.outcome.kind, SetupOutcome::Kind::Blocked);
  EXPECT_EQ(plan.outcome.reason, "fix check2");

  report.checks[1].fix.reset();
  EXPECT_EQ(build_plan(SetupArgs{}, report, 2).outcome.reason, "check2: detail check2");
}

// Output is indented two spaces per level, with fields in a fixed order. A completed outcome holds
// only a result, while a blocked one adds the fix as detail with its quotes escaped.
TEST(RenderJson, PrettyDocument) {
  SetupArgs args;
  args.yes = true;
  const SetupPlan plan = build_plan(args, report_with({Verdict::Ok}), 4);
  const std::string expected = R"json({
  "version": "0.1.0",
  "mode": "userspace",
  "tier": "container",
  "token_supplied": false,
  "steps": [
    {
      "id": "preflight",
      "label": "preflight probe",
      "verdict": "ok",
      "detail": "1 checks, worst verdict [ok]"
    },
    {
      "id": "resolve_mode",
      "label": "resolve isolation mode",
      "verdict": "ok",
      "detail": "userspace (recommended default)"
    },
    {
      "id": "resolve_tier",
      "label": "derive isolation tier",
      "verdict": "ok",
      "detail": "container"
    },
    {
      "id": "detect_resources",
      "label": "detect workspace resources",
      "verdict": "ok",
      "detail": "1 workspaces, 4 cpus/ws"
    },
    {
      "id": "write_config",
      "label": "write /etc/daemon/config.toml",
      "verdict": "ok",
      "detail": "committed by the daemon binary"
    },
    {
      "id": "enroll",
      "label": "link this daemon to your Velmora account or org",
      "verdict": "skipped",
      "detail": "device-link - run `corvind enroll` to approve in the dashboard"
    }
  ],
  "outcome": {
    "result": "completed"
  }
})json";
  EXPECT_EQ(render_json(plan), expected);

  auto blocked = report_with({Verdict::Fail});
  blocked.checks[0].fix = "say \"why\"";
  const std::string doc = render_json(build_plan(SetupArgs{}, blocked, 4));
  const std::string blocked_tail = R"(  "outcome": {
    "result": "blocked",
    "detail": "say \"why\""
  }
})";
  EXPECT_TRUE(doc.ends_with(blocked_tail)) << doc;
}

// Plain output uses o, | and commas between the capacity parts; fancy output uses Unicode marks
// and middle dots. The kernel mode line appears only in kernel mode. An empty report still
// renders, here with the container tier.
TEST(RenderPlanLines, PlainKernelMode) {
  SetupArgs args;
  args.mode = IsolationMode::Kernel;
  const SetupPlan plan = build_plan(args, report_with({Verdict::Ok}, true), 8);
  EXPECT_EQ(render_plan_lines(plan, true),
            "o ready to set up - review\n"
            "|  owner          -\n"
            "|  mode           kernel-enforced\n"
            "|  isolation tier microVM (KVM)\n"
            "|  data dir       /var/lib/daemon\n"
            "|  capacity       1 workspaces , 8 cpus , 1 B each\n"
            "|  will create    system user `daemon` (no shell, no home)\n"
            "|  will write     /etc/daemon/config.toml\n"
            "|  will install   systemd unit corvind.service\n"
            "|  identity       ed25519 keypair (never leaves this host)\n"
            "|  kernel mode    builds + loads qz_guard.ko (DKMS)\n"
            "|  proceed? (Y/n)\n");
  const std::string fancy = render_plan_lines(build_plan(SetupArgs{}, report_with({}), 2), false);
  EXPECT_TRUE(fancy.starts_with("◇ ready to set up — review\n│  owner          -\n"));
  EXPECT_NE(fancy.find("│  capacity       1 workspaces · 2 cpus · 1 B each\n"),
            std::string::npos);
  EXPECT_NE(fancy.find("│  isolation tier container (OCI)\n"), std::string::npos);
  EXPECT_EQ(fancy.find("kernel mode"), std::string::npos);
}

// Only the range is asserted, since the value depends on the machine running the test.
TEST(Capacity, BetweenOneAndEight) {
  const auto c = capacity();
  EXPECT_GE(c, 1u);
  EXPECT_LE(c, 8u);
}

// The key goes to identity.pem in the config's own directory, with mode 0600, and loads back as a
// valid identity. The saved config equals the kernel-mode default plus both overrides and that key
// path. A second call keeps the existing key byte for byte and drops the generated line. It still
// rewrites the config, here to userspace mode.
TEST(WriteInitialConfig, WritesConfigAndKeyOnceBesideIt) {
  TempDir dir;
  const fs::path cfg = dir / "etc" / "c.toml";
  SetupArgs args;
  args.relay_url = "wss://relay.example.test";
  args.control_plane_url = "https://cp.example.test";
  std::string out;
  ASSERT_TRUE(write_initial_config(cfg, args, IsolationMode::Kernel, out));
  const fs::path key = dir / "etc" / "identity.pem";
  EXPECT_EQ(out, "\n  wrote " + cfg.string() +
                     " (mode Kernel, 4 workspaces)\n  generated identity: " + key.string() +
                     "\n  service: systemd unit `corvind.service` - installed + started on "
                     "`corvind enroll`\n");
  auto loaded = Config::load(cfg);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config expected = Config::setup_default(IsolationMode::Kernel, "wss://relay.example.test");
  expected.control_plane_url = "https://cp.example.test";
  expected.identity_path = key;
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(file_mode(key), 0600);
  ASSERT_TRUE(enroll::identity::load(key.string()));

  const std::string first_key = read_file(key);
  out.clear();
  ASSERT_TRUE(write_initial_config(cfg, SetupArgs{}, IsolationMode::Userspace, out));
  EXPECT_EQ(read_file(key), first_key);
  EXPECT_EQ(out.find("generated identity"), std::string::npos);
  EXPECT_EQ(Config::load(cfg)->mode, IsolationMode::Userspace);
}

// A symbolic link already at the key path makes the save fail with EEXIST. The link's target is
// never created, so the key cannot land elsewhere.
TEST(WriteInitialConfig, NeverWritesThroughALinkAtTheKeyPath) {
  TempDir dir;
  const fs::path target = dir / "elsewhere.pem";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "identity.pem").c_str()), 0);
  std::string out;
  auto r = write_initial_config(dir / "c.toml", SetupArgs{}, IsolationMode::Userspace, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save identity: io error: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  // The configuration was written before the key was attempted, and stays.
  EXPECT_TRUE(Config::load(dir / "c.toml"));
}

// The relay_url override is validated before any file is written, so afterwards neither the config
// nor the key exists.
TEST(WriteInitialConfig, InvalidOverrideWritesNothing) {
  TempDir dir;
  SetupArgs args;
  args.relay_url = "https://not-a-relay";
  std::string out;
  auto r = write_initial_config(dir / "c.toml", args, IsolationMode::Userspace, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "config error: relay_url must be ws://, wss://, or mock://, got "
            "\"https://not-a-relay\"");
  EXPECT_FALSE(fs::exists(dir / "c.toml"));
  EXPECT_FALSE(fs::exists(dir / "identity.pem"));
}

}  // namespace
}  // namespace corvind::setup
