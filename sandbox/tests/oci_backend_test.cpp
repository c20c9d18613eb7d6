// The OCI backend against a stand-in runtime: a shell script that logs its
// arguments and acts out one answer per test, so the backend's command lines,
// outcomes and texts can be checked where no container can run.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvind_test/files.hpp"
#include "oci_test_util.hpp"
#include "sandbox/oci/backend.hpp"
#include "support/log.hpp"

namespace {

using daemon_sandbox::ExecRequest;
using daemon_sandbox::OciBackend;
using daemon_sandbox::SandboxError;
using daemon_sandbox::SandboxHandle;
using daemon_sandbox::SandboxKind;
using daemon_sandbox::SandboxState;
using oci_test::run;
namespace oci = daemon_sandbox::oci;

// Every name the backend derives (container id, bundle directory, cgroup name) follows from this
// workspace id, so the expectations below can spell those names out literally.
constexpr const char* kId = "0b8f5a52-4a4f-4b53-9d1c-2f6e7a8b9c0d";
// The container id the backend is expected to use: "daemon-ws-" followed by the workspace id, the
// same form oci::container_id produces in the config tests.
const std::string kContainer = std::string("daemon-ws-") + kId;

// Each test gets its own temporary directory holding the runtime script, its log, the bundles
// directory and a plain directory used as the cgroup parent.
class OciBackendTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a child that has already exited fails with EPIPE instead of
  // killing the whole test binary.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // The stand-in runtime: logs "$*" a line per run, then runs `body`.
  OciBackend backend(const std::string& body) {
    // The script appends "$*" before `body` runs, so every invocation leaves exactly one line even
    // when `body` exits non-zero. `body` may append further lines of its own.
    const auto script = tmp_ / "runtime";
    corvind_test::write_file(script, "#!/bin/sh\necho \"$*\" >> '" + log_path().string() + "'\n" + body + "\n");
    // owner_all makes the script executable, so the backend can run it directly as its runtime
    // program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    oci::OciSettings s;
    // The bundles land under the temporary directory, and the cgroup parent is an ordinary
    // directory there, so the freeze-file test can create the workspace's cgroup directory by
    // hand.
    s.bundles_dir = tmp_ / "bundles";
    s.cgroup_parent = (tmp_ / "cgroup").string();
    s.runtime_program = script;
    return OciBackend(std::move(s));
  }
  std::filesystem::path log_path() const { return tmp_ / "runtime.log"; }
  std::string runtime_log() const { return corvind_test::read_file(log_path()); }
  std::filesystem::path bundle() const { return tmp_ / "bundles" / kId; }
  // The handle create is expected to return, which is what start, stop, pause, exec, status and
  // destroy are called with. It holds the container id, the parsed workspace id and the Oci kind.
  SandboxHandle handle() const { return {kContainer, *wsproto::Uuid::parse(kId), SandboxKind::Oci}; }

  corvind_test::TempDir tmp_{"corvind-oci"};
};

TEST_F(OciBackendTest, CreateRunsTheRuntimeWithNullStdioAndACaptureFile) {
  // Create only succeeds if standard error is redirected into a file ending in create.stderr; any
  // other target makes the script exit 9. The second log line records where standard input and
  // standard output point.
  auto b = backend("echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" >> '" + log_path().string() +
                   "'; readlink /proc/$$/fd/2 | grep -q 'create.stderr$' || exit 9");
  auto h = run(b.create(oci_test::spec_for(kId)));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, handle());
  EXPECT_TRUE(b.has_container(kContainer));
  // There are two log lines: the script's own "$*" line with the create subcommand, bundle path
  // and container id, then the body's line showing that fds 0 and 1 are /dev/null.
  EXPECT_EQ(runtime_log(), "create --bundle " + bundle().string() + " " + kContainer + "\n/dev/null /dev/null\n");
  EXPECT_TRUE(std::filesystem::exists(bundle() / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(bundle() / "create.stderr"));
  // No prepare_rootfs hook is set, so the rootfs directory is created but left empty.
  EXPECT_TRUE(std::filesystem::is_empty(bundle() / "rootfs"));

  // A second create of the same workspace replaces the entry.
  ASSERT_TRUE(run(b.create(oci_test::spec_for(kId))).has_value());
  EXPECT_TRUE(b.has_container(kContainer));
}

TEST_F(OciBackendTest, CreateFailuresLeaveNoEntry) {
  auto spec = oci_test::spec_for(kId);
  // Every runtime call fails with padded text on standard error. Each case below shows a different
  // stage at which create stops.
  auto b = backend("echo '   no such bundle thing  ' >&2; exit 1");

  // Empty entrypoint: refused before anything is written.
  auto empty = spec;
  empty.entrypoint.clear();
  auto r = run(b.create(empty));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("OCI bundle requires a non-empty entrypoint"));
  // Not even the bundles directory exists, which shows the entrypoint is checked before any file
  // is written.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "bundles"));

  // An allowlist entry without a port: config.json stays, the runtime never runs.
  auto bad = spec;
  bad.policy.emplace();
  bad.policy->net = wsproto::NetPolicy::allowlist({"ok.example:443", "api.example.com"});
  r = run(b.create(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Unsupported);
  EXPECT_EQ(r.error().text(),
            "egress allowlist entry api.example.com is invalid (missing ':port'); refusing to shape a workspace "
            "with an un-renderable net policy (PLAN \u00a76 fail-closed)");
  EXPECT_TRUE(std::filesystem::exists(bundle() / "config.json"));
  // The log file only appears when the script runs, so its absence proves the runtime was never
  // invoked for this case.
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  // The runtime's failure, its standard error trimmed.
  r = run(b.create(spec));
  ASSERT_FALSE(r.has_value());
  // The blanks around the runtime's standard error are trimmed, and the text is joined to the exit
  // status with an em dash.
  EXPECT_EQ(r.error(), SandboxError::spawn("oci create: runtime exited 1 \u2014 no such bundle thing"));
  EXPECT_TRUE(std::filesystem::exists(bundle() / "create.stderr"));
  // The failed create leaves create.stderr in the bundle, but the backend's table has no entry for
  // the container.
  EXPECT_FALSE(b.has_container(kContainer));

  // A subordinate range that fails its check.
  oci::OciSettings small;
  small.bundles_dir = tmp_ / "other";
  // A count of 1000 is below the 65536 that check_id_range demands, so create reports Unsupported.
  small.subgid = {100000, 1000};
  r = run(OciBackend(small).create(spec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Unsupported);
  EXPECT_TRUE(r.error().text().starts_with("subgid allocation too small")) << r.error().text();

  // A runtime that cannot be started.
  oci::OciSettings missing;
  missing.bundles_dir = tmp_ / "third";
  // A path that does not exist: the spawn failure carries the OS error text and errno 2.
  missing.runtime_program = tmp_ / "no-such-runtime";
  r = run(OciBackend(missing).create(spec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("oci create: spawn crun: No such file or directory (os error 2)"));
}

TEST_F(OciBackendTest, StartAndPauseNeedATableEntry) {
  auto b = backend("exit 0");
  // The loop goes through member-function pointers, so start and pause share the same assertions.
  // Without a prior create neither has a table entry, and both fail with not_found before touching
  // the runtime.
  for (auto op : {&OciBackend::start, &OciBackend::pause}) {
    auto r = run((b.*op)(handle()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SandboxError::not_found(kContainer));
  }
  EXPECT_FALSE(std::filesystem::exists(log_path()));  // no program ran
}

TEST_F(OciBackendTest, StartReportsTheRuntimesFailure) {
  // The body fails only when $1 is "start", so create succeeds. The leading blanks and trailing
  // blank lines on standard error are expected to be trimmed away.
  auto b = backend("case $1 in start) printf '  container not created\\n\\n' >&2; exit 1;; esac; exit 0");
  ASSERT_TRUE(run(b.create(oci_test::spec_for(kId))).has_value());
  auto r = run(b.start(handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("oci start: runtime exited 1 \u2014 container not created"));
}

TEST_F(OciBackendTest, EgressIsNeverLoadedIntoTheDaemonsNetworkNamespace) {
  // The runtime reports this test process as the container's init: a container
  // sharing the daemon's network namespace.
  auto b = backend("case $1 in state) echo '{\"status\":\"created\",\"pid\":" + std::to_string(::getpid()) +
                   "}';; esac; exit 0");
  auto spec = oci_test::spec_for(kId);
  spec.policy.emplace();
  // With a relay_only policy the config tests show one namespace fewer than with deny. Since the
  // script reports this test process as the container's init, the backend sees an init sharing its
  // own network namespace.
  spec.policy->net = wsproto::NetPolicy::relay_only();
  ASSERT_TRUE(run(b.create(spec)).has_value());
  auto r = run(b.start(handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Spawn);
  EXPECT_NE(r.error().text().find("shares the daemon's network namespace"), std::string::npos) << r.error().text();
  // No log line contains "start": neither the container id nor the bundle path does. So this
  // proves the refusal came before the runtime's start.
  EXPECT_EQ(runtime_log().find("start"), std::string::npos);  // the runtime's start never ran

  // No usable pid: refused as well, before the runtime's start.
  auto nopid = backend("case $1 in state) echo '{\"status\":\"created\",\"pid\":0}';; esac; exit 0");
  ASSERT_TRUE(run(nopid.create(spec)).has_value());
  r = run(nopid.start(handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("no init process id"), std::string::npos) << r.error().text();
}

TEST_F(OciBackendTest, StopOfAnUnknownContainerSucceedsWithoutSigkill) {
  // Every subcommand exits 1. Stop takes the failed state query as "already gone" and returns
  // success after one SIGTERM, with no SIGKILL, as the exact log shows.
  auto b = backend("exit 1");
  ASSERT_TRUE(run(b.stop(handle())).has_value());
  EXPECT_EQ(runtime_log(), "kill " + kContainer + " SIGTERM\nstate " + kContainer + "\n");
}

TEST_F(OciBackendTest, StopPollsUntilStopped) {
  // Running for the first two polls, then stopped.
  const auto counter = (tmp_ / "polls").string();
  // A counter file numbers the state calls 0, 1, 2. Calls 0 and 1 (n < 2) report running and call
  // 2 reports stopped, giving three state lines after the kill.
  auto b = backend("case $1 in state) n=$(cat '" + counter + "' 2>/dev/null || echo 0); echo $((n+1)) > '" +
                   counter + "'; if [ $n -lt 2 ]; then echo '{\"status\":\"running\"}'; else echo " +
                   "'{\"status\":\"stopped\",\"pid\":0}'; fi;; esac; exit 0");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(b.stop(handle())).has_value());
  // Three polls mean two waits between them, and together these take at least 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(runtime_log(), "kill " + kContainer + " SIGTERM\nstate " + kContainer + "\nstate " + kContainer +
                               "\nstate " + kContainer + "\n");
}

TEST_F(OciBackendTest, StopFallsBackToSigkillAndThenGivesUp) {
  // Running until SIGKILL arrives, then stopped.
  const auto killed = (tmp_ / "killed").string();
  // The script reports stopped only once a kill with SIGKILL has touched the marker. $3 is the
  // signal because $1 is "kill" and $2 the container id.
  auto b = backend("case $1 in kill) [ \"$3\" = SIGKILL ] && touch '" + killed +
                   "';; state) [ -e '" + killed + "' ] && echo '{\"status\":\"stopped\"}' || " +
                   "echo '{\"status\":\"running\"}';; esac; exit 0");
  // The settings are copied from `b`, so the same script and log are reused. Only stop_wait is cut
  // to 300 ms, so the SIGTERM grace period runs out quickly.
  oci::OciSettings s = b.settings();
  s.stop_wait = std::chrono::milliseconds(300);
  OciBackend quick(s);
  ASSERT_TRUE(run(quick.stop(handle())).has_value());
  const auto log = runtime_log();
  const auto term = log.find("kill " + kContainer + " SIGTERM\n");
  const auto kill = log.find("kill " + kContainer + " SIGKILL\n");
  ASSERT_TRUE(term != std::string::npos && kill != std::string::npos) << log;
  EXPECT_LT(term, kill);
  // After SIGKILL the backend polls state once more and sees stopped, so the log ends on a state
  // line.
  EXPECT_TRUE(log.ends_with("state " + kContainer + "\n"));

  // A container that never stops: the error names it.
  auto stuck = backend("case $1 in state) echo '{\"status\":\"paused\"}';; esac; exit 0");
  s = stuck.settings();
  s.stop_wait = std::chrono::milliseconds(200);
  auto r = run(OciBackend(s).stop(handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("oci stop: container " + kContainer + " did not stop after SIGKILL"));
}

TEST_F(OciBackendTest, PauseWritesTheFreezeFile) {
  auto b = backend("exit 0");
  ASSERT_TRUE(run(b.create(oci_test::spec_for(kId))).has_value());
  // Pause writes "1" into <cgroup_parent>/ws-<id>/cgroup.freeze. The script runtime never creates
  // that directory, so the first pause fails with an Io error.
  const auto freeze = tmp_ / "cgroup" / (std::string("ws-") + kId) / "cgroup.freeze";
  auto r = run(b.pause(handle()));
  ASSERT_FALSE(r.has_value());  // no cgroup directory yet
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Io);
  std::filesystem::create_directories(freeze.parent_path());
  // Resetting the file to "0" before each pause shows that pause writes the value itself and can
  // be repeated.
  for (int i = 0; i < 2; ++i) {
    corvind_test::write_file(freeze, "0");
    ASSERT_TRUE(run(b.pause(handle())).has_value());
    EXPECT_EQ(corvind_test::read_file(freeze), "1");
  }
}

TEST_F(OciBackendTest, ExecPassesTheCommandAndReportsItsEnd) {
  // The stand-in runs the command after "exec <id>" itself.
  auto b = backend("case $1 in exec) shift 2; exec \"$@\";; esac; exit 0");
  // The result fields are out, err, status and timed_out. Case 1: the input is echoed by cat,
  // stderr is kept separate, and the status is 3. Case 2: with no input, read hits end of file, so
  // x is empty. Case 3: death by SIGTERM is reported as 137, not a time-out. Case 4: after the 1 s
  // time-out, output is empty despite the echo, the status is 137 and timed_out is set. Case 5: a
  // timeout of UINT64_MAX still lets a quick command finish normally.
  struct Case {
    std::vector<std::string> cmd;
    std::optional<std::string> input;
    std::optional<std::uint64_t> timeout;
    daemon_sandbox::ExecResult expected;
  } cases[] = {
      {{"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "in put", std::nullopt, {"in put", "err\n", 3, false}},
      {{"/bin/sh", "-c", "test -t 0 || read x; echo \"[$x]\""}, std::nullopt, std::nullopt, {"[]\n", "", 0, false}},
      {{"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, std::nullopt, {"", "", 137, false}},
      {{"/bin/sh", "-c", "echo partial; exec sleep 60"}, std::nullopt, 1, {"", "", 137, true}},
      {{"/bin/sh", "-c", "echo quick"}, std::nullopt, UINT64_MAX, {"quick\n", "", 0, false}},
  };
  for (const auto& c : cases) {
    ExecRequest req;
    req.cmd = c.cmd;
    req.stdin = c.input;
    req.timeout_secs = c.timeout;
    const auto begin = std::chrono::steady_clock::now();
    auto r = run(b.exec(handle(), req));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.cmd.back();
    // The 1 s time-out ends the 60 s sleep; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15)) << c.cmd.back();
  }
  // "$*" joins the arguments with single spaces, so the first case's shell script appears unquoted
  // after "exec <container>".
  EXPECT_TRUE(runtime_log().starts_with("exec " + kContainer + " /bin/sh -c cat; echo err >&2; exit 3\n"));

  // A default request has an empty command and is refused before anything runs.
  auto r = run(b.exec(handle(), ExecRequest{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("exec requires a non-empty command"));
}

TEST_F(OciBackendTest, StatusReadsTheRuntimesReport) {
  // A failing state query is not an error: status reports Gone with no pid.
  auto gone = backend("echo 'container does not exist' >&2; exit 1");
  auto s = run(gone.status(handle()));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (daemon_sandbox::SandboxStatus{handle(), std::nullopt, SandboxState::Gone}));

  // The pid and status come straight from the runtime's state JSON.
  auto running = backend("echo '{\"ociVersion\":\"1.0.0\",\"id\":\"x\",\"pid\":4242,\"status\":\"running\"}'");
  s = run(running.status(handle()));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (daemon_sandbox::SandboxStatus{handle(), 4242u, SandboxState::Running}));
}

// Mapping: creating and created become Created, running becomes Running, paused becomes Frozen,
// stopped becomes Stopped, and anything else, including malformed or empty text, becomes Gone. A
// pid is kept only if it is a positive integer that fits in 32 bits, so 0, -1, 1.5, "9" and
// 4294967296 give none. Pid and status are read independently: a numeric status still yields pid
// 9.
TEST(OciRuntimeState, StatusAndPidTable) {
  struct Case {
    std::string json;
    SandboxState state;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {R"({"status":"creating","pid":7})", SandboxState::Created, 7},
      {R"({"status":"created","pid":4294967295})", SandboxState::Created, 4294967295u},
      {R"({"pid":12,"status":"running"})", SandboxState::Running, 12},
      {R"({"status":"paused"})", SandboxState::Frozen, std::nullopt},
      {R"({"status":"stopped","pid":0})", SandboxState::Stopped, std::nullopt},
      {R"({"status":"exploded","pid":4294967296})", SandboxState::Gone, std::nullopt},
      {R"({"status":"running","pid":-1})", SandboxState::Running, std::nullopt},
      {R"({"status":"running","pid":1.5})", SandboxState::Running, std::nullopt},
      {R"({"status":"running","pid":"9"})", SandboxState::Running, std::nullopt},
      {R"({"status":7,"pid":9})", SandboxState::Gone, 9},
      {R"(["running"])", SandboxState::Gone, std::nullopt},
      {R"({"status":"running")", SandboxState::Gone, std::nullopt},
      {"", SandboxState::Gone, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OciBackend::parse_runtime_state(c.json), c.state) << c.json;
    EXPECT_EQ(OciBackend::parse_runtime_pid(c.json), c.pid) << c.json;
  }
}

TEST_F(OciBackendTest, DestroyRemovesTheBundleAndForgetsTheEntry) {
  std::vector<std::string> lines;
  // Log lines at warn level and above are captured, so the test can show that only the repeated
  // destroy warns.
  support::log::install(*support::log::Filter::parse("warn"), false,
                        [&](std::string_view line) { lines.emplace_back(line); });

  const auto fail_flag = (tmp_ / "fail-delete").string();
  // The delete subcommand fails only while the flag file exists, so the same backend can first
  // fail and then succeed.
  auto b = backend("case $1 in delete) [ -e '" + fail_flag +
                   "' ] && { echo ' delete failed ' >&2; exit 1; };; esac; exit 0");
  ASSERT_TRUE(run(b.create(oci_test::spec_for(kId))).has_value());

  corvind_test::write_file(fail_flag, "");
  auto r = run(b.destroy(handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("oci destroy: runtime exited 1 \u2014 delete failed"));
  // A failed runtime delete keeps both the table entry and the bundle, so destroy can be retried.
  EXPECT_TRUE(b.has_container(kContainer));
  EXPECT_TRUE(std::filesystem::exists(bundle()));

  std::filesystem::remove(fail_flag);
  ASSERT_TRUE(run(b.destroy(handle())).has_value());
  EXPECT_FALSE(std::filesystem::exists(bundle()));
  EXPECT_FALSE(b.has_container(kContainer));
  EXPECT_TRUE(lines.empty());
  // Destroy calls the runtime's delete with --force.
  EXPECT_TRUE(runtime_log().ends_with("delete --force " + kContainer + "\n"));

  // Again, with the bundle already gone: a warning, and success.
  ASSERT_TRUE(run(b.destroy(handle())).has_value());
  // The sink is removed before `lines` is read, so nothing appends to the vector it captures by
  // reference after this point.
  support::log::uninstall_for_tests();
  ASSERT_EQ(lines.size(), 1u);
  // The warning comes from removing a bundle directory that no longer exists. It names the
  // directory and the OS error, while destroy still returns success.
  EXPECT_NE(lines[0].find("WARN daemon_sandbox::oci::runtime: oci destroy: bundle dir cleanup failed "
                          "(container already deleted) dir=" + bundle().string()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory (os error 2)"), std::string::npos) << lines[0];
}

}  // namespace
