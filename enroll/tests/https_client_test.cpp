/*
 * Tests HttpsClient against two servers: a scripted plain-HTTP server that records raw requests,
 * and a TLS server built from a throwaway test CA. The tests cover the exact request bytes, body
 * caps, unfollowed redirects, error phrases, proxy variables and which CAs are trusted.
 * Server-free tests check ProxySettings, is_loopback_host and parse_url. EnvGuard sets variables
 * for a scope and restores the previous values when it is destroyed, so tests do not leak
 * environment changes.
 */
#include "enroll/https_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "corvind_test/http_peers.hpp"

namespace enroll {
namespace {

namespace tp = corvind_test::http_peers;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable; the old value, or its absence, is saved first.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy variable unset, so a test's own settings are the only ones.
EnvGuard no_proxies() {
  // Returned as a prvalue, so guaranteed copy elision makes the caller's variable the only guard,
  // and the variables come back when it leaves scope.
  return EnvGuard({{"HTTP_PROXY", nullptr}, {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr}, {"ALL_PROXY", nullptr}, {"all_proxy", nullptr},
                   {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
}

// fill serves the given byte repeated size times, and truncate_to makes the reply end short of its
// body, which the client reports as a body error.
constexpr std::string_view kScript = R"({
  "echo": {"status": 200, "body": "hello"},
  "sized": {"fill": {"byte": "x", "size": 1000}},
  "over": {"fill": {"byte": "x", "size": 1001}},
  "empty": {"status": 204},
  "redirect": {"status": 307, "body": "moved", "location_other": "/followed"},
  "cut": {"status": 200, "fill": {"byte": "y", "size": 100}, "truncate_to": 10},
  "proxied": {"status": 200, "body": "via proxy"}
})";

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plane_ = new tp::ControlPlane(kScript); }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  void SetUp() override {
    if (!plane_->ready()) GTEST_SKIP() << "the scripted control plane (python3) did not start";
  }
  static tp::ControlPlane* plane_;
};
tp::ControlPlane* HttpsClientTest::plane_ = nullptr;

TEST_F(HttpsClientTest, PostSendsExactlyTheRequestAndReturnsTheReply) {
  auto env = no_proxies();
  HttpsClient client;
  // The last argument is the body cap; the 5 bytes of "hello" stay under 100.
  auto r = client.post(plane_->url("echo") + "/api/x", "application/json", R"({"a":1})", 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->over_cap);
  // HTTP/1.1, curl's Accept default, our Content-Type, no Expect, no User-Agent,
  // no Accept-Encoding (nothing is decoded), and the body byte for byte.
  EXPECT_EQ(plane_->raw_request("echo"),
            "POST /echo/api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plane_->port()) +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                "{\"a\":1}");
}

TEST_F(HttpsClientTest, BodyIsReadUpToTheCap) {
  auto env = no_proxies();
  HttpsClient client;
  constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();
  // over_cap marks a body larger than the cap: 1001 bytes against a cap of 1000 are returned with
  // the flag set, while exactly 1000 is not over. declared_over_cap stays false in every case,
  // even with refuse_declared_over_cap on, because no body exceeds the largest size_t.
  struct Case {
    const char* name;
    std::size_t cap;
    bool refuse_declared;
    bool over;
    std::size_t size;
  } cases[] = {{"sized", 1000, false, false, 1000}, {"over", 1000, false, true, 1001},
               {"empty", 1000, false, false, 0},
               // The largest cap (a size a manifest may declare) must not wrap to none.
               {"sized", kNoCap, false, false, 1000}, {"over", kNoCap, true, false, 1001}};
  for (const auto& c : cases) {
    enroll::GetOptions options;
    options.refuse_declared_over_cap = c.refuse_declared;
    auto r = client.get(plane_->url(c.name), c.cap, options);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->over_cap, c.over) << c.name << " cap " << c.cap;
    EXPECT_FALSE(r->declared_over_cap) << c.name << " cap " << c.cap;
    EXPECT_EQ(r->body.size(), c.size) << c.name << " cap " << c.cap;
  }
}

// A 307 comes back as an ordinary response with its body, and the route it names receives nothing.
TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed) {
  auto env = no_proxies();
  HttpsClient client;
  auto r = client.post(plane_->url("redirect"), "application/json", "{}", 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(plane_->request_count("_other"), 0);
}

TEST_F(HttpsClientTest, FailuresUseTheirPhraseAndTheUrl) {
  auto env = no_proxies();
  HttpsClient client;
  const std::string refused = "http://127.0.0.1:" + std::to_string(tp::closed_port()) + "/x";
  const std::string cut = plane_->url("cut");
  // Each failure maps to a fixed phrase. A refused connection gives "error sending request", and
  // an unparsable string gives a bare "builder error". A parsable URL with an unsupported scheme
  // gives "builder error" with the URL, and a reply cut short gives "request or response body
  // error".
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {refused, "error sending request for url (" + refused + ")"},
      {"not a url", "builder error"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
      {cut, "request or response body error for url (" + cut + ")"},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.url, 1000);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The proxy is the plane itself, so a proxied request arrives in absolute form and is served by
// its "proxied" route.
TEST_F(HttpsClientTest, UpperCaseHttpProxyIsUsedAndNoProxyBypassesIt) {
  auto env = no_proxies();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(plane_->port());
  HttpsClient client;
  {
    EnvGuard set({{"HTTP_PROXY", proxy.c_str()}});
    auto r = client.get("http://corvind-test.invalid/proxied/x", 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "via proxy");
    auto raw = plane_->raw_request("proxied");
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->starts_with("GET http://corvind-test.invalid/proxied/x HTTP/1.1\r\n")) << *raw;
  }
  {
    // With the host in NO_PROXY the client must resolve the .invalid name directly, which cannot
    // succeed, so it gets the sending-error phrase.
    EnvGuard set({{"HTTP_PROXY", proxy.c_str()}, {"NO_PROXY", "corvind-test.invalid"}});
    auto r = client.get("http://corvind-test.invalid/proxied/y", 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "error sending request for url (http://corvind-test.invalid/proxied/y)");
  }
  {
    // A loopback destination never goes through a proxy.
    const std::string dead = "http://127.0.0.1:" + std::to_string(tp::closed_port());
    EnvGuard set({{"HTTP_PROXY", dead.c_str()}, {"ALL_PROXY", dead.c_str()}});
    auto r = client.get(plane_->url("echo"), 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello");
  }
}

// Upper-case names win over lower-case ones, an empty value counts as unset, and ALL_PROXY fills
// in for a scheme without its own setting. In the first block the empty ALL_PROXY yields to
// all_proxy, and https falls back to https_proxy. In the second the empty HTTPS_PROXY lets
// ALL_PROXY serve https, and no_proxy is absent.
TEST(ProxySettings, UpperCaseWinsEmptyIsUnsetAllProxyFillsIn) {
  auto env = no_proxies();
  {
    EnvGuard set({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
                  {"https_proxy", "http://lower:2"}, {"ALL_PROXY", ""}, {"all_proxy", "socks5://a:3"},
                  {"no_proxy", "example.com"}});
    auto p = ProxySettings::from_environment();
    EXPECT_EQ(p.proxy_for_scheme("http"), "http://upper:1");
    EXPECT_EQ(p.proxy_for_scheme("https"), "http://lower:2");
    EXPECT_EQ(p.all, "socks5://a:3");
    EXPECT_EQ(p.no_proxy, "example.com");
  }
  {
    EnvGuard set({{"ALL_PROXY", "http://all:4"}, {"HTTPS_PROXY", ""}});
    auto p = ProxySettings::from_environment();
    EXPECT_EQ(p.proxy_for_scheme("https"), "http://all:4");
    EXPECT_EQ(p.proxy_for_scheme("http"), "http://all:4");
    EXPECT_EQ(p.no_proxy, std::nullopt);
  }
}

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.200.3.4", true},       {"::1", true},
               {"::ffff:127.0.0.1", true}, {"localhost", true},  {"LocalHost", true},
               {"10.0.0.1", false},  {"0.0.0.0", false},         {"::", false},
               {"example.com", false}, {"localhost.example", false}, {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// parse_url lowercases the scheme, strips IPv6 brackets and accepts any scheme, so ftp is refused
// later by the client as a builder error; a string without a scheme, or with an embedded NUL, does
// not parse.
TEST(ParseUrl, SchemeLowerCasedHostWithoutBrackets) {
  auto a = parse_url("HTTP://[::1]:8080/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->host, "::1");
  auto b = parse_url("ftp://h/x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scheme, "ftp");
  EXPECT_FALSE(parse_url("not a url"));
  // The length of 11 keeps the NUL inside the view, where a C string would cut it off.
  EXPECT_FALSE(parse_url(std::string_view("http://a\0b/", 11)));
}

class HttpsClientTlsTest : public ::testing::Test {
 protected:
  // Runs only where the openssl command can build a test CA in the temporary directory.
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    if (!tp::make_test_pki(dir_.path())) GTEST_SKIP() << "openssl could not make a test CA";
  }
  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  tp::TempDir dir_;
};

TEST_F(HttpsClientTlsTest, TrustsAGivenCaAndOffersOnlyThreeGroups) {
  auto env = no_proxies();
  tp::TlsServer server(dir_.path(), kReply);
  ASSERT_TRUE(server.ready()) << server.trace();
  HttpsClient client(tp::read_file(dir_ / "ca.pem"));
  auto r = client.post(server.url("/api/byoi/enroll/token"), "application/json", "{}", 100);
  ASSERT_TRUE(r) << r.error().message() << "\n" << server.trace();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");

  // The ClientHello's supported_groups extension, as the server traced it.
  const std::string trace = server.trace();
  // The trace lists extensions in order, so this group list ends where the next extension_type
  // begins.
  const auto at = trace.find("extension_type=supported_groups(10)");
  ASSERT_NE(at, std::string::npos) << trace;
  const auto end = trace.find("extension_type=", at + 10);
  const std::string groups = trace.substr(at, end - at);
  EXPECT_NE(groups.find("length=8"), std::string::npos) << groups;  // 3 groups of 2 bytes, plus 2
  EXPECT_NE(groups.find("ecdh_x25519 (29)"), std::string::npos) << groups;
  EXPECT_NE(groups.find("secp256r1 (P-256) (23)"), std::string::npos) << groups;
  EXPECT_NE(groups.find("secp384r1 (P-384) (24)"), std::string::npos) << groups;
  EXPECT_EQ(groups.find("x448"), std::string::npos) << groups;
  EXPECT_EQ(groups.find("secp521r1"), std::string::npos) << groups;
  EXPECT_EQ(groups.find("ffdhe"), std::string::npos) << groups;
}

TEST_F(HttpsClientTlsTest, SystemStoreVariablesAreIgnored) {
  auto env = no_proxies();
  // The test CA is where OpenSSL's default store would look; the client still
  // trusts only its built-in roots, so the handshake fails.
  EnvGuard store({{"SSL_CERT_FILE", (dir_ / "ca.pem").c_str()},
                  {"SSL_CERT_DIR", dir_.path().c_str()},
                  {"CURL_CA_BUNDLE", (dir_ / "ca.pem").c_str()}});
  tp::TlsServer server(dir_.path(), kReply);
  ASSERT_TRUE(server.ready()) << server.trace();
  HttpsClient client;
  const std::string url = server.url("/api/byoi/enroll/token");
  auto r = client.post(url, "application/json", "{}", 100);
  ASSERT_FALSE(r) << "trusted a CA from the environment";
  // A rejected certificate gets the same phrase as a refused connection.
  EXPECT_EQ(r.error().message(), "error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace enroll
