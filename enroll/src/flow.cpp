/*
 * Runs the enrollment exchange with the control plane. It posts the token, public key, fingerprint
 * and host facts as JSON, then sorts the reply into a linked result, a pending status or an
 * EnrollError. EnrollFlow keeps a state: exchange_token sets it to failed on a refusal, and
 * enroll_with_token sets it on a decoded reply. Once a flow has linked, every later call returns
 * that result without a request; once it has failed, every later call is refused. The request body
 * lives in SecretBytes, and the last token sent is compared in constant time.
 */
#include "enroll/flow.hpp"

#include <openssl/crypto.h>

#include <string>

#include "support/text.hpp"

namespace enroll {
namespace json = wsproto::json;

namespace {

// Error code in a refusal body that marks the token as spent; matched exactly.
constexpr std::string_view kTokenBurnedCode = "token_burned";
constexpr std::string_view kReasonBurned = "token expired or already used";
constexpr std::string_view kReasonPending = "token endpoint returned pending";
constexpr std::string_view kAlreadyConsumed = "enrollment token already consumed by this flow";
constexpr std::string_view kPendingDetail = "token enroll returned pending";

// Variant order matters: the decoder gets index 0 for "pending" and 1 for "linked".
constexpr std::string_view kStatusVariants[] = {"pending", "linked"};
constexpr json::InternalEnumSpec kStatusSpec{"status", "internally tagged enum EnrollStatusResponse",
                                             kStatusVariants};
// The field order fixes the index passed to the field callback: 0 daemon_id, 1 org_id, 2 cert_pem.
constexpr json::FieldSpec kLinkedFields[] = {{"daemon_id"}, {"org_id"}, {"cert_pem"}};
constexpr json::RecordSpec kLinkedSpec{
    "struct variant EnrollStatusResponse::Linked", kLinkedFields};

// `message` is declared required so that a null value is refused; an absent one
// is then told apart by its missing-field error and read as empty text.
constexpr json::FieldSpec kErrorBodyFields[] = {{"code"}, {"message"}};
constexpr json::RecordSpec kErrorBodySpec{"struct ErrorBody", kErrorBodyFields};

// E.g. "decode <path>: response body too large: N bytes (limit M)".
std::string decode_detail(std::string_view path, const EnrollBodyError& e) {
  return "decode " + std::string(path) + ": " + e.message();
}

// The plain-http rule: the token must not cross a network in clear text.
std::optional<std::string> cleartext_refusal(const std::string& url) {
  // A URL that fails to parse, uses any other scheme, or names a loopback host is not refused
  // here. Only plain http to a non-loopback host gives a refusal text, and the caller reports that
  // as Unreachable.
  const auto parts = parse_url(url);
  if (!parts || parts->scheme != "http" || is_loopback_host(parts->host)) return std::nullopt;
  return "refusing to send the token over plain http:// to a host that is not loopback; use "
         "https:// for url (" +
         url + ")";
}

}  // namespace

std::string EnrollBodyError::message() const {
  // TooLarge reports the size and the limit; every other kind is reported as malformed with its
  // text.
  if (kind_ == Kind::TooLarge) {
    return "response body too large: " + std::to_string(size_) + " bytes (limit " +
           std::to_string(limit_) + ")";
  }
  return "malformed response: " + text_;
}

std::string EnrollError::message() const {
  // Each kind adds a hint for the operator; the Unreachable hint shows only the token prefix in
  // its retry command, never a token.
  switch (kind_) {
    case Kind::Unreachable:
      return "enrollment failed: couldn't reach the control plane (" + detail_ +
             ").\n  the token is NOT spent \u2014 check connectivity/firewall to the control-plane "
             "host, then retry:\n    corvind enroll --token " +
             std::string(kEnrollTokenPrefix) + "...";
    case Kind::Rejected:
      return "enrollment failed: the control plane rejected it (" + detail_ +
             ").\n  mint a fresh token in the dashboard; if this daemon was revoked, run `corvind "
             "setup` to generate a new identity first.";
    case Kind::TokenBurned:
      return "enrollment failed: that token is expired or already used.\n  mint a fresh "
             "single-use token in your Velmora dashboard, then retry.";
    case Kind::Unexpected:
      return "enrollment failed: unexpected control-plane response (" + detail_ +
             ").\n  this usually means a daemon/control-plane version mismatch \u2014 run `corvind "
             "update` and retry.";
  }
  // Reached only for a value outside the enum's four kinds.
  return {};
}

support::SecretBytes encode_enroll_token_request(const EnrollTokenRequest& request) {
  // Everything after the token is not secret and is written as usual; the token
  // is escaped into a string reserved for its longest escaped form (six bytes a
  // byte), so it never moves, and that string is wiped once copied.
  std::string rest;
  // Writes the non-secret members as one object; its leading "{" is dropped below so the token
  // member comes first.
  json::Writer w(rest);
  w.begin_object();
  w.key("pubkey_b64").string(request.pubkey_b64);
  w.key("fingerprint").string(request.fingerprint);
  w.key("facts");
  write_host_facts(w, request.facts);
  w.end_object();

  std::string token;
  token.reserve(2 + 6 * request.token.size());
  json::append_string(token, request.token);

  // The body becomes {"token":<escaped token>, then rest without its "{"; e.g. rest
  // {"pubkey_b64":"..."} becomes {"token":"...","pubkey_b64":"..."}.
  constexpr std::string_view kTokenKey = "{\"token\":";
  support::SecretBytes body;
  body.reserve(kTokenKey.size() + token.size() + rest.size());
  body.append(kTokenKey);
  body.append(token);
  support::wipe(token);
  body.push_back(',');
  body.append(std::string_view(rest).substr(1));  // past the '{'
  return body;
}

wsproto::JsonResult<EnrollStatusResponse> decode_enroll_status_response(std::string_view body) {
  EnrollStatusResponse out;
  auto r = json::decode(body, [&](json::Value& v) -> json::Result<void> {
    // "pending" carries nothing beyond its tag. "linked" must hold all three fields, read by field
    // index.
    return v.read_internally_tagged(
        kStatusSpec, [&](std::size_t variant, json::Value& rest) -> json::Result<void> {
          if (variant == 0) {
            out = EnrollPending{};
            return rest.ignore_unit_content();
          }
          std::optional<wsproto::DaemonId> daemon_id;
          std::optional<wsproto::OrgId> org_id;
          std::string cert_pem;
          auto fields = rest.read_record(
              kLinkedSpec, [&](std::size_t field, json::Value& x) -> json::Result<void> {
                if (field == 0) {
                  auto id = wsproto::read_daemon_id(x);
                  if (!id) return std::unexpected(id.error());
                  daemon_id = *id;
                  return {};
                }
                if (field == 1) {
                  auto org = wsproto::read_org_id(x);
                  if (!org) return std::unexpected(org.error());
                  org_id = std::move(*org);
                  return {};
                }
                return x.read_string(cert_pem);
              });
          if (!fields) return fields;
          // kLinkedSpec fields are required, so a successful read_record has set both ids before
          // they are dereferenced.
          out = EnrollLinked{*daemon_id, std::move(*org_id), std::move(cert_pem)};
          return {};
        });
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

wsproto::JsonResult<ErrorBody> decode_error_body(std::string_view body) {
  ErrorBody out;
  bool have_code = false;
  auto r = json::decode(body, [&](json::Value& v) -> json::Result<void> {
    auto fields = v.read_record(kErrorBodySpec,
                                [&](std::size_t field, json::Value& x) -> json::Result<void> {
                                  if (field == 0) {
                                    auto s = x.read_string(out.code);
                                    if (s) have_code = true;
                                    return s;
                                  }
                                  return x.read_string(out.message);
                                });
    // If code was read and the only failure is a missing message field, the body is accepted with
    // empty message. The error is matched by comparing its bare_message with that of a
    // missing-field error for "message".
    if (!fields && have_code &&
        fields.error().bare_message() == json::Error::missing_field("message").bare_message()) {
      out.message.clear();
      return {};
    }
    return fields;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Lossy UTF-8 turns any body into text, trimmed of surrounding white space; e.g. status 502 with
// body " bad gateway\n" gives "http 502: bad gateway".
std::string refusal_http_detail(long status, std::string_view body) {
  const std::string text = support::utf8_lossy(body);
  return "http " + std::to_string(status) + ": " + std::string(support::trim_white_space(text));
}

std::expected<EnrollStatusResponse, EnrollError> classify_enroll_reply(std::string_view path, long status,
                                                                       std::string_view body, bool over_cap) {
  // A 2xx reply must decode as a status response. An over-cap or unreadable body is Unexpected,
  // never Rejected, so exchange_token leaves the flow state unchanged.
  if (status >= 200 && status <= 299) {
    if (over_cap) {
      return std::unexpected(EnrollError::unexpected(
          decode_detail(path, EnrollBodyError::too_large(body.size(), ENROLL_RESPONSE_CAP))));
    }
    auto decoded = decode_enroll_status_response(body);
    if (!decoded) {
      return std::unexpected(EnrollError::unexpected(
          decode_detail(path, EnrollBodyError::malformed(decoded.error().message()))));
    }
    return std::move(*decoded);
  }

  // A refusal: every status outside 2xx, redirects included (they are never followed).
  std::optional<ErrorBody> error_body;
  // An over-cap refusal body is not decoded and falls through to the http status text.
  if (!over_cap) {
    if (auto e = decode_error_body(body)) error_body = std::move(*e);
  }
  // The token_burned code gives TokenBurned. Other codes give "code" or "code: message", e.g.
  // "forbidden: revoked". An undecodable body gives the http text.
  if (error_body && error_body->code == kTokenBurnedCode) return std::unexpected(EnrollError::token_burned());
  if (!error_body) return std::unexpected(EnrollError::rejected(refusal_http_detail(status, body)));
  return std::unexpected(EnrollError::rejected(
      error_body->message.empty() ? error_body->code : error_body->code + ": " + error_body->message));
}

std::expected<EnrollStatusResponse, EnrollError> exchange_token(EnrollFlow& flow,
                                                                std::string_view path,
                                                                const EnrollTokenRequest& request) {
  const std::string url = flow.base_url_ + std::string(path);
  // Checked before any body is built or sent. The refusal counts as Unreachable, which does not
  // change the flow state.
  if (auto refusal = cleartext_refusal(url)) return std::unexpected(EnrollError::unreachable(*refusal));

  support::SecretBytes body = encode_enroll_token_request(request);
  // The client reads at most ENROLL_RESPONSE_CAP bytes and reports in over_cap whether the body
  // went past it.
  auto reply = flow.client_->post(url, "application/json", body.view(), ENROLL_RESPONSE_CAP);
  body.clear();  // the token is wiped as soon as the request is over
  // A transport failure is Unreachable and leaves the state as it was, so the same flow may retry.
  if (!reply) return std::unexpected(EnrollError::unreachable(reply.error().message()));

  auto outcome = classify_enroll_reply(path, reply->status, reply->body, reply->over_cap);
  if (!outcome) {
    // A refusal ends the flow; a reply that could not be read does not.
    const EnrollError& e = outcome.error();
    if (e.kind() == EnrollError::Kind::TokenBurned) {
      // From here on, enroll_with_token refuses every call with this reason and sends nothing.
      flow.state_ = EnrollFailed{std::string(kReasonBurned)};
    } else if (e.kind() == EnrollError::Kind::Rejected) {
      flow.state_ = EnrollFailed{"enrollment rejected: " + e.detail()};
    }
  }
  return outcome;
}

EnrollFlow::EnrollFlow(std::string base_url, std::string pubkey_b64, std::string fingerprint,
                       std::shared_ptr<const HttpsClient> client)
    : base_url_(std::move(base_url)),
      pubkey_b64_(std::move(pubkey_b64)),
      fingerprint_(std::move(fingerprint)),
      client_(std::move(client)) {}

EnrollFlow::~EnrollFlow() {
  if (consumed_token_) consumed_token_->clear();
}

// The lengths are compared first, then the bytes with CRYPTO_memcmp, whose timing does not depend
// on where they differ.
bool EnrollFlow::is_consumed(std::string_view token) const {
  if (!consumed_token_ || consumed_token_->size() != token.size()) return false;
  return CRYPTO_memcmp(consumed_token_->data(), token.data(), token.size()) == 0;
}

std::expected<EnrollLinked, EnrollError> EnrollFlow::enroll_with_token(std::string_view token,
                                                                       const HostFacts& facts) {
  // A linked flow returns a copy of its result for any token, without a request.
  if (const auto* linked = std::get_if<EnrollLinked>(&state_)) return *linked;
  if (const auto* failed = std::get_if<EnrollFailed>(&state_)) {
    // A failed flow sends nothing more: the recorded token gets the already-consumed message, any
    // other token the stored reason.
    if (is_consumed(token)) return std::unexpected(EnrollError::rejected(std::string(kAlreadyConsumed)));
    return std::unexpected(EnrollError::rejected(failed->reason));
  }

  const EnrollTokenRequest request{token, pubkey_b64_, fingerprint_, facts};
  auto reply = exchange_token(*this, kEnrollTokenPath, request);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // Only a token whose reply decoded as a status response is recorded. A refused token is not, so
  // a later call with it gets the failure reason instead.
  if (consumed_token_) consumed_token_->clear();
  consumed_token_.emplace(token);

  // Pending counts as final: the flow fails and the caller gets Unexpected.
  if (std::holds_alternative<EnrollPending>(*reply)) {
    state_ = EnrollFailed{std::string(kReasonPending)};
    return std::unexpected(EnrollError::unexpected(std::string(kPendingDetail)));
  }
  auto& linked = std::get<EnrollLinked>(*reply);
  // state_ keeps a copy; the reply's copy is moved out to the caller.
  state_ = linked;
  return std::move(linked);
}

}  // namespace enroll
