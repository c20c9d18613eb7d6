/*
 * Opens a client tunnel to a relay. The URL is parsed first, then one attempt (open the WebSocket,
 * then run the session handshake) races a timer. The attempt updates `step` through a pointer, so
 * a timeout message names the stage it was in. On success the WebSocket gets its write-stall bound
 * and is handed to a client-side Mux, which is returned with the relay's assignment.
 */
#include "tunnel/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "support/test_settings.hpp"
#include "tunnel/handshake.hpp"

namespace tunnel {

namespace detail {

std::string_view step_name(ConnectStep step) {
  switch (step) {
    case ConnectStep::Resolve: return "name resolution";
    case ConnectStep::Tcp: return "TCP connect";
    case ConnectStep::Tls: return "TLS handshake";
    case ConnectStep::Upgrade: return "WebSocket upgrade";
    case ConnectStep::Handshake: return "session handshake";
  }
  // Reached only for a value outside the listed enumerators.
  return "connect";
}

std::string timed_out_text(std::chrono::milliseconds bound, ConnectStep step) {
  const auto ms = bound.count();
  // Whole seconds are shown as seconds: a bound of 10000 gives "10 s", and 1500 gives "1500 ms".
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "timed out after " + amount + " during " + std::string(step_name(step));
}

}  // namespace detail

namespace {

using boost::system::error_code;

// The test build may shorten both bounds (whole milliseconds), so a test sees a
// silent relay fail in a second and a stalled one cut in a few.
std::chrono::milliseconds connect_bound() {
  using support::test_settings::Setting;
  // A zero or negative setting is ignored, so the default bound applies.
  if (auto ms = support::test_settings::milliseconds(Setting::ConnectBoundMs); ms && ms->count() > 0) return *ms;
  return kConnectBound;
}

std::chrono::milliseconds write_stall_bound() {
  using support::test_settings::Setting;
  if (auto ms = support::test_settings::milliseconds(Setting::WriteStallMs); ms && ms->count() > 0) return *ms;
  return kWriteStallBound;
}

struct Opened {
  std::unique_ptr<WsBytes> ws;
  wsproto::Assigned assigned;
};

// Everything an attempt waits for, one step after another; `step` follows it.
asio::awaitable<std::expected<Opened, TunnelError>> attempt(RelayUrl url, wsproto::DaemonId daemon_id,
                                                           const enroll::IdentityKey* key, TrustRoots roots,
                                                           detail::ConnectStep* step) {
  auto opening = detail::open_websocket(std::move(url), std::move(roots), step);
  auto ws = co_await std::move(opening);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  *step = detail::ConnectStep::Handshake;
  // The handshake is given the raw pointer; `ws` keeps ownership, so the socket lives on if the
  // handshake fails.
  auto shaking = session::handshake(ws->get(), daemon_id, key);
  auto assigned = co_await std::move(shaking);
  if (!assigned) co_return std::unexpected(std::move(assigned.error()));
  co_return Opened{std::move(*ws), std::move(*assigned)};
}

}  // namespace

asio::awaitable<std::expected<TunnelSession, TunnelError>> connect(std::string relay_url,
                                                                  wsproto::DaemonId daemon_id,
                                                                  const enroll::IdentityKey* key, TrustRoots roots,
                                                                  MuxOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto url = parse_relay_url(relay_url);
  if (!url) co_return std::unexpected(TunnelError::connect(std::move(url.error())));
  auto ex = co_await asio::this_coro::executor;

  // The attempt and its bound race; the loser is cancelled, which closes
  // whatever the attempt had opened.
  const std::chrono::milliseconds bound = connect_bound();
  // The attempt writes through `&step`. When the timer wins, this holds the last stage the attempt
  // reached.
  detail::ConnectStep step = detail::ConnectStep::Resolve;
  asio::steady_timer deadline(ex, bound);
  auto attempting = attempt(std::move(*url), daemon_id, key, std::move(roots), &step);
  auto expiring = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  // The awaitable `||` completes with whichever side finishes first and cancels the other. Index 0
  // is the attempt's result and index 1 is the timer's.
  auto race = std::move(attempting) || std::move(expiring);
  auto outcome = co_await std::move(race);
  // The timer's own error code is not examined: its finishing first counts as a timeout.
  if (outcome.index() == 1) co_return std::unexpected(TunnelError::connect(detail::timed_out_text(bound, step)));
  auto& opened = std::get<0>(outcome);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // Set before the Mux exists, because the bound must be applied before the multiplexer starts.
  opened->ws->bound_write_stalls(write_stall_bound());
  Mux mux(ex, std::move(opened->ws), Side::Client, std::move(options));
  co_return TunnelSession{std::move(mux), std::move(opened->assigned)};
}

}  // namespace tunnel
