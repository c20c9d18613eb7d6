// tunnel::connect: the host's one connection to a real relay. It checks the
// relay URL, resolves the host off the runtime's threads, opens TCP, adds TLS
// for wss://, upgrades to a WebSocket, wraps it as WsBytes, runs the relay
// session handshake and starts the client multiplexer over the same bytes.
// One attempt, no retry, no time-out and no logging: the caller decides.
//
// TLS trusts only the root certificates built into the program (tests pass a
// CA of their own as an argument, never through the environment), offers TLS
// 1.3 and 1.2 with a fixed suite list and the groups the HTTPS client offers,
// checks the name (sent as SNI) or the IP address (no SNI) of the URL's host,
// and offers no ALPN, no client certificate and no renegotiation.
//
// g++ 12 destroys some temporaries twice when they sit in a co_await operand:
// pass named values (not braced temporaries) as arguments.
//
// Abandoning a call (its coroutine cancelled or destroyed, e.g. at shutdown)
// closes whatever socket it had opened at once; nothing of it outlives the call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enroll/identity.hpp"
#include "tunnel/error.hpp"
#include "tunnel/relay_url.hpp"
#include "tunnel/session.hpp"
#include "tunnel/wsbytes.hpp"
#include "wsproto/ids.hpp"

namespace tunnel {

// The roots a wss:// connection trusts: the built-in set, or exactly the
// certificates of `pem`.
struct TrustRoots {
  std::optional<std::string> pem;
};

// `key` is the caller's and must outlive the call. `options` are the
// multiplexer's (its close time-out, the report of refused streams).
asio::awaitable<std::expected<TunnelSession, TunnelError>> connect(std::string relay_url,
                                                                  wsproto::DaemonId daemon_id,
                                                                  const enroll::IdentityKey* key,
                                                                  TrustRoots roots = {},
                                                                  MuxOptions options = {});

namespace detail {
// The steps up to the open WebSocket (URL, TCP, TLS, upgrade); every failure is
// Connect with the reason.
asio::awaitable<std::expected<std::unique_ptr<WsBytes>, TunnelError>> open_websocket(RelayUrl url,
                                                                                     TrustRoots roots);
}  // namespace detail

}  // namespace tunnel
