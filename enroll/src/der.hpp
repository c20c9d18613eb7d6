// DER (X.690 distinguished encoding), only what a PKCS#8 Ed25519 key needs:
// reading a OneAsymmetricKey (RFC 5958) strictly, and the fixed 83-byte
// PKCS#8 v2 form of an Ed25519 key (RFC 8410) that the key file holds. Reading
// errors are texts ("DER: truncated SEQUENCE at offset 0") that the caller
// wraps in its own error. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "enroll/identity.hpp"
#include "support/secret.hpp"

namespace enroll::detail {

inline constexpr std::string_view kEd25519Oid = "1.3.101.112";

struct PrivateKeyInfo {
  int version = 0;
  std::string algorithm;  // dotted OID text
  bool has_parameters = false;
  std::span<const std::uint8_t> private_key;
  std::optional<std::span<const std::uint8_t>> public_key;  // BIT STRING content, unused-bits octet first
};

// OneAsymmetricKey, versions 1 and 2. The spans point into `der`.
std::expected<PrivateKeyInfo, std::string> parse_private_key_info(std::span<const std::uint8_t> der);

// The PKCS#8 v2 DER of an Ed25519 key, with its public key: always 83 bytes.
support::SecretBytes ed25519_pkcs8_v2(std::span<const std::uint8_t, kSeedSize> seed,
                                      std::span<const std::uint8_t, kPublicKeySize> public_key);

}  // namespace enroll::detail
