// The host's identity: one Ed25519 key pair whose private half lives in a PEM
// file (PKCS#8, mode 0600). This module loads and verifies that file, writes it,
// generates keys, signs, and gives the key's fingerprint, its public-key text and
// the session challenge message that the relay handshake signs.
//
// An IdentityKey is owned by whoever loaded or generated it (for `run`, the
// supervisor, for the whole run); others borrow it. It is move-only and wipes its
// seed when released. Its methods are const and touch no shared state, so a
// borrowed key may sign from any thread. The file operations block the caller
// briefly and are meant for the calling task.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "support/secret.hpp"
#include "wsproto/ids.hpp"

namespace enroll {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kChallengeNonceSize = 32;
inline constexpr std::size_t kChallengeMessageSize = 76;

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using ChallengeMessage = std::array<std::uint8_t, kChallengeMessageSize>;

// Domain label at the head of every relay session challenge message: it binds a
// signature to this one use, so a signature made for the relay can never be
// replayed as anything else. The relay verifies with the same 27 bytes.
inline constexpr std::string_view SESSION_CHALLENGE_LABEL = "velmora-relay-session-proof";
static_assert(SESSION_CHALLENGE_LABEL.size() == 27);

class IdentityError {
 public:
  enum class Kind { KeyGeneration, Io, Encoding, Permissions, Verification };

  static IdentityError key_generation() { return IdentityError(Kind::KeyGeneration, {}, 0, 0); }
  // From an errno value: its text is the system's, "... (os error N)".
  static IdentityError io(int errnum);
  // An I/O failure that has no errno of its own ("failed to write whole buffer").
  static IdentityError io_text(std::string text) {
    return IdentityError(Kind::Io, std::move(text), 0, 0);
  }
  static IdentityError encoding(std::string text) {
    return IdentityError(Kind::Encoding, std::move(text), 0, 0);
  }
  static IdentityError permissions(mode_t mode) {
    return IdentityError(Kind::Permissions, {}, 0, mode);
  }
  static IdentityError verification() { return IdentityError(Kind::Verification, {}, 0, 0); }

  Kind kind() const { return kind_; }
  // errno of an Io error that came from the system, else 0.
  int os_errno() const { return errno_; }
  // The file mode carried by Permissions (all bits, as read).
  mode_t mode() const { return mode_; }
  // Text inside an Io or Encoding error, e.g. "PKCS#8 cryptographic key data malformed".
  const std::string& detail() const { return detail_; }
  // The full text, e.g. "key file permissions too open (want 0600): 644".
  std::string message() const;

 private:
  IdentityError(Kind k, std::string detail, int errnum, mode_t mode)
      : kind_(k), detail_(std::move(detail)), errno_(errnum), mode_(mode) {}

  Kind kind_;
  std::string detail_;
  int errno_;
  mode_t mode_;
};

// Texts inside Encoding.
inline constexpr std::string_view kKeyDataMalformed = "PKCS#8 cryptographic key data malformed";
inline constexpr std::string_view kAlgorithmParametersMalformed =
    "PKCS#8 algorithm parameters malformed";

class IdentityKey {
 public:
  // Derives the public key from a 32-byte RFC 8032 secret key (seed).
  static IdentityKey from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  IdentityKey(IdentityKey&& other) noexcept;
  IdentityKey& operator=(IdentityKey&& other) noexcept;
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;
  ~IdentityKey();

  const PublicKeyBytes& public_key_bytes() const { return public_key_; }
  // The public key in standard Base64 with padding: 44 characters.
  std::string public_key_b64() const;
  // Pure Ed25519 (RFC 8032, no context, no prehash) over any bytes.
  Signature sign(std::span<const std::uint8_t> message) const;
  // The seed, for encoding the key file; borrowed, never to be copied out.
  std::span<const std::uint8_t, kSeedSize> seed() const { return seed_; }

 private:
  IdentityKey() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKeyBytes public_key_{};
};

// SHA-256 of the 32 public-key bytes as 64 lower-case hex digits.
std::string key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> public_key);
std::string key_fingerprint(const IdentityKey& key);

// Ed25519 verification of `signature` over `message`; Verification on mismatch.
std::expected<void, IdentityError> verify_signature(
    std::span<const std::uint8_t, kPublicKeySize> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kSignatureSize> signature);

// The 76 bytes the identity key signs in the relay's session handshake: the label,
// one zero byte, the daemon id's 16 bytes in written order, the relay's nonce.
ChallengeMessage challenge_message(const wsproto::DaemonId& daemon_id,
                                   std::span<const std::uint8_t, kChallengeNonceSize> nonce);
ChallengeMessage challenge_message(std::span<const std::uint8_t, 16> daemon_id_bytes,
                                   std::span<const std::uint8_t, kChallengeNonceSize> nonce);

namespace identity {

// A fresh key from 32 bytes of the system's secure random source. A failing
// random source is an internal fault: the process aborts.
IdentityKey generate();

// Reads the key file at `path`: refuses a mode with any of 0o177 set before
// opening it, then parses the text. The text read is wiped on every path.
std::expected<IdentityKey, IdentityError> load(const std::string& path);

// Parses a PEM "PRIVATE KEY" block holding a PKCS#8 v1 or v2 Ed25519 key.
std::expected<IdentityKey, IdentityError> identity_from_pem(std::string_view text);

// The key file text: PKCS#8 v2 (with the public key), PEM with 64-column lines;
// always 168 bytes.
support::SecretBytes encode_pem(const IdentityKey& key);

// Writes `bytes` to `path` in place with mode 0600 (an existing file is truncated
// and its mode reset), synced to disk. Never follows a symbolic link at `path`.
std::expected<void, IdentityError> write_private_file(const std::string& path,
                                                      std::span<const std::uint8_t> bytes);

// Stores the key file: an existing file whose mode grants anything to group or
// others is refused (Permissions) and left untouched.
std::expected<void, IdentityError> store(const IdentityKey& key, const std::string& path);

}  // namespace identity
}  // namespace enroll
