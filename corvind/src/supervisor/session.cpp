// One relay session: the real relay (TLS WebSocket, session handshake, control
// loop, data streams) or the in-process development relay.
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "cancellable_task.hpp"
#include "log_target.hpp"
#include "corvind/supervisor/control_loop.hpp"
#include "corvind/supervisor/data_streams.hpp"
#include "corvind/supervisor/dev_relay.hpp"
#include "corvind/supervisor/drains.hpp"
#include "corvind/supervisor/heartbeat.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind/supervisor/supervisor.hpp"
#include "corvind/supervisor/unix_time.hpp"
#include "support/await_on.hpp"
#include "support/connection_threads.hpp"
#include "support/io_threads.hpp"
#include "support/log.hpp"
#include "support/test_settings.hpp"
#include "support/version.hpp"
#include "tunnel/client.hpp"
#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoDaemonId =
    "no enrolled daemon id; run `corvind enroll` before connecting to a relay";

struct SessionTimings {
  std::chrono::milliseconds stream_close = tunnel::mux::kStreamCloseTimeout;
};

// The test build may shorten the multiplexer's close time-out (whole
// milliseconds), so a test sees half-closed streams end in a second, not in tens.
SessionTimings session_timings() {
  SessionTimings t;
  if (auto ms = support::test_settings::milliseconds(support::test_settings::Setting::CloseTimeoutMs))
    t.stream_close = *ms;
  return t;
}

// The one stream the session keeps itself on its connection: the control
// stream, in use until the connection closes.
constexpr std::size_t kOwnStreams = 1;

// A relay that sent GoAway wants the host to leave: nothing new is opened,
// and the data streams under way run to their end however long that takes
// while they move (the multiplexer resets one that stops moving). Once the
// last has ended the connection is closed, which ends the control loop as a
// lost tunnel. A stream stops counting once its handler lets go of it, when
// its last bytes may still wait in the multiplexer's output: the close sends
// all that is queued, then the GoAway, and cuts the connection only when the
// relay has acknowledged nothing for the stall bound (45 s). The relay may
// close the connection itself at any moment; the control loop then sees that
// end by itself. A wait that ends because the session stopped this task says
// nothing about the relay: nothing more is done.
asio::awaitable<void> leave_on_go_away(tunnel::Mux mux) {
  auto going_away = mux.wait_go_away();
  co_await std::move(going_away);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none || mux.connection_end().has_value()) co_return;
  support::log::info(kTarget, "relay sent go away; ending the session once its streams finish");
  auto draining = mux.wait_live_streams_at_most(kOwnStreams);
  co_await std::move(draining);
  cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  mux.close();
}

// What the registry of drains sees of a connection whose close has begun.
DrainingConnection draining(tunnel::Mux mux) {
  return DrainingConnection{
      .undelivered = [mux] { return mux.undelivered(); },
      .transport_closed = [mux] { return mux.transport_closed(); },
      .cut = [mux]() mutable { mux.cut(); },
  };
}

// tunnel::connect on the executor it is spawned on (a task's result must be
// default-constructible, hence the optional; it is always set).
asio::awaitable<std::optional<std::expected<tunnel::TunnelSession, tunnel::TunnelError>>> connect_relay(
    std::string url, wsproto::DaemonId daemon_id, const enroll::IdentityKey* key, tunnel::MuxOptions options) {
  tunnel::TrustRoots roots;
  auto connecting = tunnel::connect(std::move(url), daemon_id, key, roots, std::move(options));
  co_return co_await std::move(connecting);
}

asio::awaitable<std::expected<std::optional<wsproto::Frame>, std::string>> recv_dev_frame(
    std::shared_ptr<tunnel::MuxStream> relay_end) {
  auto reading = tunnel::stream::recv_frame(*relay_end);
  auto next = co_await std::move(reading);
  if (!next) co_return std::unexpected(next.error().message());
  co_return std::move(*next);
}

// Made outside a coroutine: the check for coroutine reference parameters
// takes the copy constructor of a closure made inside one for a parameter.
dev_relay::RecvFrame dev_frames_from(std::shared_ptr<tunnel::MuxStream> relay_end) {
  return [relay_end] { return recv_dev_frame(relay_end); };
}

asio::awaitable<SessionResult> run_in_process_session(Supervisor* supervisor, SessionProgress* progress) {
  Supervisor& sup = *supervisor;
  const wsproto::DaemonId daemon = wsproto::DaemonId::random();
  std::vector<std::uint8_t> nonce;
  for (int i = 0; i < 2; ++i) {
    const auto part = wsproto::Uuid::random_v4();
    nonce.insert(nonce.end(), part.bytes.begin(), part.bytes.end());
  }
  const auto ex = task_executor(co_await asio::this_coro::executor);
  auto pipe = tunnel::make_duplex_pipe(ex);
  tunnel::MockRelay relay{.expected_key = sup.identity().public_key_bytes(), .daemon = daemon};
  auto relay_task = tunnel::MockRelayTask::start(ex, relay, std::move(pipe.server), std::move(nonce));
  auto connecting = tunnel::connect_in_process(std::move(pipe.client), &sup.identity(), relay_task);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(DaemonError::other("dev relay handshake"));
  // The daemon only writes this control stream: the development relay never
  // answers on it.
  auto writer = std::make_shared<ControlWriter>(ex, std::move(connected->control).split().second);

  const auto& config = sup.config();
  auto state = std::make_shared<dev_relay::DevRelayState>(dev_relay::RegistryRow{
      .org = config.org ? config.org->as_str() : std::string(kUnenrolledOrg),
      .fingerprint = enroll::key_fingerprint(sup.identity()),
      .version = std::string(support::kVersion),
      .daemon = daemon,
      .mode = config.mode,
      .tier = sup.tier(),
  });
  auto relay_end = std::make_shared<tunnel::MuxStream>(std::move(connected->relay_control));
  dev_relay::RecvFrame recv = dev_frames_from(std::move(relay_end));
  CancellableTask dev_relay_task(ex);
  dev_relay_task.spawn(dev_relay::dev_relay_task(std::move(recv), state, daemon));

  audit_tunnel_auth(sup.audit(), daemon, "dev");
  support::log::info(kTarget, "tunnel up (in-process dev relay)", {{"daemon", daemon.to_string()}});

  // From here on the session handles the shutdown signal itself.
  progress->running = true;
  std::function<asio::awaitable<void>()> shutdown = &shutdown_signal;
  DevHeartbeatParams params{
      .audit = &sup.audit(),
      .daemon = daemon,
      .org = config.org,
      .tier = sup.tier(),
      .interval = heartbeat_period(config.heartbeat_interval_secs),
  };
  auto beating = dev_heartbeat_loop(std::move(params), frame_sender(writer), shutdown);
  const bool tunnel_down = co_await std::move(beating);

  writer.reset();
  dev_relay_task.stop();
  co_return tunnel_down;
}

asio::awaitable<SessionResult> run_relay_session(Supervisor* supervisor, SessionProgress* progress) {
  Supervisor& sup = *supervisor;
  const auto& config = sup.config();
  if (!config.daemon_id) co_return std::unexpected(DaemonError::config(std::string(kNoDaemonId)));
  const SessionTimings timings = session_timings();
  tunnel::MuxOptions mux_options;
  mux_options.stream_close_timeout = timings.stream_close;
  mux_options.on_inbound_refused = [] {
    support::log::warn(kTarget, "relay opened more streams than the connection allows; refusing",
                       {{"limit", std::to_string(tunnel::mux::kMaxStreams)}});
  };
  // A stream turned away at the limit frees the place of one the relay has
  // ended but a workload keeps, for the stream that comes next.
  auto kept = std::make_shared<KeptStreams>();
  mux_options.on_limit_refusal = end_kept_stream_on_refusal(kept);
  // A connection that drains after its session can still be cut: its relay
  // acknowledged nothing for the stall bound, or newer drains took its place.
  mux_options.on_cut = [](std::string why) {
    support::log::warn(kTarget, "relay connection cut", {{"reason", why}});
  };
  support::ConnectionThreads* const threads = support::connection_threads();
  support::IoThreads::Lease driver_thread;
  if (threads) driver_thread = threads->connection.acquire();
  // The connection is made on its driver's thread, so the socket's readiness
  // is handled there and its completions need no hop.
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const asio::any_io_executor driver_ex = support::connection_executor(driver_thread, own);
  auto connecting = support::await_on(
      driver_ex, connect_relay(config.relay_url, *config.daemon_id, &sup.identity(), std::move(mux_options)));
  auto maybe_connected = co_await std::move(connecting);
  auto& connected = *maybe_connected;
  if (!connected) {
    // A session abandoned while connecting (the shutdown signal) has nothing
    // to report: its connect failed only because it was cancelled.
    if (progress->abandoned) co_return true;
    support::log::warn(kTarget, "relay session handshake failed", {{"error", connected.error().message()}});
    co_return true;
  }
  const wsproto::DaemonId daemon = connected->assigned.daemon_id;
  audit_tunnel_auth(sup.audit(), daemon, "wss");
  support::log::info(kTarget, "tunnel up (M1 session handshake)",
                     {{"daemon", daemon.to_string()},
                      {"org", connected->assigned.org_id.as_str()},
                      {"relay", url_for_log(config.relay_url)}});
  auto session = std::make_shared<tunnel::TunnelSession>(std::move(*connected));

  // The session's own stream: a drain after the relay's GoAway leaves it
  // alone, however far apart its heartbeats.
  auto opening = session->mux.open_stream(tunnel::StreamUse::Control);
  auto control = co_await std::move(opening);
  if (!control) {
    // The connection drains what it queued like any other that ends.
    session->mux.close();
    sup.drains().add(draining(session->mux));
    co_return std::unexpected(DaemonError::other("open control stream"));
  }

  auto table = std::make_shared<WorkspaceTable>();
  const std::int64_t started = unix_now_secs();
  // Accepted on the driver's thread; a stream alone is served there too, the
  // others on the data threads (see support::connection_threads).
  CancellableTask accept_task(driver_ex);
  accept_task.spawn(accept_data_streams(session->mux, std::string(support::kVersion), table, started,
                                        threads ? &threads->data : nullptr, kept));
  CancellableTask go_away_task(co_await asio::this_coro::executor);
  go_away_task.spawn(leave_on_go_away(session->mux));

  // From here on the control loop handles the shutdown signal itself.
  progress->running = true;
  // The loop tells how the tunnel was lost (the connection's end included),
  // at the turn that sees it.
  auto looping =
      run_control_loop(&sup, session->mux, std::move(*control), daemon, table, &process_shutdown_latch());
  const bool tunnel_down = co_await std::move(looping) != LoopEnd::Shutdown;

  accept_task.stop();
  go_away_task.stop();
  // However the session ended, its connection ends with it: every data-stream
  // handler still running sees its stream fail and closes its workspace
  // connection. What was queued for the relay still leaves in the background
  // (then the GoAway; a relay that acknowledges nothing for the stall bound is
  // cut) while the serving loop connects again, so the relay may see this
  // connection drain beside the next one; the drains are bounded in number.
  session->mux.close();
  sup.drains().add(draining(session->mux));
  session.reset();
  co_return tunnel_down;
}

}  // namespace

asio::awaitable<SessionResult> run_session(Supervisor* supervisor, SessionProgress* progress) {
  if (uses_in_process_relay(supervisor->config())) {
    co_return co_await run_in_process_session(supervisor, progress);
  }
  co_return co_await run_relay_session(supervisor, progress);
}

}  // namespace corvind::supervisor
