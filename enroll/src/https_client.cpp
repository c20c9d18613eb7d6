#include "enroll/https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "support/text.hpp"
#include "support/tls_policy.hpp"

namespace enroll {

namespace {

// libcurl has a built-in connect time-out of 300 s that 0 cannot switch off. The
// largest value that every libcurl representation of it (int, unsigned, 64-bit)
// keeps intact is INT_MAX milliseconds, about 24.8 days: no time-out in practice.
constexpr long kConnectTimeoutMs = INT_MAX;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_either(const char* upper, const char* lower) {
  if (auto v = env_value(upper)) return v;
  return env_value(lower);
}

bool is_loopback_v4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool is_loopback_v6(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

bool is_loopback_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return is_loopback_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6)
    return is_loopback_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

// What one transfer's callbacks collect.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
  // The final (non-1xx) response's header block has ended: a failure from here
  // on is a failure while reading the body.
  bool headers_done = false;
  // The Content-Length of the latest response head, when it had one.
  std::optional<std::uint64_t> declared_length;
  // The Content-Length text of the latest response head, once one was seen.
  std::optional<std::string> content_length;
  // The reply's framing cannot be trusted (Content-Length values that disagree).
  bool bad_framing = false;
  CURL* handle = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  // Keep one byte beyond the cap: enough to tell (and say) that the body is
  // larger, never a whole network read more. The body never holds more than the
  // cap here; the added byte saturates, since a cap of SIZE_MAX (a declared size
  // taken from a manifest) plus one would wrap to no room at all.
  std::size_t room = t->cap - t->body.size();
  if (room != SIZE_MAX) ++room;
  t->body.append(data, std::min(n, room));
  if (t->body.size() > t->cap) {
    t->over_cap = true;
    return n == 0 ? 1 : 0;  // any count other than n aborts the transfer
  }
  return n;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Records one Content-Length field ("5", or a list such as "5, 5"). Values that
// disagree, within the field or with an earlier one, make the length of the
// body unknowable: such a reply is refused rather than read with one of them.
void note_content_length(Transfer& t, std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (!t.content_length) {
      t.content_length = std::string(item);
    } else if (*t.content_length != item) {
      t.bad_framing = true;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx one) starts.
    t->declared_length.reset();
    t->content_length.reset();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    if (curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200)
      t->headers_done = true;
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos &&
             support::ascii_lower(line.substr(0, colon)) == "content-length") {
    note_content_length(*t, line.substr(colon + 1));
    if (t->bad_framing) return n == 0 ? 1 : 0;  // aborts the transfer
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size()) t->declared_length = v;
  }
  return n;
}

}  // namespace

std::string HttpError::message() const {
  std::string text;
  switch (kind_) {
    case Kind::Builder: text = "builder error"; break;
    case Kind::Request: text = "error sending request"; break;
    case Kind::Redirect: text = "error following redirect"; break;
    case Kind::Body: text = "request or response body error"; break;
    case Kind::Decode: text = "error decoding response body"; break;
  }
  if (url_) text += " for url (" + *url_ + ")";
  return text;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  p.http = env_either("HTTP_PROXY", "http_proxy");
  p.https = env_either("HTTPS_PROXY", "https_proxy");
  p.all = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy");
  return p;
}

std::optional<std::string> ProxySettings::proxy_for_scheme(std::string_view scheme) const {
  if (scheme == "http" && http) return http;
  if (scheme == "https" && https) return https;
  return all;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  global_init();
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  CurlPtr<CURLU> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlPtr<char> scheme_owner(scheme);
  // A URL without a host (file:///x) still parses; its host is empty.
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) host = nullptr;
  CurlPtr<char> host_owner(host);
  UrlParts parts{support::ascii_lower(scheme), host != nullptr ? host : ""};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return is_loopback_v4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return is_loopback_v6(v6);
  if (support::ascii_lower(h) != "localhost") return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool all_loopback = true;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (!is_loopback_address(ai->ai_addr)) all_loopback = false;
  }
  freeaddrinfo(res);
  return all_loopback;
}

HttpsClient::HttpsClient() : roots_pem_(support::builtin_root_certificates()) { global_init(); }

HttpsClient::HttpsClient(std::string roots_pem) : roots_pem_(std::move(roots_pem)) {
  global_init();
}

std::expected<HttpResponse, HttpError> HttpsClient::post(std::string_view url,
                                                         std::string_view content_type,
                                                         std::string_view body,
                                                         std::size_t body_cap) const {
  return perform("POST", url, {{"Content-Type", std::string(content_type)}}, body, body_cap);
}

std::expected<HttpResponse, HttpError> HttpsClient::get(std::string_view url,
                                                        std::size_t body_cap) const {
  return perform("GET", url, {}, {}, body_cap);
}

std::expected<HttpResponse, HttpError> HttpsClient::get(std::string_view url, std::size_t body_cap,
                                                        const GetOptions& options) const {
  return perform("GET", url, {}, {}, body_cap, options);
}

std::expected<HttpResponse, HttpError> HttpsClient::perform(
    std::string_view method, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::size_t body_cap, const GetOptions& options) const {
  const std::string url_text(url);
  const auto parts = parse_url(url);
  if (!parts) return std::unexpected(HttpError(HttpError::Kind::Builder, std::nullopt));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(HttpError(HttpError::Kind::Builder, url_text));
  }
  const HttpError sending(HttpError::Kind::Request, url_text);

  CurlPtr<CURL> h(curl_easy_init());
  if (!h) return std::unexpected(sending);

  Transfer t;
  t.cap = body_cap;
  t.handle = h.get();

  // Proxies are chosen here, not by libcurl, which ignores upper-case HTTP_PROXY
  // and would read its own variables in its own order. A loopback destination is
  // always reached directly: a proxy cannot reach this host's loopback, and a plain
  // http request to it must not leave the machine.
  const ProxySettings proxies = ProxySettings::from_environment();
  std::string proxy;
  if (!is_loopback_host(parts->host)) {
    proxy = proxies.proxy_for_scheme(parts->scheme).value_or("");
  }
  const std::string no_proxy = proxies.no_proxy.value_or("");

  curl_blob roots{};
  roots.data = const_cast<char*>(roots_pem_.data());
  roots.len = roots_pem_.size();
  roots.flags = CURL_BLOB_COPY;

  CurlPtr<curl_slist> header_list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return std::unexpected(sending);
    (void)header_list.release();
    header_list.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  {
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (next == nullptr) return std::unexpected(sending);
    (void)header_list.release();
    header_list.reset(next);
  }

  CURL* c = h.get();
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(c, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Trust only our roots: the CA file and directory compiled into libcurl are
  // cleared so that the host's store is never read, for the proxy as well.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string groups(support::kTlsGroups);
  set(CURLOPT_SSL_EC_CURVES, groups.c_str());
  set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  if (method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (options.refuse_declared_over_cap) {
    // A cap above what curl_off_t holds would turn negative: no limit is then the same limit.
    if (body_cap <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap));
  }
  if (options.cancel != nullptr) {
    // libcurl calls this about once a second even while nothing moves.
    curl_xferinfo_callback on_progress = [](void* flag, curl_off_t, curl_off_t, curl_off_t,
                                            curl_off_t) -> int {
      return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    };
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(options.cancel)));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (!ok) return std::unexpected(sending);

  const CURLcode rc = curl_easy_perform(c);
  if (t.bad_framing) return std::unexpected(sending);
  if (rc == CURLE_FILESIZE_EXCEEDED && options.refuse_declared_over_cap) {
    HttpResponse response;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
      return std::unexpected(HttpError(HttpError::Kind::Body, url_text));
    }
    response.declared_length = t.declared_length;
    response.declared_over_cap = true;
    return response;
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.over_cap)) {
    HttpResponse response;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK)
      return std::unexpected(sending);
    response.body = std::move(t.body);
    response.over_cap = t.over_cap;
    return response;
  }
  // The scheme was checked above, so an unsupported protocol after a connection
  // was made is the reply's doing (bytes that are not HTTP, a TLS record on a
  // plain http URL, a mangled status line), not a request that cannot be built.
  long connects = 0;
  const bool connected =
      curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0;
  if (rc == CURLE_URL_MALFORMAT || (rc == CURLE_UNSUPPORTED_PROTOCOL && !connected)) {
    return std::unexpected(HttpError(HttpError::Kind::Builder, url_text));
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return std::unexpected(HttpError(HttpError::Kind::Redirect, url_text));
  }
  if (rc == CURLE_BAD_CONTENT_ENCODING) {
    return std::unexpected(HttpError(HttpError::Kind::Decode, url_text));
  }
  if (t.headers_done) return std::unexpected(HttpError(HttpError::Kind::Body, url_text));
  return std::unexpected(sending);
}

}  // namespace enroll
