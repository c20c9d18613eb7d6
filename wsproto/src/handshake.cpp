/*
 * Encodes and decodes the handshake messages as JSON, using the json Writer and the Value readers.
 * Static spec tables name each record's fields in order. The decoders' field callbacks receive the
 * index of a field in its table, so the table order and the index tests in the callbacks must
 * agree. Each decoder views the raw bytes as text and lets json::decode drive a reader lambda that
 * fills a local object. That object is returned only when the whole input decoded. debug_string
 * renders a Handshake for logs.
 */
#include "wsproto/handshake.hpp"

#include <optional>

#include "support/quote.hpp"
#include "wire_debug.hpp"

namespace wsproto {
namespace {

// The view aliases the caller's bytes without copying, so it is valid only while that buffer
// lives. No UTF-8 check happens here; the JSON string reader does that.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// read_record matches field tables by name in objects and by position in arrays, and passes each
// callback the index into its table.
constexpr json::FieldSpec kChallengeFields[] = {{"nonce"}};
constexpr json::RecordSpec kChallengeSpec{"struct HandshakeChallenge", kChallengeFields};

// Neither variant is a unit variant, so an outcome must carry a "detail" value: the reader refuses
// an "outcome" key that has no "detail" with a missing-field error.
constexpr json::AdjacentVariant kOutcomes[] = {{"accepted", "Accepted", false}, {"rejected", "Rejected", false}};
constexpr json::AdjacentEnumSpec kOutcomeSpec{"outcome", "detail", "HandshakeOutcome",
                                              "adjacently tagged enum HandshakeOutcome", kOutcomes};
// The struct variants of an adjacently tagged enum have no array form.
constexpr json::FieldSpec kAcceptedDetailFields[] = {{"assigned"}};
constexpr json::RecordSpec kAcceptedDetailSpec{"struct variant HandshakeOutcome::Accepted", kAcceptedDetailFields, false};
constexpr json::FieldSpec kRejectedDetailFields[] = {{"reason"}};
constexpr json::RecordSpec kRejectedDetailSpec{"struct variant HandshakeOutcome::Rejected", kRejectedDetailFields, false};
// Index 0 is daemon_id and index 1 is org_id; read_assigned relies on this order.
constexpr json::FieldSpec kAssignedFields[] = {{"daemon_id"}, {"org_id"}};
constexpr json::RecordSpec kAssignedSpec{"struct Assigned", kAssignedFields};

// The order must follow the alternatives of Handshake::value. encode_handshake picks the tag by
// value.index(), and decode_handshake's switch maps tag indices 0 to 3 to Challenge, Proof,
// Accepted and Rejected.
constexpr std::string_view kHandshakeTags[] = {"challenge", "proof", "accepted", "rejected"};
// Internally tagged: the "t" key sits beside the variant's own fields in one object, e.g.
// {"t":"proof","pubkey":[...],"signature":[...]}.
constexpr json::InternalEnumSpec kHandshakeSpec{"t", "internally tagged enum Handshake", kHandshakeTags};
constexpr json::FieldSpec kHsChallengeFields[] = {{"nonce"}};
constexpr json::RecordSpec kHsChallengeSpec{"struct variant Handshake::Challenge", kHsChallengeFields};
constexpr json::FieldSpec kHsProofFields[] = {{"pubkey"}, {"signature"}};
constexpr json::RecordSpec kHsProofSpec{"struct variant Handshake::Proof", kHsProofFields};
constexpr json::FieldSpec kHsAcceptedFields[] = {{"daemon"}};
constexpr json::RecordSpec kHsAcceptedSpec{"struct variant Handshake::Accepted", kHsAcceptedFields};
constexpr json::FieldSpec kHsRejectedFields[] = {{"reason"}};
constexpr json::RecordSpec kHsRejectedSpec{"struct variant Handshake::Rejected", kHsRejectedFields};

// Fills an Assigned from an object such as {"daemon_id":"<uuid>","org_id":"org-1"}. A field-level
// error, such as a bad UUID or a blank org id, stops the record read and is passed up unchanged.
JsonResult<Assigned> read_assigned(json::Value& v) {
  DaemonId daemon;
  std::optional<OrgId> org;
  auto r = v.read_record(kAssignedSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
    if (field == 0) {
      auto id = read_daemon_id(x);
      if (!id) return std::unexpected(std::move(id.error()));
      daemon = *id;
    } else {
      auto id = read_org_id(x);
      if (!id) return std::unexpected(std::move(id.error()));
      org = std::move(*id);
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Assigned{daemon, std::move(*org)};
}

}  // namespace

// Writes {"daemon_id": UUID string, "pubkey_bytes": array of byte numbers}, always with the keys
// in this order.
std::string encode_session_hello(const SessionHello& hello) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("daemon_id");
  write_daemon_id(w, hello.daemon_id);
  w.key("pubkey_bytes").bytes(hello.pubkey_bytes).end_object();
  return out;
}

// A single-key object whose value is the signature as an array of numbers from 0 to 255.
std::string encode_session_proof(const SessionProof& proof) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("signature_bytes").bytes(proof.signature_bytes).end_object();
  return out;
}

// The nonce is read with read_byte_array, so the array must hold exactly as many numbers as
// c.nonce has bytes, each from 0 to 255. A shorter or longer array is refused, and unknown keys in
// the object are skipped.
std::expected<HandshakeChallenge, JsonError> decode_handshake_challenge(std::span<const std::uint8_t> bytes) {
  HandshakeChallenge c;
  auto r = json::decode(text_of(bytes), [&](json::Value& v) {
    return v.read_record(kChallengeSpec, [&](std::size_t, json::Value& x) { return x.read_byte_array(c.nonce); });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

// Accepts {"outcome":"accepted","detail":{"assigned":{...}}} with the two keys in either order, or
// the array form ["accepted",{...}]. A "rejected" outcome carries {"reason": string}. outcome is
// set only inside the variant callback, after its detail record succeeded.
std::expected<HandshakeOutcome, JsonError> decode_handshake_outcome(std::span<const std::uint8_t> bytes) {
  std::optional<HandshakeOutcome> outcome;
  auto r = json::decode(text_of(bytes), [&](json::Value& v) {
    return v.read_adjacently_tagged(kOutcomeSpec, [&](std::size_t variant, json::Value* detail) -> JsonResult<void> {
      // With a two-entry table the tag reader can return only 0 or 1, so every other index is
      // Rejected.
      if (variant == 0) {
        std::optional<Assigned> assigned;
        auto rr = detail->read_record(kAcceptedDetailSpec, [&](std::size_t, json::Value& x) -> JsonResult<void> {
          auto a = read_assigned(x);
          if (!a) return std::unexpected(std::move(a.error()));
          assigned = std::move(*a);
          return {};
        });
        if (!rr) return rr;
        outcome = HandshakeOutcome{HandshakeOutcome::Accepted{std::move(*assigned)}};
        return {};
      }
      HandshakeOutcome::Rejected rejected;
      auto rr = detail->read_record(kRejectedDetailSpec,
                                    [&](std::size_t, json::Value& x) { return x.read_string(rejected.reason); });
      if (!rr) return rr;
      outcome = HandshakeOutcome{std::move(rejected)};
      return {};
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*outcome);
}

// The tag is written first. decode_handshake reads a message in one pass only when "t" is the
// first key, so this order keeps such output off the collecting path.
std::string encode_handshake(const Handshake& message) {
  std::string out;
  json::Writer w(out);
  // value.index() indexes kHandshakeTags directly: a Proof (index 1) writes "t":"proof".
  w.begin_object().key("t").string(kHandshakeTags[message.value.index()]);
  if (const auto* c = std::get_if<Handshake::Challenge>(&message.value)) {
    w.key("nonce").bytes(c->nonce);
  } else if (const auto* p = std::get_if<Handshake::Proof>(&message.value)) {
    w.key("pubkey").bytes(p->pubkey).key("signature").bytes(p->signature);
  } else if (const auto* a = std::get_if<Handshake::Accepted>(&message.value)) {
    w.key("daemon");
    write_daemon_id(w, a->daemon);
  } else {
    // Only Rejected remains after the three get_if tests; std::get would throw bad_variant_access
    // for any other alternative.
    w.key("reason").string(std::get<Handshake::Rejected>(message.value).reason);
  }
  w.end_object();
  return out;
}

std::expected<Handshake, JsonError> decode_handshake(std::span<const std::uint8_t> bytes) {
  // Assigned in place rather than through std::optional: GCC 12 at -O3 reports a
  // false maybe-uninitialized on moving a variant of vectors out of an optional.
  Handshake message;
  auto r = json::decode(text_of(bytes), [&](json::Value& v) {
    return v.read_internally_tagged(kHandshakeSpec, [&](std::size_t variant, json::Value& rest) -> JsonResult<void> {
      // This callback can run twice for one input: first reading the text inline and, if that pass
      // fails, again on collected members. Each case builds its alternative locally and assigns
      // message.value only after its record read succeeded.
      switch (variant) {
        case 0: {
          Handshake::Challenge c;
          auto rr = rest.read_record(kHsChallengeSpec, [&](std::size_t, json::Value& x) { return x.read_bytes(c.nonce); });
          if (!rr) return rr;
          message.value = std::move(c);
          return {};
        }
        case 1: {
          Handshake::Proof p;
          auto rr = rest.read_record(kHsProofSpec, [&](std::size_t field, json::Value& x) {
            // Field 0 is pubkey and field 1 is signature, as in kHsProofFields.
            return x.read_bytes(field == 0 ? p.pubkey : p.signature);
          });
          if (!rr) return rr;
          message.value = std::move(p);
          return {};
        }
        case 2: {
          Handshake::Accepted a;
          auto rr = rest.read_record(kHsAcceptedSpec, [&](std::size_t, json::Value& x) -> JsonResult<void> {
            auto id = read_daemon_id(x);
            if (!id) return std::unexpected(std::move(id.error()));
            a.daemon = *id;
            return {};
          });
          if (!rr) return rr;
          message.value = a;
          return {};
        }
        // Reached only for index 3: variant_identifier bounds the index to the four tags.
        default: {
          Handshake::Rejected rej;
          auto rr = rest.read_record(kHsRejectedSpec, [&](std::size_t, json::Value& x) { return x.read_string(rej.reason); });
          if (!rr) return rr;
          message.value = std::move(rej);
          return {};
        }
      }
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return message;
}

// Renders a message in a debug form such as Proof { pubkey: ..., signature: ... }. Bytes go
// through detail::debug_bytes and the reason is quoted by support::quoted.
std::string debug_string(const Handshake& message) {
  if (const auto* c = std::get_if<Handshake::Challenge>(&message.value)) {
    return "Challenge { nonce: " + detail::debug_bytes(c->nonce) + " }";
  }
  if (const auto* p = std::get_if<Handshake::Proof>(&message.value)) {
    return "Proof { pubkey: " + detail::debug_bytes(p->pubkey) + ", signature: " +
           detail::debug_bytes(p->signature) + " }";
  }
  if (const auto* a = std::get_if<Handshake::Accepted>(&message.value)) {
    return "Accepted { daemon: " + a->daemon.debug() + " }";
  }
  return "Rejected { reason: " + support::quoted(std::get<Handshake::Rejected>(message.value).reason) + " }";
}

}  // namespace wsproto
