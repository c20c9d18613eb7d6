// The HTTPS client used before any relay connection exists: the enrollment
// exchange and self-update. One request is one blocking libcurl transfer over
// HTTP/1.1, with no time-out of any kind, proxies taken from the environment,
// only the http and https schemes, redirects never followed, and TLS that trusts
// the root certificates built into the program (never the host's store) and
// offers the X25519, P-256 and P-384 groups only, as the relay connection does
// (support/tls_policy.hpp). The reply body is read up to a cap given per
// request. A reply whose Content-Length values disagree is refused, since its
// body has no one length.
//
// An HttpsClient is immutable once built and may be shared (through shared_ptr)
// by any number of threads; every request uses its own transfer handle. Requests
// block the calling thread until the peer answers or gives up, so asynchronous
// callers run them on the blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace enroll {

class HttpError {
 public:
  // The kind of failure, each with its fixed phrase.
  enum class Kind {
    Builder,   // "builder error": a request that cannot be built (unusable URL)
    Request,   // "error sending request": connection, TLS or transfer before a reply
    Redirect,  // "error following redirect"
    Body,      // "request or response body error": failure while reading the reply body
    Decode,    // "error decoding response body"
  };

  HttpError(Kind kind, std::optional<std::string> url) : kind_(kind), url_(std::move(url)) {}

  Kind kind() const { return kind_; }
  // The request URL, when the client got far enough to know it.
  const std::optional<std::string>& url() const { return url_; }
  // The phrase, then " for url (<url>)" when the URL is known. The cause is not added.
  std::string message() const;

 private:
  Kind kind_;
  std::optional<std::string> url_;
};

struct HttpResponse {
  long status = 0;
  // The body bytes received. When `over_cap` is set, reading stopped once the
  // cap was passed and this holds the first cap + 1 bytes.
  std::string body;
  bool over_cap = false;
  // The reply declared a Content-Length over the cap and GetOptions asked to
  // refuse that: no body byte was read.
  bool declared_over_cap = false;
  std::optional<std::uint64_t> declared_length;
};

// What a GET may add to the plain request.
struct GetOptions {
  // Refuse a reply whose declared Content-Length is over the cap before reading
  // its body (HttpResponse::declared_over_cap).
  bool refuse_declared_over_cap = false;
  // When it turns true, the transfer gives up within about a second
  // (HttpError::Kind::Request).
  const std::atomic<bool>* cancel = nullptr;
};

// The proxy settings read from the environment: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and NO_PROXY, each also in lower case (the upper-case name wins when
// both are set; an empty value counts as unset).
struct ProxySettings {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> all;
  std::optional<std::string> no_proxy;

  static ProxySettings from_environment();
  // The proxy for a request with this (lower-case) scheme: the scheme's own
  // variable, else ALL_PROXY; nullopt: connect directly.
  std::optional<std::string> proxy_for_scheme(std::string_view scheme) const;
};

// The parts of a URL the client and its callers decide on.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets; empty when the URL has none
};
// nullopt when the text is not a URL libcurl can parse (any scheme accepted here).
std::optional<UrlParts> parse_url(std::string_view url);

// True for 127.0.0.0/8, ::1 (and the IPv4-mapped form of 127.0.0.0/8), and for
// "localhost" (any letter case) when every address it resolves to is one of those.
bool is_loopback_host(std::string_view host);

class HttpsClient {
 public:
  // Trusts the built-in root set only.
  HttpsClient();
  // Trusts exactly the certificates in `roots_pem` instead (tests hand it their
  // own CA this way; the environment and the configuration never can).
  explicit HttpsClient(std::string roots_pem);

  // A POST of `body` with the header Content-Type `content_type`. Any reply
  // status is a response; only failures to get one are errors.
  std::expected<HttpResponse, HttpError> post(std::string_view url, std::string_view content_type,
                                              std::string_view body, std::size_t body_cap) const;
  // A GET.
  std::expected<HttpResponse, HttpError> get(std::string_view url, std::size_t body_cap) const;
  std::expected<HttpResponse, HttpError> get(std::string_view url, std::size_t body_cap,
                                             const GetOptions& options) const;

 private:
  std::expected<HttpResponse, HttpError> perform(
      std::string_view method, std::string_view url,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
      std::size_t body_cap, const GetOptions& options = {}) const;

  std::string roots_pem_;
};

}  // namespace enroll
