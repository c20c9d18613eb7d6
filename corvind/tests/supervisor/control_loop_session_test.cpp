// The control loop over a real multiplexed stream pair (in-memory pipe) with a
// scripted sandbox backend: the open procedure's order and outcomes, and the
// teardown when the relay closes the control stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "supervisor/cancellable_task.hpp"
#include "corvind/supervisor/control_loop.hpp"
#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/heartbeat.hpp"
#include "corvind_test/files.hpp"
#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;
namespace sb = daemon_sandbox;

// Records every call; start fails for the workspace named in `fail_start`.
class ScriptedBackend final : public sb::Sandbox {
 public:
  // Each entry is a verb plus a handle id (for create, the first character of the workspace id),
  // and the test compares the whole sequence, so only create, start, stop and destroy record;
  // pause, exec and status leave no trace.
  std::vector<std::string> calls;
  // When set, start fails only for the handle whose workspace equals this id; every other start
  // succeeds.
  std::optional<wsproto::Uuid> fail_start;

  // The handle id is "proc-" plus the first character of the UUID text, so workspace "aaaaaaaa-…"
  // gets "proc-a" and "bbbbbbbb-…" gets "proc-b"; the test needs the two ids to differ in that
  // character.
  asio::awaitable<sb::SandboxResult<sb::SandboxHandle>> create(sb::WorkspaceSpec spec) override {
    calls.push_back("create " + spec.id.to_string().substr(0, 1));
    co_return sb::SandboxHandle{.id = "proc-" + spec.id.to_string().substr(0, 1), .workspace = spec.id};
  }
  asio::awaitable<sb::SandboxResult<void>> start(sb::SandboxHandle h) override {
    calls.push_back("start " + h.id);
    // This spawn error is what the loop must turn into the reply reason "spawn/exec failed: no
    // shell" and the matching audit detail checked below.
    if (fail_start && *fail_start == h.workspace) co_return std::unexpected(sb::SandboxError::spawn("no shell"));
    co_return sb::SandboxResult<void>{};
  }
  asio::awaitable<sb::SandboxResult<void>> stop(sb::SandboxHandle h) override {
    calls.push_back("stop " + h.id);
    co_return std::unexpected(sb::SandboxError::not_found(h.id));  // teardown goes on regardless
  }
  asio::awaitable<sb::SandboxResult<void>> pause(sb::SandboxHandle) override {
    co_return sb::SandboxResult<void>{};
  }
  asio::awaitable<sb::SandboxResult<void>> destroy(sb::SandboxHandle h) override {
    calls.push_back("destroy " + h.id);
    co_return sb::SandboxResult<void>{};
  }
  asio::awaitable<sb::SandboxResult<sb::ExecResult>> exec(sb::SandboxHandle, sb::ExecRequest) override {
    co_return sb::ExecResult{};
  }
  // Every status query reports the handle as not found.
  asio::awaitable<sb::SandboxResult<sb::SandboxStatus>> status(sb::SandboxHandle h) override {
    co_return std::unexpected(sb::SandboxError::not_found(h.id));
  }
  sb::SandboxKind kind() const override { return sb::SandboxKind::Process; }
  // A fixed uid for every handle; the test expects it to appear as the listener_uid of the opened
  // workspace's table entry.
  std::optional<std::uint32_t> workload_uid(const sb::SandboxHandle&) const override { return 4321; }
};

// Wraps raw JSON text, byte for byte with no trailing newline, as an event frame on the control
// stream.
wsproto::Frame event(const std::string& json) {
  return wsproto::Frame{0, wsproto::FrameKind::Event, std::vector<std::uint8_t>(json.begin(), json.end())};
}

// Workspace a opens and b fails at start; the relay then shuts its side, and the loop must return
// true with both sandboxes gone and the table empty.
TEST(ControlLoop, FailedStartIsDestroyedAndRelayCloseTearsDown) {
  asio::io_context io;
  corvind_test::TempDir dir;
  auto audit = audit::AuditLog::open(dir.path() / "audit.jsonl");
  ASSERT_TRUE(audit.has_value());
  Config config;
  config.data_dir = dir.path();
  config.max_workspaces = 4;
  config.per_ws_cpus = 1;
  config.per_ws_mem_bytes = 1;
  config.heartbeat_interval_secs = 3600;
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string b = "bbbbbbbb-2222-4222-8222-222222222222";
  ScriptedBackend backend;
  backend.fail_start = *wsproto::Uuid::parse(b);
  // Shared with the loop so the test can inspect entries while the loop runs and check it is empty
  // after teardown.
  auto table = std::make_shared<WorkspaceTable>();
  ShutdownLatch latch;

  // The host multiplexer is the client side that opens the control stream; the relay multiplexer
  // is the server side that accepts it.
  auto pipe = tunnel::make_duplex_pipe(io.get_executor());
  tunnel::Mux host(io.get_executor(), std::move(pipe.client), tunnel::Side::Client);
  tunnel::Mux relay(io.get_executor(), std::move(pipe.server), tunnel::Side::Server);
  std::optional<bool> outcome;
  std::vector<std::string> replies;

  // Host side: open the control stream and run the loop on it; outcome stays empty until the loop
  // returns, which the relay side waits for.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto opening = host.open_stream();
    auto control = co_await std::move(opening);
    EXPECT_TRUE(control.has_value());
    auto looping = run_control_loop(ControlLoopDeps{config, backend, *audit}, std::move(*control),
                                    wsproto::DaemonId::random(), table, &latch);
    outcome = co_await std::move(looping);
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto accepting = relay.accept();
    auto stream = co_await std::move(accepting);
    EXPECT_TRUE(stream.has_value());
    // Both open requests are sent before any reply is read, and the replies are expected back in
    // the same order, a then b.
    for (const auto& w : {a, b}) {
      auto frame = event(R"({"op":"open_workspace","workspace":")" + w + R"("})");
      auto sending = tunnel::stream::send_frame(*stream, frame);
      (void)co_await std::move(sending);
    }
    // Frames that are not workspace_opened replies are passed over; the loop also stops on a read
    // error (!got) or end of stream (empty optional).
    while (replies.size() < 2) {
      auto reading = tunnel::stream::recv_frame(*stream);
      auto got = co_await std::move(reading);
      if (!got || !*got) break;
      std::string text((*got)->payload.begin(), (*got)->payload.end());
      if (text.find("workspace_opened") != std::string::npos) replies.push_back(text);
    }
    // The open workspace's entry names the user its listener must belong to.
    const auto entry = table->find(*wsproto::Uuid::parse(a));
    EXPECT_TRUE(entry.has_value() && entry->listener_uid == std::optional<std::uint32_t>(4321));
    // Shutting the relay's side ends the control stream, which is what drives the loop into
    // tearing down the open workspace.
    auto closing = stream->shutdown();
    (void)co_await std::move(closing);
    // Hold the stream until the loop has seen its end.
    asio::steady_timer t(io);
    // Polls every 10 ms because outcome is set by the other coroutine, which has no signal to
    // await.
    while (!outcome) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    io.stop();  // the multiplexer drivers would keep the context busy
  }, asio::detached);

  // The 20 s bound turns a hang into a failed assertion on outcome instead of a test that never
  // ends.
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(outcome, std::optional<bool>(true));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":true})");
  EXPECT_EQ(replies[1],
            R"({"op":"workspace_opened","workspace":")" + b + R"(","ok":false,"reason":"spawn/exec failed: no shell"})");
  // The failed start was destroyed before its answer; the open one was torn
  // down when the relay closed the stream, destroy following a failed stop.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"create a", "start proc-a", "create b", "start proc-b",
                                                     "destroy proc-b", "stop proc-a", "destroy proc-a"}));
  // Both the failed workspace and the torn-down one must have left the table.
  EXPECT_EQ(table->size(), 0u);
  const std::string log = corvind_test::read_file(dir.path() / "audit.jsonl");
  // The failed open is audited with ok false and the start error's text as the reason.
  EXPECT_NE(log.find(R"("workspace":")" + b + R"(","ok":false,"detail":{"reason":"spawn/exec failed: no shell"}})"),
            std::string::npos)
      << log;
}

// The heartbeat task beside the loop: its first heartbeat goes out at once,
// byte for byte, and a heartbeat that cannot be written ends the task with the
// warning and the latch that makes the loop treat the tunnel as lost.
TEST(HeartbeatTask, FirstBeatAtOnceAndAFailedSendLosesTheTunnel) {
  // Captures log output so the warning emitted by the failing heartbeat can be counted at the end.
  corvind_test::CapturedLog log;
  asio::io_context io;
  auto pipe = tunnel::make_duplex_pipe(io.get_executor());
  tunnel::Mux host(io.get_executor(), std::move(pipe.client), tunnel::Side::Client);
  tunnel::Mux relay(io.get_executor(), std::move(pipe.server), tunnel::Side::Server);
  const auto daemon = wsproto::DaemonId::random();
  // A one-hour interval means only the immediate first beat can arrive during the test; a missing
  // org is expected to be sent as "unenrolled".
  const HeartbeatInfo info{.daemon = daemon,
                           .org = std::nullopt,
                           .tier = wsproto::IsolationTier::Container,
                           .interval = std::chrono::hours(1)};
  std::string first;
  // Starts true and failed_lost starts false, so if the coroutine never reaches its assignments
  // both expectations fail.
  bool healthy_lost = true;
  bool failed_lost = false;
  bool done = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // A healthy stream: one heartbeat reaches the relay without waiting a period.
    auto opening = host.open_stream();
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened.has_value());
    auto accepting = relay.accept();
    auto accepted = co_await std::move(accepting);
    EXPECT_TRUE(accepted.has_value());
    // Only the writing half goes to the heartbeat; the reading half is bound to a name so it stays
    // alive until the coroutine ends.
    auto [unused_reader, half] = std::move(*opened).split();
    auto lost = std::make_shared<ShutdownLatch>();
    auto beating = heartbeat_loop(std::make_shared<ControlWriter>(ex, std::move(half)), info, lost);
    // A healthy heartbeat loop would not end on its own for an hour, so it runs as a task that can
    // be stopped once the first frame is read.
    CancellableTask beats(ex);
    beats.spawn(std::move(beating));
    auto reading = tunnel::stream::recv_frame(*accepted);
    auto got = co_await std::move(reading);
    if (got && *got) first.assign((*got)->payload.begin(), (*got)->payload.end());
    // Stopping the task must not trigger the latch; only a failed send should.
    beats.stop();
    healthy_lost = lost->triggered();

    // A stream whose writing side is already shut: the first send fails.
    auto opening2 = host.open_stream();
    auto opened2 = co_await std::move(opening2);
    EXPECT_TRUE(opened2.has_value());
    auto [unused_reader2, half2] = std::move(*opened2).split();
    // Shutting the writing half first makes the very first send fail.
    auto shutting = half2.shutdown();
    (void)co_await std::move(shutting);
    auto lost2 = std::make_shared<ShutdownLatch>();
    auto failing = heartbeat_loop(std::make_shared<ControlWriter>(ex, std::move(half2)), info, lost2);
    // Awaited directly: after the failed send the loop must return by itself, having triggered
    // lost2.
    co_await std::move(failing);
    failed_lost = lost2->triggered();
    done = true;
    io.stop();  // the multiplexer drivers would keep the context busy
  }, asio::detached);

  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  // The timestamp varies, so the beat is checked by everything before and after it; all metrics
  // are expected as zero.
  const std::string prefix = R"({"op":"heartbeat","daemon":")" + daemon.to_string() +
                             R"(","org":"unenrolled","status":{"state":"online"},"tier":"container",)"
                             R"("version":"0.1.0","ts":)";
  const std::string suffix =
      R"(,"metrics":{"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0}})";
  EXPECT_TRUE(first.starts_with(prefix) && first.ends_with(suffix)) << first;
  EXPECT_FALSE(healthy_lost);
  EXPECT_TRUE(failed_lost);
  const auto lines = log.lines();
  // Exactly one warning: it comes from the failed send, and the healthy task stopped by
  // cancellation must add none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](std::string_view l) {
                            return l.starts_with(
                                " WARN corvind::supervisor: heartbeat send failed; treating tunnel as down error=");
                          }),
            1);
}

}  // namespace
}  // namespace corvind::supervisor
