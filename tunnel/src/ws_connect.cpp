// The relay connection up to the open WebSocket: name resolution, TCP, TLS and
// the upgrade. TLS itself runs in tls_transport.cpp.
#include "tunnel/client.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "support/tls_policy.hpp"
#include "support/runtime.hpp"
#include "tls_transport.hpp"
#include "ws_upgrade.hpp"

namespace tunnel {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

// TLS 1.3 suites, then the TLS 1.2 suites, each in order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// Every failure of open_websocket carries the connect kind, and only the text says which step
// failed.
std::unexpected<TunnelError> connect_error(std::string text) {
  return std::unexpected(TunnelError::connect(std::move(text)));
}

std::string io_text(const error_code& ec) { return "IO error: " + IoError::from(ec).message(); }

// Takes the oldest queued OpenSSL error, then clears the rest so a later call does not report a
// stale one; with an empty queue the text is "unknown error".
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A client context built afresh for each connection; every setting that the
// system's OpenSSL configuration could otherwise supply is set here.
std::expected<asio::ssl::context, std::string> tls_context(TrustRoots roots) {
  // The method allows every version; the setters below narrow the range to TLS 1.2 through 1.3.
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected("TLS error: " + openssl_error_text());
  // Each early return after this frees the context through ctx.
  asio::ssl::context ctx(raw);  // owns `raw` from here
  // The chain stops at the first setter that fails, so openssl_error_text reports that setter's
  // error.
  bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(raw, kTls13Suites) == 1 && SSL_CTX_set_cipher_list(raw, kTls12Suites) == 1 &&
            SSL_CTX_set1_groups_list(raw, std::string(support::kTlsGroups).c_str()) == 1;
  if (!ok) return std::unexpected("TLS error: " + openssl_error_text());
  SSL_CTX_set_security_level(raw, 2);
  // Renegotiation and compression are turned off. Clearing the legacy options refuses servers that
  // lack secure renegotiation.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(raw, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  // With no callback, the handshake fails whenever the chain does not verify against the store;
  // tls_failure reads the reason back.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);

  // The trust store holds exactly the given roots; the system's store and
  // SSL_CERT_FILE/SSL_CERT_DIR are never consulted.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected("TLS error: " + openssl_error_text());
  // The context takes ownership of the store, so later returns free it along with ctx.
  SSL_CTX_set_cert_store(raw, store);
  // Given roots replace the built-in bundle rather than being added to it.
  const std::string_view pem = roots.pem ? std::string_view(*roots.pem) : support::builtin_root_certificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected("TLS error: " + openssl_error_text());
  int added = 0;
  // Reading stops at the end of the text or at the first block that does not parse. The store
  // keeps its own reference, so each certificate is freed here, and only those actually added are
  // counted.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text leaves an error behind
  // An empty store would fail every verification, so it is refused up front with a clear text.
  if (added == 0) return std::unexpected("TLS error: no trusted root certificates");
  return ctx;
}

bool is_loopback_endpoint(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127);
}

// Carries a lookup's answer across threads: an empty error means the endpoints are the result.
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// Blocking getaddrinfo. AI_NUMERICSERV skips the services database because the port is passed as
// digits, and AF_UNSPEC returns both families in the resolver's order.
Lookup lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  Lookup out;
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    // EAI_SYSTEM leaves the reason in errno rather than in the return code.
    out.error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      // Copies the raw socket address into the endpoint's storage; resize records its true length
      // for the family.
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      out.endpoints.push_back(ep);
    }
  }
  freeaddrinfo(res);
  return out;
}

bool not_loopback_endpoint(const tcp::endpoint& ep) { return !is_loopback_endpoint(ep); }

using LookupChannel = asio::experimental::concurrent_channel<void(error_code, Lookup)>;

// Runs the lookup on the blocking pool (or a thread of its own outside the
// daemon's runtime); its answer goes to `channel`.
void start_lookup(std::shared_ptr<LookupChannel> channel, std::string host, std::uint16_t port) {
  // The job shares ownership of the channel, so a coroutine that stops waiting does not free it
  // under the job. try_send never blocks, and an answer it cannot deliver is dropped.
  auto job = [channel = std::move(channel), host = std::move(host), port] {
    channel->try_send(error_code{}, lookup(host, port));
  };
  if (auto* runtime = support::Runtime::current()) {
    asio::post(runtime->blocking_pool().get_executor(), std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

// Resolves a name on the blocking pool. The wait is cancellable: an abandoned
// lookup finishes on its own thread and its answer is dropped.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(RelayUrl url) {
  // A literal address needs no lookup and no thread.
  if (url.host_is_address) {
    error_code ec;
    const auto address = asio::ip::make_address(url.host, ec);
    if (ec) co_return std::unexpected("IO error: " + ec.message());
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, url.port)};
  }
  auto ex = co_await asio::this_coro::executor;
  // With capacity 1, the job's single send is buffered even if the receive has not started yet.
  auto channel = std::make_shared<LookupChannel>(ex, 1);
  start_lookup(channel, url.host, url.port);
  // as_tuple turns cancellation into an error code instead of an exception.
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_text(ec));
  if (!result.error.empty()) co_return std::unexpected("IO error: " + result.error);
  if (result.endpoints.empty()) co_return std::unexpected("IO error: could not resolve to any address");
  co_return std::move(result.endpoints);
}

// The handshake error alone is often generic, so the verification result is appended when it names
// a certificate problem.
std::string tls_failure(const error_code& ec, SSL* ssl) {
  std::string text = "TLS error: " + ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  return text;
}

}  // namespace

namespace detail {

// Tries the addresses in order on one socket. Every attempt but the last races against
// `per_address`, and the last has no bound of its own. It returns the first success, or else the
// last attempt's error; an empty list yields host_not_found.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_tcp(std::vector<tcp::endpoint> endpoints,
                                                                     std::chrono::milliseconds per_address) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  error_code last = asio::error::host_not_found;
  asio::steady_timer bound(ex);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    error_code ignored;
    // Drops the previous attempt's half-open socket; async_connect opens it again for the next
    // endpoint's family.
    socket.close(ignored);
    if (i + 1 == endpoints.size()) {
      auto [ec] = co_await socket.async_connect(endpoints[i], asio::as_tuple(asio::use_awaitable));
      last = ec;
    } else {
      // Not the last address: a silent one gives way to the next in time.
      bound.expires_after(per_address);
      auto connecting = socket.async_connect(endpoints[i], asio::as_tuple(asio::use_awaitable));
      auto expiring = bound.async_wait(asio::as_tuple(asio::use_awaitable));
      // Whichever side finishes first cancels the other.
      auto race = std::move(connecting) || std::move(expiring);
      auto outcome = co_await std::move(race);
      // Index 0 means the connect finished first, with success or its own error; index 1 means the
      // timer won, reported as timed_out.
      last = outcome.index() == 0 ? std::get<0>(std::get<0>(outcome)) : error_code(asio::error::timed_out);
    }
    if (!last) co_return std::move(socket);
  }
  co_return std::unexpected(io_text(last));
}

asio::awaitable<std::expected<std::unique_ptr<WsBytes>, TunnelError>> open_websocket(RelayUrl url,
                                                                                     TrustRoots roots,
                                                                                     ConnectStep* step) {
  auto ex = co_await asio::this_coro::executor;
  // The step is set before each stage, so after a failure the caller can tell which stage failed.
  if (step) *step = ConnectStep::Resolve;
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return connect_error(std::move(endpoints.error()));
  if (!url.secure) {
    // Plaintext goes only to loopback, whatever a name resolved to.
    std::erase_if(*endpoints, not_loopback_endpoint);
    if (endpoints->empty()) co_return connect_error("IO error: " + url.host + " resolved to no loopback address");
  }

  if (step) *step = ConnectStep::Tcp;
  auto connecting = connect_tcp(std::move(*endpoints), kAddressBound);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connect_error(std::move(connected.error()));
  tcp::socket socket = std::move(*connected);
  // The multiplexer already gathers frames into large writes; Nagle would only
  // hold back the small ones (window updates, replies) for the peer's delayed ACK.
  error_code nodelay_ignored;
  // A failure here only costs latency, so it is ignored.
  socket.set_option(tcp::no_delay(true), nodelay_ignored);

  std::unique_ptr<Transport> lower;
  if (url.secure) {
    auto ctx = tls_context(roots);
    if (!ctx) co_return connect_error(std::move(ctx.error()));
    // The SSL object takes its own reference on the context, so ctx leaving scope at the end of
    // this block does not free what `ssl` uses.
    SSL* ssl = SSL_new(ctx->native_handle());
    if (ssl == nullptr) co_return connect_error("TLS error: " + openssl_error_text());
    // The transport owns `ssl` from here.
    auto tls = std::make_unique<detail::TlsTransport>(std::move(socket), ssl);
    // These are the connection's own verification parameters, so changes apply to this connection
    // only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (url.host_is_address) {
      // A literal address is matched against the certificate's IP entries, and no SNI is sent for
      // it.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
        co_return connect_error("TLS error: " + openssl_error_text());
      }
    } else {
      std::string name = url.host;
      // A trailing dot is removed before both SNI and the name check: "relay.example." becomes
      // "relay.example".
      if (name.ends_with('.')) name.pop_back();
      // A wildcard must be the whole leftmost label, so a pattern like "re*.example" does not
      // match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // SNI sends the name to the server, and set1_host makes verification check the certificate
      // against it.
      if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        co_return connect_error("TLS error: " + openssl_error_text());
      }
    }
    if (step) *step = ConnectStep::Tls;
    auto shaking = tls->handshake();
    if (auto ec = co_await std::move(shaking); ec) co_return connect_error(tls_failure(ec, ssl));
    lower = std::move(tls);
  } else {
    lower = std::make_unique<detail::TcpTransport>(std::move(socket));
  }

  if (step) *step = ConnectStep::Upgrade;
  // A fresh key is made for each connection; check_response compares the relay's
  // Sec-WebSocket-Accept with the value derived from it.
  const std::string key = upgrade::make_key();
  const std::string request = upgrade::request(url, key);
  const std::array<asio::const_buffer, 1> out{asio::buffer(request)};
  if (auto ec = co_await lower->write_all(out); ec) co_return connect_error(io_text(ec));

  std::vector<std::uint8_t> head(upgrade::kMaxResponseHead);
  std::size_t have = 0;
  std::size_t head_end = 0;
  while (head_end == 0) {
    // A full buffer with no blank line is refused, which bounds the head at kMaxResponseHead.
    if (have == head.size()) co_return connect_error("HTTP error: response head too large");
    auto [ec, n] = co_await lower->read_some(asio::buffer(head.data() + have, head.size() - have));
    // The terminator may straddle two reads, so the search restarts three bytes back. If the last
    // read ended in "\r\n\r" at have=100, the search from 97 finds it once "\n" arrives.
    const std::size_t from = have >= 3 ? have - 3 : 0;
    have += n;
    const std::string_view seen(reinterpret_cast<const char*>(head.data()), have);
    // The blank line is checked before the error, so bytes that complete the head still count even
    // if an error arrives with them.
    if (const std::size_t at = seen.find("\r\n\r\n", from); at != std::string_view::npos) {
      head_end = at + 4;
    } else if (ec == asio::error::eof) {
      co_return connect_error("IO error: the relay closed the connection during the WebSocket upgrade");
    } else if (ec) {
      co_return connect_error(io_text(ec));
    }
  }
  const std::string_view response(reinterpret_cast<const char*>(head.data()), head_end);
  if (auto checked = upgrade::check_response(response, key); !checked) co_return connect_error(checked.error());
  // Bytes past the blank line are already WebSocket frames; WsBytes parses them before it reads
  // more.
  const std::span<const std::uint8_t> leftover(head.data() + head_end, have - head_end);
  co_return std::make_unique<WsBytes>(ex, std::move(lower), leftover);
}

}  // namespace detail

}  // namespace tunnel
