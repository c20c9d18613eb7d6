// What every TLS client of the program offers and trusts, whichever library
// speaks TLS for it (libcurl for the HTTPS requests, OpenSSL directly for the
// relay connection): the key-exchange groups of its ClientHello and the root
// certificates built into the program, never the host's store.
//
// Constants and a view of static text: any thread, at any time.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// The key-exchange groups offered in the TLS ClientHello (OpenSSL's list syntax).
// X25519MLKEM768 belongs first once the TLS library offers it (OpenSSL 3.0 does
// not).
inline constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";

// The root certificates built into the program (Debian's Mozilla set at build
// time), as one PEM text.
std::string_view builtin_root_certificates();
std::size_t builtin_root_certificate_count();

}  // namespace support
