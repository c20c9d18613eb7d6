// tunnel::connect: the host's one connection to a real relay. It checks the
// relay URL, resolves the host off the runtime's threads, opens TCP, adds TLS
// for wss://, upgrades to a WebSocket, wraps it as WsBytes, runs the relay
// session handshake and starts the client multiplexer over the same bytes.
// One attempt, no retry and no logging: the caller decides.
//
// The whole attempt, from the name lookup to the relay's answer to the proof,
// has one bound (kConnectBound): a relay, proxy or middlebox that takes the TCP
// connection and then never answers fails the attempt as Connect, naming the
// step under way ("timed out after 45 s during TLS handshake"). Once the
// session is up the connection keeps no idle time-out; only a relay that stops
// acknowledging the bytes the host has for it ends it (kWriteStallBound,
// measured by the transport on the socket's send queue).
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
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enroll/identity.hpp"
#include "tunnel/error.hpp"
#include "tunnel/relay_url.hpp"
#include "tunnel/session.hpp"
#include "tunnel/wsbytes.hpp"
#include "wsproto/ids.hpp"

namespace tunnel {

// The bound on a whole connect attempt. A healthy relay is reached in well
// under a second, and in under 30 s even with all of these at once: a
// resolver whose first server is down (5 s), a first address that never
// answers (kAddressBound), and lost packets resent after 1, 3 and 7 s. 45 s
// stays beyond that and under a minute, so a host behind a silent middlebox
// is back in its back-off schedule soon.
inline constexpr std::chrono::seconds kConnectBound{45};
// A TCP connect to one address when further addresses remain to be tried: a
// black-holed first address (IPv6 broken on the host's path, say) would
// otherwise take the kernel's two minutes, and the whole bound with them.
inline constexpr std::chrono::seconds kAddressBound{10};
// Once the session is up: how long the relay may acknowledge no byte at all
// while the host has bytes for it before the connection ends as a lost tunnel.
inline constexpr std::chrono::seconds kWriteStallBound{45};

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

// The step of an attempt under way, named in the error of an attempt that
// runs out of time.
enum class ConnectStep { Resolve, Tcp, Tls, Upgrade, Handshake };
std::string_view step_name(ConnectStep step);

// "timed out after 45 s during TLS handshake" (a bound of whole seconds shows
// in seconds, any other in milliseconds).
std::string timed_out_text(std::chrono::milliseconds bound, ConnectStep step);

// The steps up to the open WebSocket (URL, TCP, TLS, upgrade); every failure is
// Connect with the reason. `step`, when given, follows the step under way.
asio::awaitable<std::expected<std::unique_ptr<WsBytes>, TunnelError>> open_websocket(RelayUrl url,
                                                                                     TrustRoots roots,
                                                                                     ConnectStep* step = nullptr);

// A TCP connection to the first address of `endpoints` that answers, tried in
// order; every address but the last gets at most `per_address`. The last
// failure is the result ("IO error: ...").
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_tcp(
    std::vector<asio::ip::tcp::endpoint> endpoints, std::chrono::milliseconds per_address);

}  // namespace detail

}  // namespace tunnel
