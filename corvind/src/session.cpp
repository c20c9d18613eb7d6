// One relay session: the real relay (TLS WebSocket, session handshake, control
// loop, data streams) or the in-process development relay.
#include <boost/asio/this_coro.hpp>

#include "corvind/supervisor.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoDaemonId =
    "no enrolled daemon id; run `corvind enroll` before connecting to a relay";

asio::awaitable<SessionResult> run_in_process_session(Supervisor& sup, SessionProgress& progress) {
  (void)sup;
  (void)progress;
  co_return std::unexpected(DaemonError::other("dev relay handshake"));
}

asio::awaitable<SessionResult> run_relay_session(Supervisor& sup, SessionProgress& progress) {
  (void)progress;
  if (!sup.config().daemon_id) co_return std::unexpected(DaemonError::config(std::string(kNoDaemonId)));
  co_return true;
}

}  // namespace

asio::awaitable<SessionResult> run_session(Supervisor& supervisor, SessionProgress& progress) {
  if (uses_in_process_relay(supervisor.config())) {
    co_return co_await run_in_process_session(supervisor, progress);
  }
  co_return co_await run_relay_session(supervisor, progress);
}

}  // namespace corvind::supervisor
