// The key itself: an Ed25519 key pair through OpenSSL, its fingerprint and
// public-key text, signing and verifying, and the session challenge message.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "base64.hpp"
#include "enroll/identity.hpp"
#include "support/check.hpp"
#include "support/hex.hpp"

namespace enroll {
namespace {

using support::SecretBytes;
using Bytes = std::span<const std::uint8_t>;

// Deleter that lets unique_ptr free OpenSSL keys on every return path, including early error
// returns.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Builds a fresh OpenSSL key from the 32 seed bytes. Signing and public-key derivation each call
// this, so no OpenSSL key object outlives the call that needs it.
PkeyPtr private_pkey(std::span<const std::uint8_t, kSeedSize> seed) {
  // OpenSSL keeps its own copy of the seed and wipes it when the key is freed.
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  CORVIND_CHECK(pkey != nullptr, "Ed25519 key from 32 seed bytes");
  return pkey;
}

// OpenSSL may reject a null data pointer even when the length is 0, so an empty message gets the
// address of a static byte. The length passed beside it stays 0.
const unsigned char* nonnull(Bytes b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

}  // namespace

// Copies the seed into the key first, then derives from that copy. len starts as the buffer's
// capacity and must come back as exactly kPublicKeySize. The OpenSSL key is freed on return, so
// the object keeps only the raw seed and public key.
IdentityKey IdentityKey::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  IdentityKey key;
  std::memcpy(key.seed_.data(), seed.data(), kSeedSize);
  PkeyPtr pkey = private_pkey(key.seed_);
  std::size_t len = key.public_key_.size();
  CORVIND_CHECK(EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &len) == 1 &&
                    len == kPublicKeySize,
                "Ed25519 public key of 32 bytes");
  return key;
}

// Copies both arrays and then wipes the source's seed, so only one object holds the secret. The
// public key stays readable in the moved-from object.
IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  support::secure_zero(other.seed_.data(), other.seed_.size());
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
  // Without this guard a self-move would zero this object's own seed.
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    support::secure_zero(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

IdentityKey::~IdentityKey() { support::secure_zero(seed_.data(), seed_.size()); }

// Encodes into a SecretBytes buffer and then copies the text out. The public key is not secret, so
// the returned copy needs no wiping.
std::string IdentityKey::public_key_b64() const {
  SecretBytes out;
  detail::base64_encode(public_key_, out);
  return std::string(out.view());
}

// Ed25519 signs the whole message in one pass with no separate digest, hence the null digest in
// the init call. A returned length other than kSignatureSize fails the check.
Signature IdentityKey::sign(std::span<const std::uint8_t> message) const {
  PkeyPtr pkey = private_pkey(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  CORVIND_CHECK(ctx != nullptr, "EVP_MD_CTX_new");
  CORVIND_CHECK(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1,
                "Ed25519 sign init");
  Signature sig{};
  std::size_t len = sig.size();
  CORVIND_CHECK(EVP_DigestSign(ctx.get(), sig.data(), &len, nonnull(message), message.size()) == 1 &&
                    len == kSignatureSize,
                "Ed25519 sign");
  return sig;
}

// Hex text of the SHA-256 digest of the raw public key bytes.
std::string key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> public_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(public_key.data(), public_key.size(), digest);
  return support::to_hex(Bytes(digest));
}

std::string key_fingerprint(const IdentityKey& key) {
  return key_fingerprint(key.public_key_bytes());
}

std::expected<void, IdentityError> verify_signature(
    std::span<const std::uint8_t, kPublicKeySize> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kSignatureSize> signature) {
  // Public key bytes that OpenSSL rejects give the same verification error as a bad signature, so
  // callers cannot tell the two apart.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                           public_key.size()));
  if (!pkey) return std::unexpected(IdentityError::verification());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  CORVIND_CHECK(ctx != nullptr, "EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonnull(message),
                       message.size()) != 1)
    return std::unexpected(IdentityError::verification());
  return {};
}

ChallengeMessage challenge_message(std::span<const std::uint8_t, 16> daemon_id_bytes,
                                   std::span<const std::uint8_t, kChallengeNonceSize> nonce) {
  ChallengeMessage msg{};
  std::memcpy(msg.data(), SESSION_CHALLENGE_LABEL.data(), SESSION_CHALLENGE_LABEL.size());
  // Zero separator after the label, which must fit in bytes 0 to 26 or this byte overwrites its
  // end. The id occupies bytes 28 to 43 and the nonce starts at 44.
  msg[27] = 0;
  std::memcpy(msg.data() + 28, daemon_id_bytes.data(), daemon_id_bytes.size());
  std::memcpy(msg.data() + 44, nonce.data(), nonce.size());
  return msg;
}

ChallengeMessage challenge_message(const wsproto::DaemonId& daemon_id,
                                   std::span<const std::uint8_t, kChallengeNonceSize> nonce) {
  // Uuid::bytes is already in the order of the text form.
  return challenge_message(daemon_id.uuid().bytes, nonce);
}

namespace identity {

// The seed comes from the kernel's generator, as OpenSSL's own would be seeded:
// a daemon that does no TLS (dev, ws://) then never builds OpenSSL's random
// generator, whose cipher tables cost every such process about 150 KiB of heap.
IdentityKey generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  support::fill_random(seed);
  IdentityKey key = IdentityKey::from_seed(seed);
  // from_seed keeps its own copy, so the local seed is wiped before returning.
  support::secure_zero(seed.data(), seed.size());
  return key;
}

}  // namespace identity
}  // namespace enroll
