#include "tunnel/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "tunnel/handshake.hpp"

namespace tunnel {

asio::awaitable<std::expected<TunnelSession, TunnelError>> connect(std::string relay_url,
                                                                  wsproto::DaemonId daemon_id,
                                                                  const enroll::IdentityKey* key, TrustRoots roots,
                                                                  MuxOptions options) {
  auto url = parse_relay_url(relay_url);
  if (!url) co_return std::unexpected(TunnelError::connect(std::move(url.error())));
  auto ws = co_await detail::open_websocket(*url, roots);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto assigned = co_await session::handshake(ws->get(), daemon_id, key);
  if (!assigned) co_return std::unexpected(std::move(assigned.error()));
  auto ex = co_await asio::this_coro::executor;
  Mux mux(ex, std::move(*ws), Side::Client, std::move(options));
  co_return TunnelSession{std::move(mux), std::move(*assigned)};
}

}  // namespace tunnel
