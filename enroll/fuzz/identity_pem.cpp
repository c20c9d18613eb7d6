// Fuzz target: the identity key file reader (PEM, Base64, PKCS#8 DER). A key that
// loads must encode and load back to the same public key.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "enroll/identity.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = enroll::identity::identity_from_pem(text);
  if (!key) {
    (void)key.error().message();
    return 0;
  }
  auto pem = enroll::identity::encode_pem(*key);
  auto again = enroll::identity::identity_from_pem(
      std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  CORVIND_CHECK(again.has_value(), "encoded key does not load back");
  CORVIND_CHECK(std::memcmp(again->public_key_bytes().data(), key->public_key_bytes().data(),
                            enroll::kPublicKeySize) == 0,
                "public key changed on round trip");
  return 0;
}
