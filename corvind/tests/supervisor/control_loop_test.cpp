// The control loop over a real multiplexed stream pair (in-memory pipe) with a
// scripted sandbox backend: the open procedure's order and outcomes, messages
// the relay must not send, and the teardown when the relay closes the control
// stream or the host shuts down.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "corvind/supervisor/control_loop.hpp"
#include "corvind_test/files.hpp"
#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"

namespace {

// When set, the next TCP socket this process makes is made with no descriptor
// to give: the soft RLIMIT_NOFILE is lowered to the lowest free descriptor for
// that one call and then restored, so the kernel itself refuses it (EMFILE).
// Only that call is starved. A process starved for longer starves the
// sanitizers too: UBSan's type check probes memory through a pipe, and
// without one it reports a live object as having an invalid vptr.
std::atomic<bool> control_loop_test_starve_next_tcp_socket{false};

}  // namespace

// Every socket of this test program passes through here, unchanged unless armed.
extern "C" int socket(int domain, int type, int protocol) noexcept {
  using SocketFn = int (*)(int, int, int);
  static const auto next = reinterpret_cast<SocketFn>(::dlsym(RTLD_NEXT, "socket"));
  const bool tcp = (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM;
  if (!tcp || !control_loop_test_starve_next_tcp_socket.exchange(false)) return next(domain, type, protocol);
  rlimit before{};
  const int lowest_free = ::dup(0);
  if (lowest_free < 0 || ::getrlimit(RLIMIT_NOFILE, &before) != 0) return next(domain, type, protocol);
  ::close(lowest_free);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  const bool lowered = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  const int fd = next(domain, type, protocol);
  const int error = errno;
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &before);
  errno = error;
  return fd;
}

namespace corvind::supervisor {
namespace {

namespace asio = boost::asio;
namespace sb = daemon_sandbox;

// Records every call; start fails for the workspace named in `fail_start`.
class ScriptedBackend final : public sb::Sandbox {
 public:
  std::vector<std::string> calls;
  std::optional<wsproto::Uuid> fail_start;
  // When set, a create waits until the timer is cancelled.
  asio::steady_timer* hold_create = nullptr;

  asio::awaitable<sb::SandboxResult<sb::SandboxHandle>> create(sb::WorkspaceSpec spec) override {
    calls.push_back("create " + spec.id.to_string().substr(0, 1));
    if (hold_create) (void)co_await hold_create->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return sb::SandboxHandle{.id = "proc-" + spec.id.to_string().substr(0, 1), .workspace = spec.id};
  }
  asio::awaitable<sb::SandboxResult<void>> start(sb::SandboxHandle h) override {
    calls.push_back("start " + h.id);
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
  asio::awaitable<sb::SandboxResult<sb::SandboxStatus>> status(sb::SandboxHandle h) override {
    co_return std::unexpected(sb::SandboxError::not_found(h.id));
  }
  sb::SandboxKind kind() const override { return sb::SandboxKind::Process; }
  std::optional<std::uint32_t> workload_uid(const sb::SandboxHandle&) const override { return 4321; }
};

// The host's end of the in-memory connection, which a test ends as a relay's
// connection ends: its reads then give `bytes` (if any), then `code` (eof:
// the relay closed it; another code: it failed).
class EndableTransport final : public tunnel::Transport {
 public:
  EndableTransport(asio::io_context& io, std::unique_ptr<tunnel::Transport> inner)
      : inner_(std::move(inner)), gate_(io, asio::steady_timer::time_point::max()) {}

  void end(boost::system::error_code code, std::vector<std::uint8_t> bytes = {}) {
    end_ = code;
    bytes_ = std::move(bytes);
    gate_.cancel();
  }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (!bytes_.empty()) {
        const std::size_t n = std::min(buf.size(), bytes_.size());
        std::memcpy(buf.data(), bytes_.data(), n);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return std::pair{boost::system::error_code{}, n};
      }
      if (end_) co_return std::pair{*end_, std::size_t{0}};
      auto reading = inner_->read_some(buf);
      auto ending = gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto first = co_await (std::move(reading) || std::move(ending));
      if (first.index() == 0 && !end_) co_return std::get<0>(first);
    }
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override {
    auto writing = inner_->write_all(bufs);
    co_return co_await std::move(writing);
  }
  void close() override {
    inner_->close();
    end(asio::error::operation_aborted);
  }

 private:
  std::unique_ptr<tunnel::Transport> inner_;
  asio::steady_timer gate_;
  std::optional<boost::system::error_code> end_;
  std::vector<std::uint8_t> bytes_;
};

wsproto::Frame event(const std::string& json) {
  return wsproto::Frame{0, wsproto::FrameKind::Event, std::vector<std::uint8_t>(json.begin(), json.end())};
}

// The control loop on the host's end of an in-memory connection, with what it
// borrows; the test scripts the relay's end of the control stream.
struct LoopRig {
  asio::io_context io;
  corvind_test::TempDir dir;
  std::optional<audit::AuditLog> audit;
  Config config;
  ScriptedBackend backend;
  std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
  ShutdownLatch latch;
  std::optional<LoopEnd> outcome;  // the loop's result once it has ended
  // The host's multiplexer and its transport, while run() runs.
  tunnel::Mux* host = nullptr;
  EndableTransport* host_end = nullptr;
  corvind_test::CapturedLog* log = nullptr;  // the test's, when it reads it while the loop runs

  LoopRig() {
    if (auto opened = audit::AuditLog::open(dir.path() / "audit.jsonl")) audit.emplace(std::move(*opened));
    config.data_dir = dir.path();
    config.max_workspaces = 4;
    config.per_ws_cpus = 1;
    config.per_ws_mem_bytes = 1;
    config.heartbeat_interval_secs = 3600;
  }

  // Runs the loop and `relay_side` (on the relay's end of the control stream)
  // until the loop has ended, within 20 s. The relay's end is held until then.
  void run(std::function<asio::awaitable<void>(tunnel::MuxStream*)> relay_side) {
    ASSERT_TRUE(audit.has_value());
    auto pipe = tunnel::make_duplex_pipe(io.get_executor());
    auto host_transport = std::make_unique<EndableTransport>(io, std::move(pipe.client));
    host_end = host_transport.get();
    tunnel::Mux host_mux(io.get_executor(), std::move(host_transport), tunnel::Side::Client);
    host = &host_mux;
    tunnel::Mux relay(io.get_executor(), std::move(pipe.server), tunnel::Side::Server);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto opening = host_mux.open_stream(tunnel::StreamUse::Control);
      auto control = co_await std::move(opening);
      EXPECT_TRUE(control.has_value());
      auto looping = run_control_loop(ControlLoopDeps{config, backend, *audit}, host_mux, std::move(*control),
                                      wsproto::DaemonId::random(), table, &latch);
      outcome = co_await std::move(looping);
    }, asio::detached);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto accepting = relay.accept();
      auto stream = co_await std::move(accepting);
      EXPECT_TRUE(stream.has_value());
      if (stream) {
        auto scripted = relay_side(&*stream);
        co_await std::move(scripted);
      }
      asio::steady_timer t(io);
      while (!outcome) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      io.stop();  // the multiplexer drivers would keep the context busy
    }, asio::detached);

    io.run_for(std::chrono::seconds(20));
    host = nullptr;
    host_end = nullptr;
  }
};

// Sends each text as one control message.
asio::awaitable<void> send_events(tunnel::MuxStream* stream, std::vector<std::string> messages) {
  for (const auto& json : messages) {
    auto frame = event(json);
    auto sending = tunnel::stream::send_frame(*stream, frame);
    (void)co_await std::move(sending);
  }
}

// Reads until `count` workspace_opened answers have come (or the stream ends).
asio::awaitable<std::vector<std::string>> read_acks(tunnel::MuxStream* stream, std::size_t count) {
  std::vector<std::string> replies;
  while (replies.size() < count) {
    auto reading = tunnel::stream::recv_frame(*stream);
    auto got = co_await std::move(reading);
    if (!got || !*got) break;
    std::string text((*got)->payload.begin(), (*got)->payload.end());
    if (text.find("workspace_opened") != std::string::npos) replies.push_back(text);
  }
  co_return replies;
}

TEST(ControlLoop, FailedStartIsDestroyedAndRelayCloseTearsDown) {
  corvind_test::CapturedLog log;
  LoopRig rig;
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string b = "bbbbbbbb-2222-4222-8222-222222222222";
  rig.backend.fail_start = *wsproto::Uuid::parse(b);
  std::vector<std::string> replies;

  rig.run([&](tunnel::MuxStream* stream) -> asio::awaitable<void> {
    std::vector<std::string> opens;
    for (const auto& w : {a, b}) opens.push_back(R"({"op":"open_workspace","workspace":")" + w + R"("})");
    auto sending = send_events(stream, std::move(opens));
    co_await std::move(sending);
    auto reading = read_acks(stream, 2);
    replies = co_await std::move(reading);
    // The open workspace's entry names the user its listener must belong to.
    const auto entry = rig.table->find(*wsproto::Uuid::parse(a));
    EXPECT_TRUE(entry.has_value() && entry->listener_uid == std::optional<std::uint32_t>(4321));
    auto closing = stream->shutdown();
    (void)co_await std::move(closing);
  });

  ASSERT_EQ(rig.outcome, std::optional<LoopEnd>(LoopEnd::StreamEnded));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":true})");
  EXPECT_EQ(replies[1],
            R"({"op":"workspace_opened","workspace":")" + b + R"(","ok":false,"reason":"spawn/exec failed: no shell"})");
  // The failed start was destroyed before its answer; the open one was torn
  // down when the relay closed the stream, destroy following a failed stop.
  EXPECT_EQ(rig.backend.calls, (std::vector<std::string>{"create a", "start proc-a", "create b", "start proc-b",
                                                         "destroy proc-b", "stop proc-a", "destroy proc-a"}));
  EXPECT_EQ(rig.table->size(), 0u);
  // The relay ended the stream, not the connection: the loop says so, once.
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " INFO corvind::supervisor: relay closed the control stream\n"), 1)
      << ::testing::PrintToString(lines);
  const std::string audit = corvind_test::read_file(rig.dir.path() / "audit.jsonl");
  EXPECT_NE(audit.find(R"("workspace":")" + b + R"(","ok":false,"detail":{"reason":"spawn/exec failed: no shell"}})"),
            std::string::npos)
      << audit;
}

// Waits until `holds()`, looking every 10 ms.
asio::awaitable<void> until(std::function<bool()> holds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!holds()) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Made outside a coroutine: the check for coroutine reference parameters
// takes the copy constructor of a closure made inside one for a parameter.
std::function<bool()> create_called(const ScriptedBackend* backend) {
  return [backend] { return !backend->calls.empty(); };
}
std::function<bool()> logged(corvind_test::CapturedLog* log, std::string text) {
  return [log, text] {
    const auto lines = log->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
}

// The ways a session's tunnel goes down.
enum class TunnelEnd { StreamClosed, StreamReset, PeerCloses, HostCloses, ConnectionFails, ProtocolBroken };

// Brings the end about, on the relay's end of the control stream or beneath it.
asio::awaitable<void> end_tunnel(LoopRig* rig, tunnel::MuxStream* stream, TunnelEnd what) {
  switch (what) {
    case TunnelEnd::StreamClosed: {
      auto closing = stream->shutdown();
      (void)co_await std::move(closing);
      break;
    }
    case TunnelEnd::StreamReset: stream->reset(); break;
    case TunnelEnd::PeerCloses: rig->host_end->end(asio::error::eof); break;
    case TunnelEnd::HostCloses: rig->host->close(); break;
    case TunnelEnd::ConnectionFails: rig->host_end->end(asio::error::connection_reset); break;
    case TunnelEnd::ProtocolBroken: {
      std::vector<std::uint8_t> ping_of_version_1(12, 0);
      ping_of_version_1[0] = 1;
      ping_of_version_1[1] = 2;
      rig->host_end->end(asio::error::eof, std::move(ping_of_version_1));
      break;
    }
  }
}

// The end comes while the loop is busy with an open, so the next heartbeat
// meets it before the loop reads again; the open finishes once the heartbeat
// task has told what it met (`told`). The open workspace is then torn down.
asio::awaitable<void> end_under_a_heartbeat(LoopRig* rig, tunnel::MuxStream* stream, TunnelEnd what,
                                            std::string told) {
  auto sending =
      send_events(stream, {R"({"op":"open_workspace","workspace":"aaaaaaaa-1111-4111-8111-111111111111"})"});
  co_await std::move(sending);
  auto creating = until(create_called(&rig->backend));
  co_await std::move(creating);
  auto ending = end_tunnel(rig, stream, what);
  co_await std::move(ending);
  auto telling = until(logged(rig->log, told));
  co_await std::move(telling);
  rig->backend.hold_create->cancel();
}

struct EndCase {
  const char* name;
  TunnelEnd what;
  bool heartbeat_first;
  std::string told;  // the one line, or its start
  LoopEnd end = LoopEnd::StreamEnded;
};

// Every way the tunnel goes down is told once, in one of three texts, by
// whichever of the loop and the heartbeat task meets it first, and before the
// teardown: the relay's end of the control stream, and the connection's end
// by its kind (orderly, or an error with its reason). A heartbeat that meets
// an orderly end tells it as the loop would; one that meets a failure tells
// its own warning, with the connection's reason where the connection ended.
TEST(ControlLoop, EachEndOfTheTunnelIsToldOnce) {
  const std::string closed = " INFO corvind::supervisor: relay closed the control stream\n";
  const std::string read_error = " WARN corvind::supervisor: control stream read error; treating tunnel as down error=";
  const std::string heartbeat = " WARN corvind::supervisor: heartbeat send failed; treating tunnel as down error=";
  const std::string teardown = " WARN corvind::supervisor: stop on session end failed";
  const EndCase cases[] = {
      // The heartbeat task meets the end first.
      {"a heartbeat meets a reset control stream", TunnelEnd::StreamReset, true, heartbeat, LoopEnd::HeartbeatFailed},
      {"a heartbeat meets a failed connection", TunnelEnd::ConnectionFails, true,
       heartbeat + "\"transport error: Connection reset by peer\"\n", LoopEnd::HeartbeatFailed},
      {"a heartbeat meets a broken protocol", TunnelEnd::ProtocolBroken, true,
       heartbeat + "\"protocol error: invalid version 1\"\n", LoopEnd::HeartbeatFailed},
      {"a heartbeat meets the relay's close", TunnelEnd::PeerCloses, true, closed},
      {"a heartbeat meets the host's close", TunnelEnd::HostCloses, true, closed},
      // The loop meets it first.
      {"the relay resets the control stream", TunnelEnd::StreamReset, false, read_error},
      {"the connection fails", TunnelEnd::ConnectionFails, false,
       read_error + "\"transport error: Connection reset by peer\"\n"},
      {"the relay breaks the protocol", TunnelEnd::ProtocolBroken, false,
       read_error + "\"protocol error: invalid version 1\"\n"},
      {"the relay closes the control stream", TunnelEnd::StreamClosed, false, closed},
      {"the relay closes the connection", TunnelEnd::PeerCloses, false, closed},
      {"the host closes the connection", TunnelEnd::HostCloses, false, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvind_test::CapturedLog log;
    LoopRig rig;
    rig.log = &log;
    asio::steady_timer hold(rig.io, asio::steady_timer::time_point::max());
    const TunnelEnd what = c.what;
    if (c.heartbeat_first) {
      rig.config.heartbeat_interval_secs = 1;
      rig.backend.hold_create = &hold;
      const std::string told = c.told.substr(0, c.told.find_first_of("=\n"));
      rig.run([&rig, what, told](tunnel::MuxStream* stream) { return end_under_a_heartbeat(&rig, stream, what, told); });
    } else {
      rig.run([&rig, what](tunnel::MuxStream* stream) { return end_tunnel(&rig, stream, what); });
    }
    ASSERT_EQ(rig.outcome, std::optional<LoopEnd>(c.end));
    std::vector<std::string> told;
    std::size_t told_at = 0, torn_down_at = 0;
    const auto lines = log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      if (line.starts_with(closed.substr(0, closed.size() - 1)) || line.starts_with(read_error) ||
          line.starts_with(heartbeat)) {
        told.push_back(line);
        told_at = i;
      }
      if (line.starts_with(teardown) && torn_down_at == 0) torn_down_at = i;
    }
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(told[0].starts_with(c.told)) << told[0];
    if (c.heartbeat_first) {
      ASSERT_NE(torn_down_at, 0u) << ::testing::PrintToString(lines);
      EXPECT_LT(told_at, torn_down_at) << ::testing::PrintToString(lines);
    }
  }
}

// What the relay has no business sending is skipped, not fatal: a message of
// the daemon's own kinds is logged and the loop reads on, in order (the open
// after it is answered). A shutdown ends the loop as no lost tunnel, with its
// workspaces torn down.
TEST(ControlLoop, SkipsWhatTheRelayMustNotSendAndTearsDownOnShutdown) {
  corvind_test::CapturedLog log;
  LoopRig rig;
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  std::vector<std::string> replies;

  rig.run([&](tunnel::MuxStream* stream) -> asio::awaitable<void> {
    auto sending = send_events(stream, {R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":true})",
                                        R"({"op":"ping","ts":7})",
                                        R"({"op":"open_workspace","workspace":")" + a + R"("})"});
    co_await std::move(sending);
    auto reading = read_acks(stream, 1);
    replies = co_await std::move(reading);
    rig.latch.trigger();
  });

  ASSERT_EQ(rig.outcome, std::optional<LoopEnd>(LoopEnd::Shutdown));
  EXPECT_EQ(replies, std::vector<std::string>{R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":true})"});
  EXPECT_EQ(rig.backend.calls,
            (std::vector<std::string>{"create a", "start proc-a", "stop proc-a", "destroy proc-a"}));
  EXPECT_EQ(rig.table->size(), 0u);
  const auto lines = log.lines();
  const std::string expected[] = {
      " WARN corvind::supervisor: ignoring unexpected daemon->relay message from relay op=workspace_opened\n",
      "DEBUG corvind::supervisor: control-stream ping from relay ts=7\n",
      " WARN corvind::supervisor: stop on session end failed workspace=" + a + " error=\"sandbox not found: proc-a\"\n",
  };
  for (const auto& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << ::testing::PrintToString(lines);
  }
}

// When no socket can be made to pick a port (here: no descriptor left), the
// relay is told "no free local port" and nothing of the host's error; the log
// line has it. With descriptors back, the next open is served.
TEST(ControlLoop, NoSocketForAPortIsNoFreeLocalPortToTheRelay) {
  corvind_test::CapturedLog log;
  LoopRig rig;
  const std::string a = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string open = R"({"op":"open_workspace","workspace":")" + a + R"("})";
  std::vector<std::string> replies;

  rig.run([&](tunnel::MuxStream* stream) -> asio::awaitable<void> {
    // The loop makes no TCP socket before the port picker's.
    control_loop_test_starve_next_tcp_socket = true;
    auto sending = send_events(stream, {open});
    co_await std::move(sending);
    auto reading = read_acks(stream, 1);
    auto refused = co_await std::move(reading);
    EXPECT_FALSE(control_loop_test_starve_next_tcp_socket) << "the port picker made no socket";
    auto again = send_events(stream, {open});
    co_await std::move(again);
    auto reading_again = read_acks(stream, 1);
    auto served = co_await std::move(reading_again);
    replies = refused;
    replies.insert(replies.end(), served.begin(), served.end());
    rig.latch.trigger();
  });

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0],
            R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":false,"reason":"no free local port"})");
  EXPECT_EQ(replies[1], R"({"op":"workspace_opened","workspace":")" + a + R"(","ok":true})");
  const auto lines = log.lines();
  const std::string expected = " WARN corvind::supervisor: no free local port for workspace workspace=" + a +
                               " error=\"Too many open files (os error 24)\"\n";
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace corvind::supervisor
