/*
 * Tests EnrollFlow end to end against a scripted control plane that serves one canned reply per
 * route name and records each raw request. A test can therefore check the exact bytes sent and how
 * many requests reached a route. Each case checks the result, the error kind and detail, the
 * flow's state afterwards and whether the token counts as consumed. Server-free tests cover
 * classify_enroll_reply, the request encoder, refusal_http_detail and the user-facing error texts.
 * Two TLS tests check which CA the client trusts.
 */
#include "enroll/flow.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "corvind_test/http_peers.hpp"

namespace enroll {

// Lets gtest print an EnrollError by its message in failure output; it sits in namespace enroll so
// argument-dependent lookup finds it.
void PrintTo(const EnrollError& e, std::ostream* os) { *os << e.message(); }

namespace {

namespace tp = corvind_test::http_peers;

constexpr std::string_view kPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kFp = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
constexpr std::string_view kDaemon = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Fixed facts whose JSON form several tests expect byte for byte.
HostFacts test_facts() {
  HostFacts f;
  f.arch = HostArch::X86_64;
  f.kernel = "6.1.0-test";
  f.has_kvm = false;
  f.has_userns = true;
  f.mode = support::IsolationMode::Kernel;
  f.daemon_version = "0.1.0";
  return f;
}

// Clears the proxy variables (a developer's proxy must not reach 127.0.0.1 tests)
// and sets the given ones, restoring everything afterwards.
class ProxyEnv {
 public:
  // Each listed variable is saved before it is cleared, so the destructor can put back the
  // caller's value or unset it again. The given pairs are applied only after all are cleared.
  // SSL_CERT_FILE and SSL_CERT_DIR are cleared too, so the store tests below control them.
  explicit ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> set = {}) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    for (const auto& [n, v] : set) setenv(n, v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n, v->c_str(), 1);
      else unsetenv(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A linked reply; `extra` goes in front of the keys, `tag_last` moves "status" to the end.
std::string linked_body(std::string_view extra = "", bool tag_last = false) {
  // In the JSON the certificate text carries escaped newlines, which decode to the real newlines
  // that LinkedReplies expects.
  std::string members = std::string(extra) + "\"daemon_id\":\"" + std::string(kDaemon) +
                        "\",\"org_id\":\"user:42\",\"cert_pem\":\"-----BEGIN CERTIFICATE-----\\nX\\n\"";
  // With tag_last the decoder sees every other member before it learns the variant, so those
  // members are buffered until "status" arrives.
  return tag_last ? "{" + members + ",\"status\":\"linked\"}" : "{\"status\":\"linked\"," + members + "}";
}

// A JSON string literal of `text` for the control plane's script.
std::string js(std::string_view text) {
  std::string out;
  wsproto::json::append_string(out, text);
  return out;
}

// Each key is a route, and its reply sets status and body. The expected errors show that pad_to
// sets the body length the client sees: 262144 is still accepted, and 262145 reports "262145 bytes
// (limit 262144)". location_other points the 307 at the "_other" route, whose request count shows
// whether the redirect was followed.
std::string script() {
  const std::string linked = js(linked_body());
  return R"({
  "capture": {"status": 200, "body": )" + linked + R"(},
  "linked_extra": {"status": 200, "body": )" + js(linked_body(R"("extra":{"a":[1,2]},)")) + R"(},
  "linked_tag_last": {"status": 200, "body": )" + js(linked_body("", true)) + R"(},
  "linked_201": {"status": 201, "body": )" + linked + R"(},
  "exact_cap": {"status": 200, "body": )" + linked + R"(, "pad_to": 262144},
  "over_cap": {"status": 200, "body": )" + linked + R"(, "pad_to": 262145},
  "empty": {"status": 200, "body": ""},
  "empty_object": {"status": 200, "body": "{}"},
  "missing_org": {"status": 200, "body": )" + js(R"({"status":"linked","daemon_id":")" + std::string(kDaemon) + R"("})") + R"(},
  "missing_all": {"status": 200, "body": "{\"status\":\"linked\"}"},
  "capital_linked": {"status": 200, "body": "{\"status\":\"Linked\"}"},
  "pending": {"status": 200, "body": "{\"status\":\"pending\",\"extra\":1}"},
  "burned": {"status": 400, "body": "{\"code\":\"token_burned\",\"message\":\"gone since tuesday\"}"},
  "burned_caps": {"status": 400, "body": "{\"code\":\"TOKEN_BURNED\"}"},
  "revoked": {"status": 403, "body": "{\"code\":\"revoked\",\"message\":\"daemon revoked by admin\"}"},
  "revoked_empty": {"status": 403, "body": "{\"message\":\"\",\"code\":\"revoked\"}"},
  "revoked_absent": {"status": 403, "body": "{\"code\":\"revoked\"}"},
  "revoked_array": {"status": 403, "body": "[\"revoked\",\"in array form\"]"},
  "null_message": {"status": 400, "body": "{\"code\":\"x\",\"message\":null}"},
  "plain_500": {"status": 500, "body": "internal oops\n"},
  "bad_utf8": {"status": 502, "body_hex": "20ff6869e28220"},
  "oversized_refusal": {"status": 413, "body": "{\"code\":\"big\"}", "pad_to": 300000},
  "not_found": {"status": 404},
  "status_300": {"status": 300, "body": "choose"},
  "redirect": {"status": 307, "body": "", "location_other": "/api/byoi/enroll/token"}
})";
}

class EnrollFlowTest : public ::testing::Test {
 protected:
  // One control plane serves the whole suite, and each test uses its own route names so request
  // counts stay per test.
  static void SetUpTestSuite() { plane_ = new tp::ControlPlane(script()); }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  void SetUp() override {
    if (!plane_->ready()) GTEST_SKIP() << "the scripted control plane (python3) did not start";
  }
  // The base URL carries the route name as a path prefix, which is why the request line reads
  // "POST /capture/api/...". All flows share one client.
  EnrollFlow flow_for(std::string_view name) {
    return EnrollFlow(plane_->url(name), std::string(kPub), std::string(kFp), client_);
  }
  static tp::ControlPlane* plane_;
  // Declared before client_, so the proxy variables are already cleared when the HttpsClient is
  // built, and they are restored after each test.
  ProxyEnv env_;
  std::shared_ptr<const HttpsClient> client_ = std::make_shared<HttpsClient>();
};
tp::ControlPlane* EnrollFlowTest::plane_ = nullptr;

TEST_F(EnrollFlowTest, SendsExactlyOnePostWithTheBody) {
  auto flow = flow_for("capture");
  auto r = flow.enroll_with_token("vl_enroll_abc", test_facts());
  ASSERT_TRUE(r) << r.error().message();
  const std::string body =
      R"({"token":"vl_enroll_abc","pubkey_b64":")" + std::string(kPub) + R"(","fingerprint":")" +
      std::string(kFp) +
      R"(","facts":{"arch":"x86_64","kernel":"6.1.0-test","has_kvm":false,"has_userns":true,"mode":"kernel","daemon_version":"0.1.0"}})";
  // The whole request is checked: HTTP/1.1, a Host header with the plane's port, curl's default
  // Accept, a JSON Content-Type, an exact Content-Length and no other headers.
  EXPECT_EQ(plane_->raw_request("capture"),
            "POST /capture/api/byoi/enroll/token HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(plane_->port()) +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);

  // Linked is final: the same values again, nothing sent.
  auto again = flow.enroll_with_token("vl_enroll_other", test_facts());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->daemon_id.to_string(), kDaemon);
  // One request in total: the second call, with a different token, was answered from the linked
  // state.
  EXPECT_EQ(plane_->request_count("capture"), 1);
}

TEST_F(EnrollFlowTest, LinkedReplies) {
  // Accepted variants: an unknown extra member, status after the other members, 201 instead of
  // 200, and a body exactly at the 262144-byte cap.
  for (const char* name : {"linked_extra", "linked_tag_last", "linked_201", "exact_cap"}) {
    auto flow = flow_for(name);
    auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->daemon_id.to_string(), kDaemon) << name;
    EXPECT_EQ(r->org_id.as_str(), "user:42") << name;
    EXPECT_EQ(r->cert_pem, "-----BEGIN CERTIFICATE-----\nX\n") << name;
    EXPECT_TRUE(std::holds_alternative<EnrollLinked>(flow.state())) << name;
    EXPECT_TRUE(flow.has_consumed_token()) << name;
  }
}

// Replies that fail on a fresh flow: the error, and the state it leaves.
TEST_F(EnrollFlowTest, FailingReplies) {
  using K = EnrollError::Kind;
  // Decode failures carry this prefix, which names the endpoint path.
  const std::string decode = "decode /api/byoi/enroll/token: ";
  // Decode failures, even of an over-cap body, are Unexpected and leave the flow Idle. Refusals
  // are Rejected and move it to Failed, except a body whose code is exactly "token_burned", which
  // is TokenBurned; "TOKEN_BURNED" is only Rejected. An ErrorBody object or two-element array
  // gives "code: message", or just the code when the message is empty or absent. A null message, a
  // non-ErrorBody body or an over-cap body falls back to "http STATUS: " and the trimmed text,
  // with invalid UTF-8 replaced by U+FFFD.
  struct Case {
    const char* name;
    K kind;
    std::string detail;
    std::string failed_reason;  // empty: the flow stays Idle
  } cases[] = {
      {"over_cap", K::Unexpected, decode + "response body too large: 262145 bytes (limit 262144)", ""},
      {"empty", K::Unexpected,
       decode + "malformed response: EOF while parsing a value at line 1 column 0", ""},
      {"empty_object", K::Unexpected,
       decode + "malformed response: missing field `status` at line 1 column 2", ""},
      // Mapped from the buffered members of the tagged object: no position.
      {"missing_org", K::Unexpected, decode + "malformed response: missing field `org_id`", ""},
      {"missing_all", K::Unexpected, decode + "malformed response: missing field `daemon_id`", ""},
      {"burned", K::TokenBurned, "", "token expired or already used"},
      {"burned_caps", K::Rejected, "TOKEN_BURNED", "enrollment rejected: TOKEN_BURNED"},
      {"revoked", K::Rejected, "revoked: daemon revoked by admin",
       "enrollment rejected: revoked: daemon revoked by admin"},
      {"revoked_empty", K::Rejected, "revoked", "enrollment rejected: revoked"},
      {"revoked_absent", K::Rejected, "revoked", "enrollment rejected: revoked"},
      {"revoked_array", K::Rejected, "revoked: in array form",
       "enrollment rejected: revoked: in array form"},
      {"null_message", K::Rejected, R"(http 400: {"code":"x","message":null})",
       R"(enrollment rejected: http 400: {"code":"x","message":null})"},
      {"plain_500", K::Rejected, "http 500: internal oops", "enrollment rejected: http 500: internal oops"},
      {"bad_utf8", K::Rejected, "http 502: \xEF\xBF\xBDhi\xEF\xBF\xBD",
       "enrollment rejected: http 502: \xEF\xBF\xBDhi\xEF\xBF\xBD"},
      // Over the cap a refusal is never read as an ErrorBody, even a valid one.
      {"oversized_refusal", K::Rejected, R"(http 413: {"code":"big"})",
       R"(enrollment rejected: http 413: {"code":"big"})"},
      {"not_found", K::Rejected, "http 404: ", "enrollment rejected: http 404: "},
      {"status_300", K::Rejected, "http 300: choose", "enrollment rejected: http 300: choose"},
      {"redirect", K::Rejected, "http 307: ", "enrollment rejected: http 307: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = flow_for(c.name);
    auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    // No failure here counts as spending the token, whether the flow ends Idle or Failed.
    EXPECT_FALSE(flow.has_consumed_token());
    if (c.failed_reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<EnrollIdle>(flow.state()));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<EnrollFailed>(flow.state()));
    EXPECT_EQ(std::get<EnrollFailed>(flow.state()).reason, c.failed_reason);
    // A refusal spends nothing of ours: the same token meets the recorded reason,
    // not the consumed-token text, and nothing more is sent.
    const int sent = plane_->request_count(c.name);
    auto again = flow.enroll_with_token("vl_enroll_t", test_facts());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), EnrollError::rejected(c.failed_reason));
    EXPECT_EQ(plane_->request_count(c.name), sent);
  }
  // The 307's location points at the "_other" route, so a count of zero there shows the client did
  // not follow it.
  EXPECT_EQ(plane_->request_count("_other"), 0) << "the 307 was followed";
}

// Tag matching is case-sensitive, so "Linked" is an unknown variant; only the prefix is compared,
// and the column itself is not checked.
TEST_F(EnrollFlowTest, CapitalTagIsAnUnknownVariantWithPosition) {
  auto flow = flow_for("capital_linked");
  auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EnrollError::Kind::Unexpected);
  const std::string prefix =
      "decode /api/byoi/enroll/token: malformed response: unknown variant `Linked`, expected "
      "`pending` or `linked` at line 1 column ";
  EXPECT_TRUE(r.error().detail().starts_with(prefix)) << r.error().detail();
}

// pending is a 200 reply, yet the flow treats it as final for the token endpoint: the token counts
// as spent and the flow is Failed.
TEST_F(EnrollFlowTest, PendingSpendsTheTokenAndEndsTheFlow) {
  auto flow = flow_for("pending");
  auto r = flow.enroll_with_token("vl_enroll_first", test_facts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnrollError::unexpected("token enroll returned pending"));
  ASSERT_TRUE(std::holds_alternative<EnrollFailed>(flow.state()));
  EXPECT_EQ(std::get<EnrollFailed>(flow.state()).reason, "token endpoint returned pending");
  EXPECT_TRUE(flow.has_consumed_token());

  // Only the exact token already sent gets the consumed-token text. Any other token, even one that
  // differs by case or by a trailing character, gets the recorded reason. None of these retries
  // reaches the server.
  struct Case {
    const char* token;
    const char* detail;
  } cases[] = {{"vl_enroll_first", "enrollment token already consumed by this flow"},
               {"vl_enroll_firsT", "token endpoint returned pending"},
               {"vl_enroll_first_", "token endpoint returned pending"},
               {"vl_enroll_second", "token endpoint returned pending"}};
  for (const auto& c : cases) {
    auto again = flow.enroll_with_token(c.token, test_facts());
    ASSERT_FALSE(again) << c.token;
    EXPECT_EQ(again.error(), EnrollError::rejected(c.detail)) << c.token;
  }
  EXPECT_EQ(plane_->request_count("pending"), 1);
}

// The connection to tp::closed_port is refused. That failure is Unreachable, leaves the flow Idle
// with the token unspent, and repeats identically on a second attempt. The user message says the
// token is not spent.
TEST_F(EnrollFlowTest, RefusedConnectionIsUnreachableAndMayBeRetried) {
  const std::string base = "http://127.0.0.1:" + std::to_string(tp::closed_port());
  EnrollFlow flow(base, std::string(kPub), std::string(kFp), client_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EnrollError::unreachable("error sending request for url (" + base +
                                                  "/api/byoi/enroll/token)"));
    EXPECT_TRUE(std::holds_alternative<EnrollIdle>(flow.state()));
    EXPECT_FALSE(flow.has_consumed_token());
  }
  EXPECT_EQ(flow.enroll_with_token("vl_enroll_t", test_facts()).error().message(),
            "enrollment failed: couldn't reach the control plane (error sending request for url (" +
                base +
                "/api/byoi/enroll/token)).\n  the token is NOT spent \u2014 check "
                "connectivity/firewall to the control-plane host, then retry:\n    corvind enroll "
                "--token vl_enroll_...");
}

TEST_F(EnrollFlowTest, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  // If the token were sent, it would go through this proxy and be recorded.
  ProxyEnv proxy({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(plane_->port())}});
  for (const char* base : {"http://corvind-test.invalid", "HTTP://corvind-test.invalid:80/x"}) {
    EnrollFlow flow(base, std::string(kPub), std::string(kFp), client_);
    auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EnrollError::Kind::Unreachable);
    EXPECT_EQ(r.error().detail(),
              "refusing to send the token over plain http:// to a host that is not loopback; use "
              "https:// for url (" +
                  std::string(base) + "/api/byoi/enroll/token)");
    EXPECT_TRUE(std::holds_alternative<EnrollIdle>(flow.state()));
  }
  // A proxied request would show up under its first path segment: "api" for the first base, "x"
  // for the second.
  EXPECT_EQ(plane_->request_count("api"), 0);
  EXPECT_EQ(plane_->request_count("x"), 0);
}

// Status and body to outcome, without a server: the edges of the 2xx range,
// the cap, and the refusal bodies that are and are not an ErrorBody.
TEST(ClassifyEnrollReply, StatusAndBodyToOutcome) {
  using K = EnrollError::Kind;
  constexpr std::string_view kPath = "/p";
  const std::string burned = R"({"code":"token_burned","message":"gone"})";
  struct Case {
    long status;
    std::string body;
    bool over_cap;
    std::optional<K> kind;  // none: a status response
    std::string detail;
  };
  // Bounds: 199 and 300 are refusals, while 200 through 299 decode. A 299 pending body is still Ok
  // here; the flow is what treats pending as a failure. An over-cap body is never decoded, so even
  // a token_burned body becomes a plain refusal, and a null message stops a body from being read
  // as an ErrorBody. In the 500 case, leading white space including an em space is trimmed, the
  // inner tab stays and the invalid byte becomes U+FFFD.
  const Case cases[] = {
      {200, linked_body(), false, std::nullopt, ""},
      {299, R"({"status":"pending"})", false, std::nullopt, ""},
      {200, linked_body(), true, K::Unexpected,
       "decode /p: response body too large: " + std::to_string(linked_body().size()) + " bytes (limit 262144)"},
      {204, "", false, K::Unexpected, "decode /p: malformed response: EOF while parsing a value at line 1 column 0"},
      {199, linked_body(), false, K::Rejected, "http 199: " + linked_body()},
      {300, "choose", false, K::Rejected, "http 300: choose"},
      {400, burned, false, K::TokenBurned, ""},
      {400, burned, true, K::Rejected, "http 400: " + burned},
      {410, R"({"code":"token_burned","message":null})", false, K::Rejected,
       R"(http 410: {"code":"token_burned","message":null})"},
      {403, R"({"code":"revoked","message":"by admin"})", false, K::Rejected, "revoked: by admin"},
      {403, R"(["revoked"])", false, K::Rejected, "http 403: [\"revoked\"]"},
      {500, " \n\xe2\x80\x83oops\t\xff", false, K::Rejected, "http 500: oops\t\xef\xbf\xbd"},
      {404, "", false, K::Rejected, "http 404: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // over_cap is passed in directly, so the cap is tested without a body of 262144 bytes.
    auto r = classify_enroll_reply(kPath, c.status, c.body, c.over_cap);
    if (!c.kind) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  // 201 decodes to EnrollLinked with the daemon id intact.
  auto linked = classify_enroll_reply(kPath, 201, linked_body(), false);
  ASSERT_TRUE(linked && std::holds_alternative<EnrollLinked>(*linked));
  EXPECT_EQ(std::get<EnrollLinked>(*linked).daemon_id.to_string(), kDaemon);
}

// The body carries the token; everything else is written as the other messages are.
TEST(EnrollTokenRequest, BodyEscapesTheToken) {
  // A quote and a newline in the token come out as the JSON escapes \" and \n.
  const EnrollTokenRequest request{"vl_enroll_\"q\"\n", std::string(kPub), std::string(kFp), test_facts()};
  EXPECT_EQ(encode_enroll_token_request(request).view(),
            R"({"token":"vl_enroll_\"q\"\n","pubkey_b64":")" + std::string(kPub) + R"(","fingerprint":")" +
                std::string(kFp) +
                R"(","facts":{"arch":"x86_64","kernel":"6.1.0-test","has_kvm":false,"has_userns":true,"mode":"kernel","daemon_version":"0.1.0"}})");
}

// The rejected and unexpected messages wrap the detail in brackets and add a line of advice;
// token_burned carries no detail.
TEST(EnrollErrorText, EveryVariant) {
  EXPECT_EQ(EnrollError::rejected("revoked").message(),
            "enrollment failed: the control plane rejected it (revoked).\n  mint a fresh token in "
            "the dashboard; if this daemon was revoked, run `corvind setup` to generate a new "
            "identity first.");
  EXPECT_EQ(EnrollError::token_burned().message(),
            "enrollment failed: that token is expired or already used.\n  mint a fresh single-use "
            "token in your Velmora dashboard, then retry.");
  EXPECT_EQ(EnrollError::unexpected("x").message(),
            "enrollment failed: unexpected control-plane response (x).\n  this usually means a "
            "daemon/control-plane version mismatch \u2014 run `corvind update` and retry.");
  EXPECT_EQ(EnrollBodyError::too_large(5, 4).message(), "response body too large: 5 bytes (limit 4)");
}

// Unicode white space is trimmed from both ends, and a bare "http 418: " remains when nothing is
// left. The surrogate's three bytes each become U+FFFD, while the cut-off two-byte prefix before
// "x" becomes a single one. A valid four-byte sequence passes through unchanged.
TEST(RefusalDetail, LossyUtf8AndUnicodeWhiteSpaceTrimmed) {
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {"", "http 418: "},
      {" \t\r\n", "http 418: "},
      {"\xE2\x80\x83oops\xC2\xA0\n", "http 418: oops"},   // em space, no-break space
      {"a\xC3", "http 418: a\xEF\xBF\xBD"},                // truncated sequence
      {"\xED\xA0\x80", "http 418: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "http 418: \xF0\x9F\x98\x80"},
      {"\xE2\x82x", "http 418: \xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_http_detail(418, c.body), c.detail);
}

// Runs only when the openssl command exists and can build a test CA in the temporary directory
// that the TLS server is started from.
class EnrollFlowTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    if (!tp::make_test_pki(dir_.path())) GTEST_SKIP() << "openssl could not make a test CA";
  }
  // A complete raw HTTP response, given to the TLS server as its reply.
  std::string reply() const {
    const std::string body = linked_body();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  tp::TempDir dir_;
};

TEST_F(EnrollFlowTlsTest, EnrollsOverTlsWithTheGivenCa) {
  ProxyEnv env;
  tp::TlsServer server(dir_.path(), reply());
  ASSERT_TRUE(server.ready()) << server.trace();
  // The CA given to the client is what makes the test server trusted.
  auto client = std::make_shared<HttpsClient>(tp::read_file(dir_ / "ca.pem"));
  EnrollFlow flow(server.url(""), std::string(kPub), std::string(kFp), client);
  auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
  ASSERT_TRUE(r) << r.error().message() << "\n" << server.trace();
  EXPECT_EQ(r->daemon_id.to_string(), kDaemon);
}

TEST_F(EnrollFlowTlsTest, CaInTheSystemStoreOnlyIsNotTrusted) {
  // The test CA sits where OpenSSL's default store variables point, yet a client built without a
  // CA still rejects the server, and this is reported like any connection failure.
  ProxyEnv env({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}, {"SSL_CERT_DIR", dir_.path().string()}});
  tp::TlsServer server(dir_.path(), reply());
  ASSERT_TRUE(server.ready()) << server.trace();
  EnrollFlow flow(server.url(""), std::string(kPub), std::string(kFp),
                  std::make_shared<HttpsClient>());
  auto r = flow.enroll_with_token("vl_enroll_t", test_facts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnrollError::unreachable("error sending request for url (" +
                                                server.url("/api/byoi/enroll/token") + ")"));
}

}  // namespace
}  // namespace enroll
