// The enrollment exchange: one POST of a single-use token, the host's public key,
// its fingerprint and the host facts to the control plane, and the reading of its
// reply, which links the host (daemon id, organisation id, certificate) or refuses.
//
// `EnrollFlow` wraps the exchange and remembers its outcome, so that one flow never
// spends a second token after a failure and never asks twice once linked. It keeps
// a copy of the last token that got an enrollment reply, wiped whenever it is
// replaced and when the flow is released.
//
// A flow is owned by the task that created it (the enroll command) and used by one
// call at a time; the HTTPS client inside it is shared and immutable. Calls block
// the calling thread for the whole network exchange (no time-out), so asynchronous
// callers run them on the blocking pool. Nothing here writes to disk or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "enroll/host_facts.hpp"
#include "enroll/https_client.hpp"
#include "support/secret.hpp"
#include "wsproto/ids.hpp"
#include "wsproto/json.hpp"

namespace enroll {

// The largest reply body accepted, for successful replies and refusals alike.
inline constexpr std::size_t ENROLL_RESPONSE_CAP = 262144;
// The path of the token exchange under the control plane's API base.
inline constexpr std::string_view kEnrollTokenPath = "/api/byoi/enroll/token";
// How every enrollment token begins: the product prefix and "enroll_". Shown to
// the user in retry hints; the host never examines a token's form.
inline constexpr std::string_view kEnrollTokenPrefix = "vl_enroll_";

// Why a reply body is unusable.
class EnrollBodyError {
 public:
  enum class Kind { TooLarge, Malformed };

  static EnrollBodyError too_large(std::uint64_t size, std::uint64_t limit) {
    return EnrollBodyError(Kind::TooLarge, size, limit, {});
  }
  static EnrollBodyError malformed(std::string json_error) {
    return EnrollBodyError(Kind::Malformed, 0, 0, std::move(json_error));
  }

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  // "response body too large: {} bytes (limit {})" / "malformed response: {}"
  std::string message() const;

 private:
  EnrollBodyError(Kind k, std::uint64_t size, std::uint64_t limit, std::string text)
      : kind_(k), size_(size), limit_(limit), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t size_;
  std::uint64_t limit_;
  std::string text_;
};

// The outcome of a failed exchange; its text is what the enroll command reports.
class EnrollError {
 public:
  enum class Kind { Unreachable, Rejected, TokenBurned, Unexpected };

  static EnrollError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail)}; }
  static EnrollError rejected(std::string detail) { return {Kind::Rejected, std::move(detail)}; }
  static EnrollError token_burned() { return {Kind::TokenBurned, {}}; }
  static EnrollError unexpected(std::string detail) { return {Kind::Unexpected, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The user-facing text, several lines, no final line feed.
  std::string message() const;

  bool operator==(const EnrollError&) const = default;

 private:
  EnrollError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The request body, written as compact JSON with the keys in this order. The
// token is borrowed from the caller's secret buffer for the call.
struct EnrollTokenRequest {
  std::string_view token;
  std::string pubkey_b64;
  std::string fingerprint;
  HostFacts facts;
};
// The body holds the token, so it comes in a buffer that wipes itself; the
// caller keeps it only for the request.
support::SecretBytes encode_enroll_token_request(const EnrollTokenRequest& request);

// A successful reply: internally tagged by "status".
struct EnrollPending {};
struct EnrollLinked {
  wsproto::DaemonId daemon_id;
  wsproto::OrgId org_id;
  std::string cert_pem;
};
using EnrollStatusResponse = std::variant<EnrollPending, EnrollLinked>;
wsproto::JsonResult<EnrollStatusResponse> decode_enroll_status_response(std::string_view body);

// The body of a refusal. An absent `message` reads as empty text; a null one (or
// any non-string) makes the body unreadable as an ErrorBody.
struct ErrorBody {
  std::string code;
  std::string message;
};
wsproto::JsonResult<ErrorBody> decode_error_body(std::string_view body);

// The flow's state.
struct EnrollIdle {};
struct EnrollFailed {
  std::string reason;
};
using EnrollState = std::variant<EnrollIdle, EnrollLinked, EnrollFailed>;

class EnrollFlow;

// What a reply to the token exchange at `path` means: a 2xx reply's status
// response (a body over the cap, or unreadable, is Unexpected); any other
// status is a refusal, TokenBurned for the "token_burned" code, else Rejected
// with the ErrorBody's code and message or, when the body is not one (or was
// over the cap), the "http {status}: {body}" text.
std::expected<EnrollStatusResponse, EnrollError> classify_enroll_reply(std::string_view path, long status,
                                                                       std::string_view body, bool over_cap);

// One POST of `request` to the flow's base URL followed directly by `path`, and
// the reading of its reply. On a refusal it also sets the flow's state to Failed.
std::expected<EnrollStatusResponse, EnrollError> exchange_token(EnrollFlow& flow,
                                                                std::string_view path,
                                                                const EnrollTokenRequest& request);

class EnrollFlow {
 public:
  EnrollFlow(std::string base_url, std::string pubkey_b64, std::string fingerprint,
             std::shared_ptr<const HttpsClient> client);
  ~EnrollFlow();
  EnrollFlow(const EnrollFlow&) = delete;
  EnrollFlow& operator=(const EnrollFlow&) = delete;

  // Links the host with `token`, or reports why not. Linked: returns the recorded
  // link without sending anything. Failed: sends nothing and refuses.
  std::expected<EnrollLinked, EnrollError> enroll_with_token(std::string_view token,
                                                             const HostFacts& facts);

  const EnrollState& state() const { return state_; }
  bool has_consumed_token() const { return consumed_token_.has_value(); }

 private:
  friend std::expected<EnrollStatusResponse, EnrollError> exchange_token(
      EnrollFlow& flow, std::string_view path, const EnrollTokenRequest& request);

  bool is_consumed(std::string_view token) const;

  std::string base_url_;
  std::string pubkey_b64_;
  std::string fingerprint_;
  std::optional<support::SecretBytes> consumed_token_;
  EnrollState state_ = EnrollIdle{};
  std::shared_ptr<const HttpsClient> client_;
};

// The refusal detail "http {status}: {body}" with the body decoded as UTF-8 (bad
// sequences become U+FFFD) and Unicode White_Space trimmed from both ends.
std::string refusal_http_detail(long status, std::string_view body);

}  // namespace enroll
