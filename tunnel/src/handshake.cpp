// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tunnel/handshake.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "ed25519_strict.hpp"
#include "support/endian.hpp"

namespace tunnel {
namespace {

using boost::system::error_code;

// Reads exactly buf.size() bytes; the end of the stream anywhere is "early eof".
asio::awaitable<std::expected<void, TunnelError>> read_exact(Transport* stream, asio::mutable_buffer buf) {
  // have counts bytes already placed in buf; each read asks only for the remaining tail.
  auto* p = static_cast<std::uint8_t*>(buf.data());
  std::size_t have = 0;
  while (have < buf.size()) {
    auto [ec, n] = co_await stream->read_some(asio::buffer(p + have, buf.size() - have));
    have += n;
    // An end of stream fails the read even after a partial fill, and the bytes received so far are
    // discarded. A zero-size buffer skips the loop and succeeds without reading.
    if (ec == asio::error::eof) co_return std::unexpected(TunnelError::io(IoError::early_eof()));
    if (ec) co_return std::unexpected(TunnelError::io(ec));
  }
  co_return std::expected<void, TunnelError>{};
}

std::expected<void, TunnelError> check_body_size(std::uint64_t size) {
  // Sizes of 2^32 or more cannot be expressed in the 4-byte length prefix; they are tested first
  // so they get their own error instead of the cap error.
  if (size >= (std::uint64_t{1} << 32)) return std::unexpected(TunnelError::proto(std::string(kHandshakeTooLarge)));
  if (size > HANDSHAKE_FRAME_CAP) return std::unexpected(TunnelError::proto(std::string(kHandshakeExceedsCap)));
  return {};
}

}  // namespace

namespace detail {

// The frame is a 4-byte big-endian length followed by the body; for example, a 300-byte body is
// preceded by 00 00 01 2C. Oversized bodies fail before any byte is written.
asio::awaitable<std::expected<void, TunnelError>> write_handshake_body(Transport* stream, std::string body) {
  if (auto size = check_body_size(body.size()); !size) co_return std::unexpected(std::move(size.error()));
  const auto n = static_cast<std::uint32_t>(body.size());
  std::array<std::uint8_t, 4> prefix{};
  support::store_be32(prefix.data(), n);
  const std::array<asio::const_buffer, 1> head{asio::buffer(prefix)};
  // Prefix and body go out as two write_all calls, so an error on the second leaves a prefix on
  // the stream with no body after it.
  if (auto ec = co_await stream->write_all(head); ec) co_return std::unexpected(TunnelError::io(ec));
  const std::array<asio::const_buffer, 1> rest{asio::buffer(body)};
  if (auto ec = co_await stream->write_all(rest); ec) co_return std::unexpected(TunnelError::io(ec));
  co_return std::expected<void, TunnelError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TunnelError>> read_handshake_body(Transport* stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await read_exact(stream, asio::buffer(prefix)); !r) co_return std::unexpected(std::move(r.error()));
  const std::uint32_t n = support::load_be32(prefix.data());
  // The announced length is checked against the cap before the vector is sized, so a peer cannot
  // force a large allocation with its prefix alone.
  if (n > HANDSHAKE_FRAME_CAP) co_return std::unexpected(TunnelError::proto(std::string(kHandshakeExceedsCap)));
  std::vector<std::uint8_t> body(n);
  if (n > 0) {
    if (auto r = co_await read_exact(stream, asio::buffer(body)); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return body;
}

}  // namespace detail

namespace session {

// Not a coroutine itself: it returns the awaitable from write_handshake_body, which takes
// ownership of the moved json string.
asio::awaitable<std::expected<void, TunnelError>> write_handshake_frame(Transport* stream, std::string json) {
  return detail::write_handshake_body(stream, std::move(json));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TunnelError>> read_handshake_frame(Transport* stream) {
  return detail::read_handshake_body(stream);
}

// The first reply is tried as a challenge; otherwise it must be an outcome. Rejected becomes a
// rejection error, Accepted is an error because no proof has been sent yet, and anything else is a
// protocol error.
std::expected<wsproto::HandshakeChallenge, TunnelError> read_first_reply(std::span<const std::uint8_t> body) {
  if (auto challenge = wsproto::decode_handshake_challenge(body)) return *challenge;
  auto outcome = wsproto::decode_handshake_outcome(body);
  if (!outcome) return std::unexpected(TunnelError::proto(std::string(kExpectedChallenge)));
  if (auto* rejected = std::get_if<wsproto::HandshakeOutcome::Rejected>(&outcome->value)) {
    return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  return std::unexpected(TunnelError::proto(std::string(kAcceptedEarly)));
}

std::expected<wsproto::Assigned, TunnelError> check_assigned_id(const wsproto::DaemonId& claimed,
                                                                wsproto::Assigned assigned) {
  // The relay must echo the daemon id this side claimed; a different id fails as an auth error
  // naming both ids.
  if (assigned.daemon_id == claimed) return assigned;
  return std::unexpected(TunnelError::auth("relay assigned a different daemon id: claimed " + claimed.to_string() +
                                           ", got " + assigned.daemon_id.to_string()));
}

std::expected<wsproto::Assigned, TunnelError> read_outcome(std::span<const std::uint8_t> body,
                                                           const wsproto::DaemonId& claimed) {
  auto outcome = wsproto::decode_handshake_outcome(body);
  if (!outcome) return std::unexpected(TunnelError::proto(outcome.error().message()));
  if (auto* rejected = std::get_if<wsproto::HandshakeOutcome::Rejected>(&outcome->value)) {
    return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  return check_assigned_id(claimed, std::get<wsproto::HandshakeOutcome::Accepted>(outcome->value).assigned);
}

// Runs hello, challenge, proof and outcome in order. key is dereferenced and must be non-null. The
// proof signs enroll::challenge_message(daemon_id, nonce), so both sides must build that message
// the same way.
asio::awaitable<std::expected<wsproto::Assigned, TunnelError>> handshake(Transport* stream,
                                                                        wsproto::DaemonId daemon_id,
                                                                        const enroll::IdentityKey* key) {
  wsproto::SessionHello hello{daemon_id, key->public_key_bytes()};
  const std::string hello_json = wsproto::encode_session_hello(hello);
  if (auto w = co_await write_handshake_frame(stream, hello_json); !w) co_return std::unexpected(std::move(w.error()));

  auto first = co_await read_handshake_frame(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto challenge = read_first_reply(*first);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));

  const enroll::ChallengeMessage message = enroll::challenge_message(daemon_id, challenge->nonce);
  wsproto::SessionProof proof{key->sign(message)};
  const std::string proof_json = wsproto::encode_session_proof(proof);
  if (auto w = co_await write_handshake_frame(stream, proof_json); !w) co_return std::unexpected(std::move(w.error()));

  auto second = co_await read_handshake_frame(stream);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return read_outcome(*second, daemon_id);
}

}  // namespace session

namespace handshake {

asio::awaitable<std::expected<void, TunnelError>> write_message(Transport* stream, wsproto::Handshake message) {
  std::string json = wsproto::encode_handshake(message);
  co_return co_await detail::write_handshake_body(stream, std::move(json));
}

// Decode failures carry the decoder's own error message as a protocol error.
std::expected<wsproto::Handshake, TunnelError> decode_message(std::span<const std::uint8_t> body) {
  auto message = wsproto::decode_handshake(body);
  if (!message) return std::unexpected(TunnelError::proto(message.error().message()));
  return std::move(*message);
}

asio::awaitable<std::expected<wsproto::Handshake, TunnelError>> read_message(Transport* stream) {
  auto body = co_await detail::read_handshake_body(stream);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_message(*body);
}

asio::awaitable<std::expected<void, TunnelError>> send_rejection(Transport* stream, std::string reason) {
  wsproto::Handshake message{wsproto::Handshake::Rejected{std::move(reason)}};
  co_return co_await write_message(stream, std::move(message));
}

// The signed bytes are MOCK_CHALLENGE_LABEL, one zero byte, then the nonce; for example, a 32-byte
// nonce gives label length + 33 bytes. An empty nonce skips the copy, since its data() may be
// null.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(MOCK_CHALLENGE_LABEL.size() + 1 + nonce.size());
  std::memcpy(out.data(), MOCK_CHALLENGE_LABEL.data(), MOCK_CHALLENGE_LABEL.size());
  out[MOCK_CHALLENGE_LABEL.size()] = 0;
  if (!nonce.empty()) std::memcpy(out.data() + MOCK_CHALLENGE_LABEL.size() + 1, nonce.data(), nonce.size());
  return out;
}

SignedChallenge sign_challenge(const enroll::IdentityKey& key, std::span<const std::uint8_t> nonce) {
  const std::vector<std::uint8_t> message = signed_message(nonce);
  return {key.public_key_bytes(), key.sign(message)};
}

// Returns the verified public key. Checks run from cheapest to most costly, and each failure
// returns at once. Only an undecodable key gets a specific message; a small-order key, a
// non-canonical S and a bad R all report the same "signature verify failed".
std::expected<enroll::PublicKeyBytes, TunnelError> verify_proof(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
    std::span<const std::uint8_t> signature, const std::optional<enroll::PublicKeyBytes>& expected) {
  if (pubkey.size() != enroll::kPublicKeySize) return std::unexpected(TunnelError::auth("pubkey must be 32 bytes"));
  // The size was just checked, so the fixed-extent span over the first 32 bytes covers the whole
  // key.
  const std::span<const std::uint8_t, 32> key(pubkey.data(), 32);
  const ed25519::PointCheck key_check = ed25519::check_point(key);
  if (key_check == ed25519::PointCheck::NotOnCurve) {
    return std::unexpected(TunnelError::auth("bad pubkey: signature error: Cannot decompress Edwards point"));
  }
  // CRYPTO_memcmp takes time independent of where the bytes differ. This runs only when a specific
  // key is expected, and before the signature length is checked.
  if (expected && CRYPTO_memcmp(expected->data(), pubkey.data(), pubkey.size()) != 0) {
    return std::unexpected(TunnelError::auth("unexpected pubkey"));
  }
  if (signature.size() != enroll::kSignatureSize) return std::unexpected(TunnelError::auth("signature must be 64 bytes"));

  const auto failed = [] { return std::unexpected(TunnelError::auth("signature verify failed")); };
  // A signature is R (bytes 0-31, an encoded point) followed by S (bytes 32-63, a little-endian
  // scalar).
  const std::span<const std::uint8_t, 32> r(signature.data(), 32);
  const std::span<const std::uint8_t, 32> s(signature.data() + 32, 32);
  // Tested here, after the expected-key and signature-length checks, so a small-order key is
  // reported as a verify failure rather than as a bad key.
  if (key_check != ed25519::PointCheck::Ok) return failed();
  if (!ed25519::is_canonical_scalar(s)) return failed();
  if (ed25519::check_point(r) != ed25519::PointCheck::Ok) return failed();
  const std::vector<std::uint8_t> message = signed_message(nonce);
  if (!enroll::verify_signature(key, message, std::span<const std::uint8_t, 64>(signature.data(), 64))) {
    return failed();
  }
  enroll::PublicKeyBytes out;
  std::copy(pubkey.begin(), pubkey.end(), out.begin());
  return out;
}

// The client half of the exchange that MockRelay::serve_connection drives from the other end. key
// is dereferenced and must be non-null.
asio::awaitable<std::expected<void, TunnelError>> client_handshake(Transport* stream, const enroll::IdentityKey* key) {
  auto first = co_await read_message(stream);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto* rejected = std::get_if<wsproto::Handshake::Rejected>(&first->value)) {
    co_return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  auto* challenge = std::get_if<wsproto::Handshake::Challenge>(&first->value);
  if (challenge == nullptr) {
    co_return std::unexpected(TunnelError::auth("expected challenge, got " + wsproto::debug_string(*first)));
  }
  // A nonce shorter than kMinNonce is refused before anything is signed or sent.
  if (challenge->nonce.size() < kMinNonce) {
    co_return std::unexpected(TunnelError::auth("challenge nonce too short: " + std::to_string(challenge->nonce.size()) +
                                                " < " + std::to_string(kMinNonce)));
  }
  const SignedChallenge proof = sign_challenge(*key, challenge->nonce);
  wsproto::Handshake message{wsproto::Handshake::Proof{
      std::vector<std::uint8_t>(proof.pubkey.begin(), proof.pubkey.end()),
      std::vector<std::uint8_t>(proof.signature.begin(), proof.signature.end())}};
  if (auto w = co_await write_message(stream, std::move(message)); !w) co_return std::unexpected(std::move(w.error()));

  auto second = co_await read_message(stream);
  if (!second) co_return std::unexpected(std::move(second.error()));
  // Only Accepted completes the handshake; Rejected carries the relay's reason, and any other
  // message is an auth error.
  if (std::holds_alternative<wsproto::Handshake::Accepted>(second->value)) co_return std::expected<void, TunnelError>{};
  if (auto* rejected = std::get_if<wsproto::Handshake::Rejected>(&second->value)) {
    co_return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  co_return std::unexpected(TunnelError::auth("expected accepted/rejected, got " + wsproto::debug_string(*second)));
}

}  // namespace handshake
}  // namespace tunnel
