/*
 * Builds, audits and sends the daemon's periodic heartbeats. Ticker keeps a fixed schedule that
 * starts when the ticker is made. send_beats is the shared loop: at each tick it builds a
 * heartbeat stamped with the current Unix time, encodes it and sends it, and it returns a BeatsEnd
 * saying why it stopped. heartbeat_loop runs that loop for the control loop and reports a send
 * failure through the shared TunnelLoss only when neither a shutdown nor an earlier claim came
 * first. dev_heartbeat_loop runs it until a shutdown awaitable completes, auditing each beat, and
 * returns whether the tunnel should be treated as down.
 */
#include "corvind/supervisor/heartbeat.hpp"
#include "log_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "corvind/supervisor/unix_time.hpp"
#include "support/check.hpp"
#include "support/log.hpp"
#include "support/version.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using wsproto::JsonValue;

namespace {

// Maps each state to its audit name; a value outside the five enumerators falls back to "online".
std::string_view state_name(wsproto::DaemonStatus::State s) {
  using S = wsproto::DaemonStatus::State;
  switch (s) {
    case S::Provisioning: return "provisioning";
    case S::Online: return "online";
    case S::Degraded: return "degraded";
    case S::Untrusted: return "untrusted";
    case S::Offline: return "offline";
  }
  return "online";
}
}  // namespace

wsproto::Heartbeat make_heartbeat(const wsproto::DaemonId& daemon,
                                  const std::optional<wsproto::OrgId>& org,
                                  wsproto::IsolationTier tier, std::int64_t ts) {
  // Without an org, the heartbeat carries kUnenrolledOrg parsed as an OrgId; the parse result is
  // dereferenced directly.
  auto org_id = org ? *org : *wsproto::OrgId::parse(kUnenrolledOrg);
  // The status is always online and the metrics are a default-constructed ResourceMetrics,
  // whatever the daemon's actual condition.
  return wsproto::Heartbeat{
      .daemon = daemon,
      .org = std::move(org_id),
      .status = wsproto::DaemonStatus::online(),
      .tier = tier,
      .version = std::string(support::kVersion),
      .ts = ts,
      .metrics = wsproto::ResourceMetrics{},
  };
}

JsonValue heartbeat_audit_detail(const wsproto::Heartbeat& hb) {
  JsonValue status = JsonValue::object({{"state", state_name(hb.status.state)}});
  // Only a Degraded status adds its detail text; every other state is recorded by name alone.
  if (hb.status.state == wsproto::DaemonStatus::State::Degraded) {
    status.as_object().insert_or_assign("detail", JsonValue(hb.status.detail));
  }
  const auto& m = hb.metrics;
  return JsonValue::object({
      {"daemon", hb.daemon.to_string()},
      {"org", hb.org.as_str()},
      {"status", std::move(status)},
      {"tier", wsproto::wire_name(hb.tier)},
      {"version", hb.version},
      {"ts", hb.ts},
      {"metrics", JsonValue::object({
                      {"cpu_pct", m.cpu_pct},
                      {"mem_used_bytes", m.mem_used_bytes},
                      {"mem_total_bytes", m.mem_total_bytes},
                      {"disk_free_bytes", m.disk_free_bytes},
                      {"running_workspaces", m.running_workspaces},
                  })},
  });
}

std::chrono::steady_clock::duration heartbeat_period(std::uint64_t secs) {
  // Caps the period at ten 366-day years, 316,224,000 seconds, so the cast to a signed 64-bit
  // count cannot overflow: UINT64_MAX becomes 316,224,000 s. Zero stays zero, and Ticker's check
  // rejects it.
  constexpr std::uint64_t kMaxSecs = 10ull * 366 * 24 * 60 * 60;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

Ticker::Ticker(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
    : schedule_(std::chrono::steady_clock::now(), period), timer_(ex) {
  // A zero or negative period would make every tick due at once, so construction refuses it.
  CORVIND_CHECK(period.count() > 0, "a periodic timer has a positive period");
}

asio::awaitable<void> Ticker::tick() {
  // Waits for schedule_'s next due time, not for now plus the period. The schedule advances only
  // after a wait that completes without error, so a cancelled tick leaves the same time due for
  // the next call.
  timer_.expires_at(schedule_.next());
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // cancelled: the tick stays due
  schedule_.advance();
}

namespace {

// How a run of heartbeats ended.
struct BeatsEnd {
  enum class Why { Stopped, EncodeFailed, SendFailed };
  Why why = Why::Stopped;
  std::string error;  // the failure's text
};

// Called with each heartbeat once it has been sent.
using AfterBeat = std::function<void(const wsproto::Heartbeat&)>;

// The one heartbeat loop: at each tick a heartbeat is made, encoded and sent
// with `send`, until `stop` completes first (when given; otherwise until the
// loop is cancelled) or a heartbeat cannot be encoded or sent. What a failure
// means is the caller's to say.
asio::awaitable<BeatsEnd> send_beats(HeartbeatInfo info, SendFrame send,
                                     std::function<asio::awaitable<void>()> stop, AfterBeat after) {
  using namespace asio::experimental::awaitable_operators;
  Ticker ticker(co_await asio::this_coro::executor, info.interval);
  for (;;) {
    // With a stop awaitable, stop and tick race. If stop completes first, the run ends as Stopped,
    // and the tick it interrupted stays due because of tick's rule.
    if (stop) {
      auto stopping = stop();
      auto next = ticker.tick();
      auto race = std::move(stopping) || std::move(next);
      auto which = co_await std::move(race);
      if (which.index() == 0) co_return BeatsEnd{};
    } else {
      // A cancelled tick returns without throwing, so the cancellation state is checked to end as
      // Stopped instead of sending a beat.
      auto next = ticker.tick();
      co_await std::move(next);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return BeatsEnd{};
    }
    // The timestamp comes from the wall clock when the tick fires, not from the steady schedule.
    const wsproto::Heartbeat hb = make_heartbeat(info.daemon, info.org, info.tier, unix_now_secs());
    auto frame = wsproto::encode_control_message(wsproto::ControlMessage(hb));
    if (!frame) co_return BeatsEnd{.why = BeatsEnd::Why::EncodeFailed, .error = frame.error().message()};
    auto sending = send(std::move(*frame));
    auto sent = co_await std::move(sending);
    // Any send failure ends the run; after runs only for heartbeats that were sent.
    if (!sent) co_return BeatsEnd{.why = BeatsEnd::Why::SendFailed, .error = std::move(sent.error())};
    if (after) after(hb);
  }
}

// Made outside a coroutine: the check for coroutine reference parameters
// takes the copy constructor of a closure made inside one for a parameter.
AfterBeat audit_each_beat(audit::AuditLog* log) {
  // Each sent heartbeat becomes a heartbeat.send audit record; a failed audit write is logged and
  // the loop carries on.
  return [log](const wsproto::Heartbeat& hb) {
    audit::AuditRecord record{
        .ts = hb.ts,
        .action = "heartbeat.send",
        .workspace = std::nullopt,
        .ok = true,
        .detail = heartbeat_audit_detail(hb),
    };
    if (auto r = audit::write_audit_record(*log, record); !r) log_audit_failure(r.error());
    support::log::debug(kTarget, "heartbeat",
                        {{"daemon", hb.daemon.to_string()}, {"ts", hb.ts}, {"tier", wsproto::log_name(hb.tier)}});
  };
}

}  // namespace

asio::awaitable<void> heartbeat_loop(std::shared_ptr<ControlWriter> writer, HeartbeatInfo info,
                                     std::shared_ptr<TunnelLoss> loss) {
  // With no stop awaitable and no after-callback, this run ends only by cancellation or by an
  // encode or send failure.
  auto beating = send_beats(std::move(info), frame_sender(std::move(writer)), {}, {});
  const BeatsEnd end = co_await std::move(beating);
  switch (end.why) {
    case BeatsEnd::Why::Stopped:
      co_return;
    case BeatsEnd::Why::EncodeFailed:
      // An encode failure is logged only; heartbeat_told is not triggered for it.
      support::log::warn(kTarget, "encode heartbeat failed", {{"error", end.error}});
      co_return;
    case BeatsEnd::Why::SendFailed: {
      // A send that failed because this task was cancelled is not a loss to report.
      auto after = co_await asio::this_coro::cancellation_state;
      if (after.cancelled() != asio::cancellation_type::none) co_return;
      // A shutdown is the session's end, told as such; a failure meanwhile
      // is part of it.
      if (loss->shutdown && loss->shutdown->triggered()) co_return;
      // The control loop may have seen the same end first (its stream's end
      // or failure) and told it: then nothing more is said.
      if (!loss->claim()) co_return;
      // When the connection has already ended, its end decides between orderly and failed and
      // supplies the logged reason; otherwise the send's own error text is used.
      const std::optional<tunnel::MuxEnd> ended = loss->connection_end ? loss->connection_end() : std::nullopt;
      if (ended && ended->orderly()) {
        support::log::info(kTarget, kRelayClosedText);
        // told_orderly is set before the trigger, so the control loop woken by heartbeat_told
        // reads it and ends with StreamEnded.
        loss->told_orderly = true;
      } else {
        support::log::warn(kTarget, "heartbeat send failed; treating tunnel as down",
                           {{"error", ended ? ended->reason : end.error}});
      }
      // Wakes the control loop, either in its race on heartbeat_told or in the wait it makes after
      // finding the loss already claimed.
      loss->heartbeat_told.trigger();
      co_return;
    }
  }
}

asio::awaitable<bool> dev_heartbeat_loop(DevHeartbeatParams params, SendFrame send,
                                         std::function<asio::awaitable<void>()> shutdown) {
  // Every sent beat is written to this audit log, so a null log is refused up front.
  CORVIND_CHECK(params.audit != nullptr, "the heartbeat loop audits");
  HeartbeatInfo info{.daemon = params.daemon, .org = params.org, .tier = params.tier, .interval = params.interval};
  auto beating =
      send_beats(std::move(info), std::move(send), std::move(shutdown), audit_each_beat(params.audit));
  const BeatsEnd end = co_await std::move(beating);
  switch (end.why) {
    case BeatsEnd::Why::Stopped:
      // A shutdown completing first reports false: the tunnel is not down.
      co_return false;
    case BeatsEnd::Why::EncodeFailed:
      support::log::warn(kTarget, "heartbeat send failed; treating tunnel as down", {{"error", end.error}});
      // Either failure reports true, so the caller treats the tunnel as down.
      co_return true;
    case BeatsEnd::Why::SendFailed:
      support::log::warn(kTarget, "heartbeat send failed; treating tunnel as down",
                         {{"error", "send heartbeat on control stream"}});
      co_return true;
  }
  // Reached only for a why outside the three enumerators, which is also treated as down.
  co_return true;
}

}  // namespace corvind::supervisor
