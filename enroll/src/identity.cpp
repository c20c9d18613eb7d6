#include "enroll/identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "support/check.hpp"
#include "support/file_sync.hpp"
#include "support/os_error.hpp"
#include "support/output.hpp"
#include "support/text.hpp"

namespace enroll {
namespace {

using support::SecretBytes;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kPemLabel = "PRIVATE KEY";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::size_t kPemLineWidth = 64;
constexpr std::string_view kEd25519Oid = "1.3.101.112";
// A key file is 168 bytes; anything this large is not one, and reading it whole
// would only risk exhausting memory.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// PKCS#8 v2 (RFC 5958) for Ed25519 (RFC 8410): everything but the two keys.
constexpr std::uint8_t kDerPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                       0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kDerPublicKeyTag[] = {0x81, 0x21, 0x00};
constexpr std::size_t kDerSize = sizeof kDerPrefix + kSeedSize + sizeof kDerPublicKeyTag + 32;
static_assert(kDerSize == 83);

IdentityError encoding_asn1(std::string_view reason) {
  return IdentityError::encoding("PKCS#8 ASN.1 error: " + std::string(reason));
}
IdentityError pem_error(std::string_view reason) {
  return encoding_asn1("PEM error: " + std::string(reason));
}

// ---- Base64 (RFC 4648, standard alphabet, "=" padding, strict on reading) ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void base64_encode(Bytes in, SecretBytes& out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
  out.push_back(kB64[(v >> 18) & 63]);
  out.push_back(kB64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// Strict: length a multiple of 4, padding only at the end, unused bits zero.
bool base64_decode(std::string_view in, SecretBytes& out) {
  if (in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad != 0) return false;  // data after a pad character
      v[k] = b64_value(c);
      if (v[k] < 0) return false;
    }
    const std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad == 2) {
      if ((w & 0xFFFF) != 0) return false;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad == 1) {
      if ((w & 0xFF) != 0) return false;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return true;
}

// ---- PEM (RFC 7468, strict) ----

struct PemDocument {
  std::string label;
  SecretBytes der;
};

// Splits off one line ended by LF or CRLF; the last line may lack its ending.
std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool valid_label(std::string_view label) {
  for (char c : label)
    if (c < 0x20 || c > 0x7E) return false;
  return label.find("--") == std::string_view::npos && !label.starts_with('-') &&
         !label.ends_with('-');
}

std::expected<PemDocument, IdentityError> pem_decode(std::string_view text) {
  std::string_view rest = text;
  const std::string_view begin = next_line(rest);
  if (!begin.starts_with(kPemBegin) || !begin.ends_with(kPemDashes) ||
      begin.size() < kPemBegin.size() + kPemDashes.size())
    return std::unexpected(pem_error("missing PEM begin line"));
  std::string_view label =
      begin.substr(kPemBegin.size(), begin.size() - kPemBegin.size() - kPemDashes.size());
  if (!valid_label(label)) return std::unexpected(pem_error("malformed PEM type label"));

  SecretBytes b64;
  std::optional<std::size_t> short_line;  // a line shorter than 64 must be the last
  for (;;) {
    if (rest.empty()) return std::unexpected(pem_error("missing PEM end line"));
    const std::string_view line = next_line(rest);
    if (line.starts_with(kPemEnd)) {
      if (line.size() != kPemEnd.size() + label.size() + kPemDashes.size() ||
          line.substr(kPemEnd.size(), label.size()) != label || !line.ends_with(kPemDashes))
        return std::unexpected(pem_error("PEM end line does not match the begin line"));
      break;
    }
    if (line.find(':') != std::string_view::npos)
      return std::unexpected(pem_error("PEM headers are not supported"));
    if (short_line || line.empty() || line.size() > kPemLineWidth)
      return std::unexpected(pem_error("Base64 text is not wrapped at 64 characters"));
    if (line.size() < kPemLineWidth) short_line = line.size();
    b64.append(line);
  }
  if (!rest.empty()) return std::unexpected(pem_error("text after the PEM end line"));

  PemDocument doc{std::string(label), SecretBytes()};
  if (!base64_decode(b64.view(), doc.der))
    return std::unexpected(pem_error("invalid Base64 encoding"));
  return doc;
}

std::string hex_byte(std::uint8_t b) {
  constexpr char kHex[] = "0123456789abcdef";
  return {kHex[b >> 4], kHex[b & 15]};
}

// ---- DER (X.690 distinguished encoding, only what a PKCS#8 key needs) ----

struct Tlv {
  std::uint8_t tag;
  Bytes content;
};

class DerReader {
 public:
  DerReader(Bytes data, std::size_t base) : data_(data), base_(base) {}

  bool at_end() const { return pos_ == data_.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (at_end()) return std::nullopt;
    return data_[pos_];
  }
  std::size_t offset() const { return base_ + pos_; }

  // One element of any tag; `what` names the expected element in errors.
  std::expected<Tlv, std::string> read_any(std::string_view what) {
    const std::size_t start = offset();
    if (data_.size() - pos_ < 2) return std::unexpected(truncated(what, start));
    const std::uint8_t tag = data_[pos_];
    if ((tag & 0x1F) == 0x1F)
      return std::unexpected("DER: unsupported high tag number at offset " + std::to_string(start));
    std::size_t len = data_[pos_ + 1];
    std::size_t p = pos_ + 2;
    if (len == 0x80)
      return std::unexpected("DER: indefinite length at offset " + std::to_string(start));
    if (len > 0x80) {
      const std::size_t n = len & 0x7F;
      if (n > 4 || data_.size() - p < n)
        return std::unexpected(n > 4 ? "DER: length too large at offset " + std::to_string(start)
                                     : truncated(what, start));
      if (data_[p] == 0)
        return std::unexpected("DER: non-minimal length at offset " + std::to_string(start));
      len = 0;
      for (std::size_t k = 0; k < n; ++k) len = (len << 8) | data_[p + k];
      p += n;
      if (len < 0x80)
        return std::unexpected("DER: non-minimal length at offset " + std::to_string(start));
    }
    if (data_.size() - p < len) return std::unexpected(truncated(what, start));
    pos_ = p + len;
    return Tlv{tag, data_.subspan(p, len)};
  }

  std::expected<Bytes, std::string> read(std::uint8_t tag, std::string_view what) {
    const std::size_t start = offset();
    auto tlv = read_any(what);
    if (!tlv) return std::unexpected(tlv.error());
    if (tlv->tag != tag)
      return std::unexpected("DER: expected " + std::string(what) + " at offset " +
                             std::to_string(start) + ", found tag 0x" + hex_byte(tlv->tag));
    return tlv->content;
  }

  // Offset of the content of the element just read, for nested readers.
  std::size_t content_base(Bytes content) const {
    return base_ + static_cast<std::size_t>(content.data() - data_.data());
  }

 private:
  static std::string truncated(std::string_view what, std::size_t at) {
    return "DER: truncated " + std::string(what) + " at offset " + std::to_string(at);
  }

  Bytes data_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for `"." + std::string`
// (its bug 105329); the warning is silenced for this function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::expected<std::string, std::string> oid_text(Bytes content) {
  if (content.empty()) return std::unexpected(std::string("DER: empty OBJECT IDENTIFIER"));
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  bool fresh = true;
  for (std::uint8_t b : content) {
    if (fresh && b == 0x80)
      return std::unexpected(std::string("DER: non-minimal OBJECT IDENTIFIER arc"));
    if (value > (UINT64_MAX >> 7))
      return std::unexpected(std::string("DER: OBJECT IDENTIFIER arc too large"));
    value = (value << 7) | (b & 0x7F);
    fresh = (b & 0x80) == 0;
    if (!fresh) continue;
    if (first) {
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  if (!fresh) return std::unexpected(std::string("DER: truncated OBJECT IDENTIFIER"));
  return out;
}
#pragma GCC diagnostic pop

struct PrivateKeyInfo {
  int version = 0;
  std::string algorithm;
  bool has_parameters = false;
  Bytes private_key;
  std::optional<Bytes> public_key;  // BIT STRING content, unused-bits octet first
};

// OneAsymmetricKey (RFC 5958). The spans point into `der`.
std::expected<PrivateKeyInfo, std::string> parse_private_key_info(Bytes der) {
  DerReader top(der, 0);
  auto outer = top.read(0x30, "SEQUENCE");
  if (!outer) return std::unexpected(outer.error());
  if (!top.at_end())
    return std::unexpected("DER: trailing data at offset " + std::to_string(top.offset()));

  PrivateKeyInfo info;
  DerReader seq(*outer, top.content_base(*outer));
  auto version = seq.read(0x02, "INTEGER version");
  if (!version) return std::unexpected(version.error());
  if (version->empty() ||
      (version->size() > 1 && (((*version)[0] == 0x00 && ((*version)[1] & 0x80) == 0) ||
                               ((*version)[0] == 0xFF && ((*version)[1] & 0x80) != 0))))
    return std::unexpected(std::string("DER: malformed INTEGER version"));
  if (version->size() != 1 || (*version)[0] > 1)
    return std::unexpected(std::string("unsupported PKCS#8 version"));
  info.version = (*version)[0];

  auto alg = seq.read(0x30, "AlgorithmIdentifier SEQUENCE");
  if (!alg) return std::unexpected(alg.error());
  DerReader alg_reader(*alg, seq.content_base(*alg));
  auto oid = alg_reader.read(0x06, "OBJECT IDENTIFIER");
  if (!oid) return std::unexpected(oid.error());
  auto oid_str = oid_text(*oid);
  if (!oid_str) return std::unexpected(oid_str.error());
  info.algorithm = std::move(*oid_str);
  if (!alg_reader.at_end()) {
    auto params = alg_reader.read_any("algorithm parameters");
    if (!params) return std::unexpected(params.error());
    info.has_parameters = true;
    if (!alg_reader.at_end())
      return std::unexpected("DER: trailing data in AlgorithmIdentifier at offset " +
                             std::to_string(alg_reader.offset()));
  }

  auto priv = seq.read(0x04, "OCTET STRING privateKey");
  if (!priv) return std::unexpected(priv.error());
  info.private_key = *priv;

  if (seq.peek_tag() == 0xA0) {  // attributes: allowed, not used
    auto attrs = seq.read_any("attributes");
    if (!attrs) return std::unexpected(attrs.error());
  }
  if (seq.peek_tag() == 0x81) {
    if (info.version == 0)
      return std::unexpected(std::string("DER: public key in a version 1 PrivateKeyInfo"));
    auto pub = seq.read(0x81, "publicKey");
    if (!pub) return std::unexpected(pub.error());
    if (pub->empty() || (*pub)[0] > 7 || (pub->size() == 1 && (*pub)[0] != 0))
      return std::unexpected(std::string("DER: malformed BIT STRING publicKey"));
    info.public_key = *pub;
  }
  if (!seq.at_end())
    return std::unexpected("DER: unexpected tag 0x" + hex_byte(*seq.peek_tag()) +
                           " at offset " + std::to_string(seq.offset()));
  return info;
}

// ---- Ed25519 through OpenSSL ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

PkeyPtr private_pkey(std::span<const std::uint8_t, kSeedSize> seed) {
  // OpenSSL keeps its own copy of the seed and wipes it when the key is freed.
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  CORVIND_CHECK(pkey != nullptr, "Ed25519 key from 32 seed bytes");
  return pkey;
}

const unsigned char* nonnull(Bytes b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

// ---- Files ----

template <typename F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; EINTR still leaves the descriptor closed.
  int close() {
    const int r = ::close(std::exchange(fd_, -1));
    return r < 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
};

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- IdentityError ----

IdentityError IdentityError::io(int errnum) {
  return IdentityError(Kind::Io, support::os_error_text(errnum), errnum, 0);
}

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::KeyGeneration:
      return "key generation failed";
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Encoding:
      return "key encode/decode error: " + detail_;
    case Kind::Permissions: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode_ & 0777));
      return std::string("key file permissions too open (want 0600): ") + buf;
    }
    case Kind::Verification:
      return "signature verification failed";
  }
  return {};
}

// ---- IdentityKey ----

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

IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  support::secure_zero(other.seed_.data(), other.seed_.size());
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    support::secure_zero(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

IdentityKey::~IdentityKey() { support::secure_zero(seed_.data(), seed_.size()); }

std::string IdentityKey::public_key_b64() const {
  SecretBytes out;
  base64_encode(public_key_, out);
  return std::string(out.view());
}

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

std::string key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> public_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(public_key.data(), public_key.size(), digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) out += hex_byte(b);
  return out;
}

std::string key_fingerprint(const IdentityKey& key) {
  return key_fingerprint(key.public_key_bytes());
}

std::expected<void, IdentityError> verify_signature(
    std::span<const std::uint8_t, kPublicKeySize> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kSignatureSize> signature) {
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

IdentityKey generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  CORVIND_CHECK(RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1,
                "secure random source failed");
  IdentityKey key = IdentityKey::from_seed(seed);
  support::secure_zero(seed.data(), seed.size());
  return key;
}

std::expected<IdentityKey, IdentityError> identity_from_pem(std::string_view text) {
  auto doc = pem_decode(text);
  if (!doc) return std::unexpected(doc.error());
  // doc->der wipes itself when this function returns, on every path.
  if (doc->label != kPemLabel)
    return std::unexpected(pem_error("unexpected PEM type label: expecting \"PRIVATE KEY\""));

  auto info = parse_private_key_info(doc->der.span());
  if (!info) return std::unexpected(encoding_asn1(info.error()));
  if (info->algorithm != kEd25519Oid)
    return std::unexpected(IdentityError::encoding(
        "public key error: unknown/unsupported algorithm OID: " + info->algorithm));
  if (info->has_parameters)
    return std::unexpected(IdentityError::encoding(std::string(kAlgorithmParametersMalformed)));

  const Bytes priv = info->private_key;
  if (priv.size() != 2 + kSeedSize || priv[0] != 0x04 || priv[1] != kSeedSize)
    return std::unexpected(IdentityError::encoding(std::string(kKeyDataMalformed)));
  IdentityKey key = IdentityKey::from_seed(priv.subspan<2, kSeedSize>());

  if (info->public_key) {
    const Bytes pub = *info->public_key;
    // The derived key is always a valid point, so equality also rules out an
    // invalid one.
    if (pub.size() != 1 + kPublicKeySize || pub[0] != 0 ||
        std::memcmp(pub.data() + 1, key.public_key_bytes().data(), kPublicKeySize) != 0)
      return std::unexpected(IdentityError::encoding(std::string(kKeyDataMalformed)));
  }
  return key;
}

std::expected<IdentityKey, IdentityError> load(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IdentityError::io(errno));
  if ((st.st_mode & 0177) != 0) return std::unexpected(IdentityError::permissions(st.st_mode));

  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  if (fd.get() < 0) return std::unexpected(IdentityError::io(errno));

  SecretBytes text;  // wiped when it goes out of scope, whatever the outcome
  text.reserve(4096);
  for (;;) {
    if (text.capacity() - text.size() < 1024) text.reserve(text.capacity() * 2);
    const std::size_t used = text.size();
    text.resize(text.capacity());
    const ssize_t n =
        retry_eintr([&] { return ::read(fd.get(), text.data() + used, text.size() - used); });
    if (n < 0) {
      const int err = errno;
      text.resize(used);
      return std::unexpected(IdentityError::io(err));
    }
    text.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (text.size() > kMaxKeyFileSize)
      return std::unexpected(IdentityError::io_text("key file is larger than 1 MiB"));
  }
  if (!support::is_valid_utf8(text.view()))
    return std::unexpected(IdentityError::io_text("key file is not valid UTF-8"));
  return identity_from_pem(text.view());
}

support::SecretBytes encode_pem(const IdentityKey& key) {
  SecretBytes der;
  der.reserve(kDerSize);
  der.append(Bytes(kDerPrefix));
  der.append(key.seed());
  der.append(Bytes(kDerPublicKeyTag));
  der.append(key.public_key_bytes());
  CORVIND_CHECK(der.size() == kDerSize, "PKCS#8 v2 Ed25519 DER is 83 bytes");

  SecretBytes b64;
  b64.reserve(112);
  base64_encode(der.span(), b64);

  SecretBytes pem;
  pem.reserve(168);
  pem.append(kPemBegin);
  pem.append(kPemLabel);
  pem.append(kPemDashes);
  pem.push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kPemLineWidth) {
    pem.append(b64.view().substr(i, kPemLineWidth));
    pem.push_back('\n');
  }
  pem.append(kPemEnd);
  pem.append(kPemLabel);
  pem.append(kPemDashes);
  pem.push_back('\n');
  return pem;
}

std::expected<void, IdentityError> write_private_file(const std::string& path,
                                                      std::span<const std::uint8_t> bytes) {
  // Never follow a link planted at the path: as root that would write the key
  // wherever the link points. Creating exclusively first tells a new file (whose
  // directory entry must be synced too) from an existing one.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  bool created = false;
  int raw = -1;
  for (int attempt = 0; attempt < 3 && raw < 0; ++attempt) {
    raw = retry_eintr([&] { return ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600); });
    if (raw >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) return std::unexpected(IdentityError::io(errno));
    raw = retry_eintr([&] { return ::open(path.c_str(), kFlags | O_TRUNC); });
    if (raw < 0 && errno != ENOENT) return std::unexpected(IdentityError::io(errno));
  }
  if (raw < 0) return std::unexpected(IdentityError::io(ENOENT));
  Fd fd(raw);

  if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0)
    return std::unexpected(IdentityError::io(errno));

  if (!support::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size())))
    return std::unexpected(IdentityError::io(errno));
  // Without a sync a power loss can leave an empty key file behind while the
  // control plane already holds its public key.
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0)
    return std::unexpected(IdentityError::io(errno));
  if (const int err = fd.close(); err != 0) return std::unexpected(IdentityError::io(err));

  if (created) {
    if (const int err = support::sync_directory(parent_dir(path)); err != 0)
      return std::unexpected(IdentityError::io(err));
  }
  return {};
}

std::expected<void, IdentityError> store(const IdentityKey& key, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    return std::unexpected(IdentityError::permissions(st.st_mode));
  const SecretBytes text = encode_pem(key);
  return write_private_file(path, text.span());
}

}  // namespace identity
}  // namespace enroll
