// PEM (RFC 7468, strict): one labelled block of Base64 text wrapped at 64
// columns, no headers, nothing after the end line. Its faults are key
// encoding errors ("PKCS#8 ASN.1 error: PEM error: ..."). The decoded DER lives
// in a SecretBytes. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "enroll/identity.hpp"
#include "support/secret.hpp"

namespace enroll::detail {

inline constexpr std::size_t kPemLineWidth = 64;

struct PemDocument {
  std::string label;
  support::SecretBytes der;
};

// "PKCS#8 ASN.1 error: {reason}"
IdentityError encoding_asn1(std::string_view reason);
// "PKCS#8 ASN.1 error: PEM error: {reason}"
IdentityError pem_error(std::string_view reason);

// Reads one PEM block: its label and the bytes its Base64 text holds.
std::expected<PemDocument, IdentityError> pem_decode(std::string_view text);

// The PEM text of `der` under `label`: lines of 64 columns, each ended by LF.
support::SecretBytes pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace enroll::detail
