/*
 * Plays the relay's part on a development control stream. dev_relay_task reads frames until the
 * stream closes, fails or is cancelled, and hands each one to handle_frame. handle_frame decodes
 * event frames and logs the rest. A heartbeat updates the single registry row in DevRelayState,
 * under that state's mutex, when the daemon matches; other control messages are only logged.
 */
#include "corvind/supervisor/dev_relay.hpp"

#include <boost/asio/this_coro.hpp>

#include "support/log.hpp"

namespace corvind::dev_relay {
namespace {
constexpr std::string_view kTarget = "corvind::dev_relay";
}

// Returns a copy taken under the mutex, so a reader never sees a row half-updated by a concurrent
// heartbeat.
std::optional<RegistryRow> DevRelayState::row() const {
  std::lock_guard lock(mu_);
  return row_;
}

std::expected<void, std::string> record_heartbeat(DevRelayState& state, const wsproto::Heartbeat& heartbeat) {
  {
    std::lock_guard lock(state.mu_);
    // Only a heartbeat from the daemon the row belongs to updates it; an empty row or a different
    // daemon id falls through to the error.
    if (state.row_ && state.row_->daemon == heartbeat.daemon) {
      state.row_->status = heartbeat.status;
      state.row_->last_heartbeat = heartbeat.ts;
      return {};
    }
  }
  return std::unexpected("no registry row for daemon " + heartbeat.daemon.to_string());
}

void handle_frame(DevRelayState& state, const wsproto::DaemonId& daemon, const wsproto::Frame& frame) {
  const std::string id = daemon.to_string();
  // Non-event frames are dropped before any decoding is tried.
  if (frame.kind != wsproto::FrameKind::Event) {
    support::log::debug(kTarget, "dev relay: non-event control frame ignored",
                        {{"daemon", id}, {"kind", wsproto::debug_name(frame.kind)}});
    return;
  }
  auto message = wsproto::decode_control_message(frame.payload);
  if (!message) {
    support::log::warn(kTarget, "dev relay: undecodable control message",
                       {{"daemon", id}, {"error", message.error().message()}});
    return;
  }
  // Only heartbeats change state; a heartbeat that matches no row is logged as ignored and the
  // task keeps reading.
  if (const auto* hb = std::get_if<wsproto::Heartbeat>(&*message)) {
    if (auto r = record_heartbeat(state, *hb); !r) {
      support::log::warn(kTarget, "dev relay: heartbeat ignored", {{"daemon", id}, {"error", r.error()}});
    } else {
      support::log::debug(kTarget, "dev relay: heartbeat recorded", {{"daemon", id}, {"ts", hb->ts}});
    }
    return;
  }
  support::log::debug(kTarget, "dev relay: control message (no-op in dev M1)",
                      {{"daemon", id}, {"op", wsproto::op_name(*message)}});
}

// Each recv result is an expected holding an optional frame. An error ends the task, quietly when
// cancelled. An empty optional is an orderly close. A frame is handled inline before the next
// recv.
boost::asio::awaitable<void> dev_relay_task(RecvFrame recv, std::shared_ptr<DevRelayState> state,
                                            wsproto::DaemonId daemon) {
  for (;;) {
    auto reading = recv();
    auto next = co_await std::move(reading);
    if (!next) {
      // Stopped by the session: end quietly.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
      support::log::warn(kTarget, "dev relay: control stream recv failed",
                         {{"daemon", daemon.to_string()}, {"error", next.error()}});
      co_return;
    }
    if (!*next) {
      support::log::debug(kTarget, "dev relay: control stream closed", {{"daemon", daemon.to_string()}});
      co_return;
    }
    handle_frame(*state, daemon, **next);
  }
}

}  // namespace corvind::dev_relay
