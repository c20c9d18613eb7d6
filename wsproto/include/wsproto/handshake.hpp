// Session handshake messages, in both dialects.
//
// Relay dialect: the host writes SessionHello and SessionProof and reads
// HandshakeChallenge and HandshakeOutcome. In-process dialect (the development
// mock relay): one Handshake enumeration, written and read by both sides.
// The tunnel frames these messages, orders the exchange and checks what they say
// (lengths of the in-process byte fields, the assigned daemon id); this module
// only encodes and decodes. Pure functions, plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wsproto/ids.hpp"
#include "wsproto/json.hpp"

namespace wsproto {

struct SessionHello {
  DaemonId daemon_id;
  std::array<std::uint8_t, 32> pubkey_bytes{};
};

struct HandshakeChallenge {
  std::array<std::uint8_t, 32> nonce{};
  bool operator==(const HandshakeChallenge&) const = default;
};

struct SessionProof {
  std::array<std::uint8_t, 64> signature_bytes{};
};

struct Assigned {
  DaemonId daemon_id;
  OrgId org_id;
  bool operator==(const Assigned&) const = default;
};

// Adjacently tagged ("outcome", "detail").
struct HandshakeOutcome {
  struct Accepted {
    Assigned assigned;
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Accepted, Rejected> value;
  bool operator==(const HandshakeOutcome&) const = default;
};

// The in-process dialect, internally tagged by "t". Byte fields carry no length
// rule here.
struct Handshake {
  struct Challenge {
    std::vector<std::uint8_t> nonce;
    bool operator==(const Challenge&) const = default;
  };
  struct Proof {
    std::vector<std::uint8_t> pubkey;
    std::vector<std::uint8_t> signature;
    bool operator==(const Proof&) const = default;
  };
  struct Accepted {
    DaemonId daemon;
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Challenge, Proof, Accepted, Rejected> value;
  bool operator==(const Handshake&) const = default;
};

// Challenge { nonce: [1, 2] }, Accepted { daemon: DaemonId(...) }, Rejected { reason: "no" }.
std::string debug_string(const Handshake& message);

std::string encode_session_hello(const SessionHello& hello);
std::string encode_session_proof(const SessionProof& proof);
std::expected<HandshakeChallenge, JsonError> decode_handshake_challenge(
    std::span<const std::uint8_t> bytes);
std::expected<HandshakeOutcome, JsonError> decode_handshake_outcome(
    std::span<const std::uint8_t> bytes);

std::string encode_handshake(const Handshake& message);
std::expected<Handshake, JsonError> decode_handshake(std::span<const std::uint8_t> bytes);

}  // namespace wsproto
