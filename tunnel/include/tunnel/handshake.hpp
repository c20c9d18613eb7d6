// The two session handshakes, run on a fresh byte stream before the
// multiplexer takes it over. Both frame every message the same way: a 4-byte
// big-endian length (at most 65,536) and that many bytes of compact JSON.
//
// - Relay dialect (namespace session): the host sends SessionHello, answers the
//   relay's HandshakeChallenge with a SessionProof over the 76-byte challenge
//   message, and reads the HandshakeOutcome, whose assigned id must be its own.
// - In-process dialect (namespace handshake): the development session and its
//   MockRelay exchange Handshake messages; the proof signs
//   MOCK_CHALLENGE_LABEL, a zero byte and the nonce.
//
// Each exchange runs alone on its stream, inside one task; nothing here has a
// time-out or keeps state between calls. The stream and the key are the
// caller's, passed by pointer, and must outlive the exchange. Bytes after the last frame read stay
// in the stream for the multiplexer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enroll/identity.hpp"
#include "tunnel/error.hpp"
#include "tunnel/transport.hpp"
#include "wsproto/handshake.hpp"

namespace tunnel {

inline constexpr std::uint32_t HANDSHAKE_FRAME_CAP = 65536;

inline constexpr std::string_view kHandshakeTooLarge = "handshake frame too large";
inline constexpr std::string_view kHandshakeExceedsCap = "handshake frame exceeds cap";

namespace detail {
// The one frame format of both dialects.
asio::awaitable<std::expected<void, TunnelError>> write_handshake_body(Transport* stream, std::string body);
asio::awaitable<std::expected<std::vector<std::uint8_t>, TunnelError>> read_handshake_body(Transport* stream);
}  // namespace detail

namespace session {

inline constexpr std::string_view kExpectedChallenge = "expected challenge or rejection after hello";
inline constexpr std::string_view kAcceptedEarly = "relay accepted before challenge/response";

// One frame: the length, then the body (two writes, so two WebSocket messages).
asio::awaitable<std::expected<void, TunnelError>> write_handshake_frame(Transport* stream,
                                                                        std::string json);
// The body of the next frame; "early eof" when the stream ends inside it or
// before it.
asio::awaitable<std::expected<std::vector<std::uint8_t>, TunnelError>> read_handshake_frame(Transport* stream);

// The relay's first reply: a challenge, else its rejection, else a protocol error.
std::expected<wsproto::HandshakeChallenge, TunnelError> read_first_reply(std::span<const std::uint8_t> body);
// The relay's verdict on the proof: the assignment, checked against `claimed`.
std::expected<wsproto::Assigned, TunnelError> read_outcome(std::span<const std::uint8_t> body,
                                                           const wsproto::DaemonId& claimed);
// Auth "relay assigned a different daemon id: claimed {}, got {}" unless the
// ids are equal.
std::expected<wsproto::Assigned, TunnelError> check_assigned_id(const wsproto::DaemonId& claimed,
                                                                wsproto::Assigned assigned);

// Hello, challenge, proof, outcome. On success exactly two frames have been read.
asio::awaitable<std::expected<wsproto::Assigned, TunnelError>> handshake(Transport* stream,
                                                                        wsproto::DaemonId daemon_id,
                                                                        const enroll::IdentityKey* key);

}  // namespace session

namespace handshake {

// The domain label of the in-process proof; it differs from the relay's so a
// signature made for one dialect is worthless in the other.
inline constexpr std::string_view MOCK_CHALLENGE_LABEL = "velmora-mock-relay-session-v1";
static_assert(MOCK_CHALLENGE_LABEL.size() == 29);
inline constexpr std::size_t kMinNonce = 32;

asio::awaitable<std::expected<void, TunnelError>> write_message(Transport* stream,
                                                                wsproto::Handshake message);
// Proto with the JSON reader's text for a body that is not a Handshake.
asio::awaitable<std::expected<wsproto::Handshake, TunnelError>> read_message(Transport* stream);
std::expected<wsproto::Handshake, TunnelError> decode_message(std::span<const std::uint8_t> body);
asio::awaitable<std::expected<void, TunnelError>> send_rejection(Transport* stream, std::string reason);

// The label, a zero byte, the nonce.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> nonce);

struct SignedChallenge {
  enroll::PublicKeyBytes pubkey;
  enroll::Signature signature;
};
SignedChallenge sign_challenge(const enroll::IdentityKey& key, std::span<const std::uint8_t> nonce);

// Checks a proof strictly: the key and R must be curve points of more than
// small order, S fully reduced, and the signature valid over the signed
// message. All failures are Auth; success gives the key.
std::expected<enroll::PublicKeyBytes, TunnelError> verify_proof(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
    std::span<const std::uint8_t> signature, const std::optional<enroll::PublicKeyBytes>& expected);

// The host's side: challenge in, proof out, accepted in.
asio::awaitable<std::expected<void, TunnelError>> client_handshake(Transport* stream,
                                                                   const enroll::IdentityKey* key);

}  // namespace handshake
}  // namespace tunnel
