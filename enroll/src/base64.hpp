// Base64 (RFC 4648, standard alphabet, "=" padding) for the key file and the
// public-key text. Reading is strict: length a multiple of 4, padding only at
// the end, unused bits zero. Output goes to a SecretBytes, as the bytes are
// key material. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/secret.hpp"

namespace enroll::detail {

// Appends the Base64 text of `in` to `out`.
void base64_encode(std::span<const std::uint8_t> in, support::SecretBytes& out);
// Appends the bytes of `in` to `out`; false on any text that is not strict Base64.
bool base64_decode(std::string_view in, support::SecretBytes& out);

}  // namespace enroll::detail
