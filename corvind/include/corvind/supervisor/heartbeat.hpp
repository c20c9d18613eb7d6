// Heartbeats: the Heartbeat a session sends, its audit form, the periodic
// schedule that paces it, and the one loop that sends it, in two forms: the
// heartbeat task of a real session and the in-process heartbeat loop.
//
// TickSchedule is plain arithmetic on injected time; Ticker drives it with one
// steady timer on the caller's executor and belongs to one coroutine. The
// heartbeat task runs beside the control loop, which starts and cancels it, and
// writes through the control writer it shares with the loop. The in-process
// loop runs on the session's own task and is the only writer of its control
// stream (through a control writer of its own).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvind/supervisor/audit.hpp"
#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "tunnel/mux_end.hpp"
#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"
#include "wsproto/json_value.hpp"

namespace corvind::supervisor {

// The organisation a heartbeat names when the host is not enrolled.
inline constexpr std::string_view kUnenrolledOrg = "unenrolled";

// Online, all metrics zero, the version constant.
wsproto::Heartbeat make_heartbeat(const wsproto::DaemonId& daemon,
                                  const std::optional<wsproto::OrgId>& org,
                                  wsproto::IsolationTier tier, std::int64_t ts);

// The heartbeat as the audit detail of "heartbeat.send": an object with keys
// daemon, metrics, org, status, tier, ts, version (byte order when written).
wsproto::JsonValue heartbeat_audit_detail(const wsproto::Heartbeat& heartbeat);

// Ticks at start + k * period, k = 0, 1, 2, ...: the first is due at once, a
// late tick is due at once, ticks missed meanwhile follow back to back, and the
// schedule never shifts.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period) : next_(start), period_(period) {}
  Clock::time_point next() const { return next_; }
  void advance() { next_ += period_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

// A periodic timer on a TickSchedule that starts when the Ticker is made.
class Ticker {
 public:
  Ticker(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period);
  // Completes at the next tick. A cancelled wait does not consume the tick.
  boost::asio::awaitable<void> tick();

 private:
  TickSchedule schedule_;
  boost::asio::steady_timer timer_;
};

// The timer period for `heartbeat_interval_secs`: the configured seconds, held to
// at most ten years so the clock's arithmetic cannot overflow.
std::chrono::steady_clock::duration heartbeat_period(std::uint64_t secs);

// What the heartbeat task of a real session sends, fixed when its control loop
// starts.
struct HeartbeatInfo {
  wsproto::DaemonId daemon;
  std::optional<wsproto::OrgId> org;
  wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
  std::chrono::steady_clock::duration interval;
};

// How the loss of a real session's tunnel is told when the connection (or
// the relay's side of the control stream) ended in order.
inline constexpr std::string_view kRelayClosedText = "relay closed the control stream";

// The loss of a real session's tunnel, told once. A connection that ends
// fails both the next heartbeat and the control loop's read, and the two run
// apart: whichever sees the loss first claims it and tells it, alone, as the
// loop would (an orderly end of the connection as the relay's close). Shared
// by the control loop and its heartbeat task; any thread.
class TunnelLoss {
 public:
  // True for the first caller only, which then tells the loss.
  bool claim() { return !claimed_.exchange(true); }
  // Triggered by the heartbeat task once it has claimed the loss and told it
  // (nothing runs between the two): the loop waits for it before its
  // teardown, so the tale comes first.
  ShutdownLatch heartbeat_told;
  // Whether the heartbeat task told an orderly end rather than a failure;
  // read once heartbeat_told is triggered.
  std::atomic<bool> told_orderly{false};
  // How the connection ended, none while it runs. Set before the heartbeat
  // task starts.
  std::function<std::optional<tunnel::MuxEnd>()> connection_end;
  // The shutdown the loop waits for: a heartbeat that fails once it is
  // triggered says nothing, the shutdown being the session's end. Set before
  // the heartbeat task starts; may stay null.
  ShutdownLatch* shutdown = nullptr;

 private:
  std::atomic<bool> claimed_{false};
};

// The heartbeat task of a real session: one heartbeat per tick through
// `writer`. Ends on its first encode failure (WARN "encode heartbeat failed",
// the session goes on) or send failure. A send failure during a shutdown, or
// after the control loop has claimed the loss, says nothing; otherwise the
// task claims it and tells it: INFO "relay closed the control stream" when
// the connection's end is orderly, else WARN "heartbeat send failed; treating
// tunnel as down" with the connection's end reason (the write's error while
// the connection runs); then `loss->heartbeat_told` is triggered. Otherwise
// runs until cancelled.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<ControlWriter> writer, HeartbeatInfo info,
                                            std::shared_ptr<TunnelLoss> loss);

struct DevHeartbeatParams {
  audit::AuditLog* audit = nullptr;
  wsproto::DaemonId daemon;
  std::optional<wsproto::OrgId> org;
  wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
};

// The in-process heartbeat loop: on each tick sends a heartbeat with `send`,
// audits it as "heartbeat.send" and logs DEBUG "heartbeat". Returns false when
// `shutdown` completes first (shutdown), true when a heartbeat could not be
// encoded or sent (tunnel down).
boost::asio::awaitable<bool> dev_heartbeat_loop(
    DevHeartbeatParams params, SendFrame send, std::function<boost::asio::awaitable<void>()> shutdown);

}  // namespace corvind::supervisor
