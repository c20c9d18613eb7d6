/*
 * Reads a OneAsymmetricKey strictly with a small DER reader, and builds the fixed PKCS#8 v2
 * Ed25519 form by concatenation. DerReader walks the elements of one nesting level over a span. It
 * carries that span's absolute offset, so nested readers report errors at positions in the whole
 * input. parse_private_key_info makes one reader for the outer element, one for the SEQUENCE
 * content and one for the AlgorithmIdentifier. Every failure is a text naming the element and
 * offset. The returned spans alias the input, which must outlive the result.
 */
#include "der.hpp"

#include <cstdint>
#include <string_view>

#include "support/check.hpp"
#include "support/hex.hpp"

namespace enroll::detail {
namespace {

using support::SecretBytes;
using Bytes = std::span<const std::uint8_t>;

// PKCS#8 v2 (RFC 5958) for Ed25519 (RFC 8410): everything but the two keys.
constexpr std::uint8_t kDerPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                       0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Context tag [1] for publicKey, length 0x21 (33), then 0x00 (no unused bits in the BIT STRING),
// followed by the 32 key bytes.
constexpr std::uint8_t kDerPublicKeyTag[] = {0x81, 0x21, 0x00};
// 16 + 32 + 3 + 32 = 83, which matches the outer SEQUENCE header 0x30 0x51: 81 content bytes plus
// two header bytes.
constexpr std::size_t kDerSize = sizeof kDerPrefix + kSeedSize + sizeof kDerPublicKeyTag + kPublicKeySize;
static_assert(kDerSize == 83);

std::string hex_byte(std::uint8_t b) { return support::to_hex(Bytes(&b, 1)); }

// One element: its identifier octet and a view of its content inside the reader's data.
struct Tlv {
  std::uint8_t tag;
  Bytes content;
};

class DerReader {
 public:
  // `base` is the absolute offset of data[0] in the whole input; it is only added to positions for
  // offset() and error texts.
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
    // Needs at least the identifier octet and one length octet.
    if (data_.size() - pos_ < 2) return std::unexpected(truncated(what, start));
    const std::uint8_t tag = data_[pos_];
    // All five low bits set means a multi-byte tag number, which this reader refuses.
    if ((tag & 0x1F) == 0x1F)
      return std::unexpected("DER: unsupported high tag number at offset " + std::to_string(start));
    // Short form: a length octet below 0x80 is the length itself.
    std::size_t len = data_[pos_ + 1];
    std::size_t p = pos_ + 2;
    if (len == 0x80)
      return std::unexpected("DER: indefinite length at offset " + std::to_string(start));
    // Long form: the low seven bits count the length octets that follow, at most four. A leading
    // zero octet, or a value below 0x80 that fits the short form, is non-minimal; e.g. 0x81 0x05
    // is refused, 0x81 0x80 gives 128.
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
    // The content must fit in what remains. Only on success does the position move past the whole
    // element; a failure leaves it unchanged.
    if (data_.size() - p < len) return std::unexpected(truncated(what, start));
    pos_ = p + len;
    return Tlv{tag, data_.subspan(p, len)};
  }

  // Reads one element and requires its tag; errors report the element's start offset.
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
    // Valid only for a span taken from this reader's data: its distance from data_ gives the
    // position.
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
  // Each arc is base-128, and a set high bit means more octets follow; an arc that starts with
  // 0x80 is non-minimal. The first arc packs two; e.g. content 2B 65 70 gives 1.3.101.112.
  for (std::uint8_t b : content) {
    if (fresh && b == 0x80)
      return std::unexpected(std::string("DER: non-minimal OBJECT IDENTIFIER arc"));
    // Checked before shifting, so adding seven more bits can never overflow 64 bits.
    if (value > (UINT64_MAX >> 7))
      return std::unexpected(std::string("DER: OBJECT IDENTIFIER arc too large"));
    value = (value << 7) | (b & 0x7F);
    fresh = (b & 0x80) == 0;
    if (!fresh) continue;
    if (first) {
      // Every value from 80 up goes to top arc 2 with the remainder as second arc; e.g. 0x2B is
      // 43, giving 1.3.
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  // Content ending on an octet with the high bit set leaves an arc unfinished.
  if (!fresh) return std::unexpected(std::string("DER: truncated OBJECT IDENTIFIER"));
  return out;
}
#pragma GCC diagnostic pop

}  // namespace

// OneAsymmetricKey (RFC 5958). The spans point into `der`.
std::expected<PrivateKeyInfo, std::string> parse_private_key_info(Bytes der) {
  // The whole input must be exactly one SEQUENCE, with nothing after it.
  DerReader top(der, 0);
  auto outer = top.read(0x30, "SEQUENCE");
  if (!outer) return std::unexpected(outer.error());
  if (!top.at_end())
    return std::unexpected("DER: trailing data at offset " + std::to_string(top.offset()));

  PrivateKeyInfo info;
  DerReader seq(*outer, top.content_base(*outer));
  auto version = seq.read(0x02, "INTEGER version");
  if (!version) return std::unexpected(version.error());
  // A minimal two's-complement INTEGER is required: empty content, or a leading 0x00 or 0xFF that
  // only repeats the sign of the next byte, is malformed. After that, only the one-byte values 0
  // (v1) and 1 (v2) pass.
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
  // At most one parameters element, of any tag; only its presence is recorded.
  if (!alg_reader.at_end()) {
    auto params = alg_reader.read_any("algorithm parameters");
    if (!params) return std::unexpected(params.error());
    info.has_parameters = true;
    if (!alg_reader.at_end())
      return std::unexpected("DER: trailing data in AlgorithmIdentifier at offset " +
                             std::to_string(alg_reader.offset()));
  }

  // The privateKey content is kept raw. For Ed25519 it is itself an OCTET STRING around the seed
  // (04 20 in kDerPrefix), which this function does not open.
  auto priv = seq.read(0x04, "OCTET STRING privateKey");
  if (!priv) return std::unexpected(priv.error());
  info.private_key = *priv;

  if (seq.peek_tag() == 0xA0) {  // attributes: allowed, not used
    auto attrs = seq.read_any("attributes");
    if (!attrs) return std::unexpected(attrs.error());
  }
  // Optional elements must come in this order: attributes, then publicKey. A publicKey is refused
  // when the version byte is 0.
  if (seq.peek_tag() == 0x81) {
    if (info.version == 0)
      return std::unexpected(std::string("DER: public key in a version 1 PrivateKeyInfo"));
    auto pub = seq.read(0x81, "publicKey");
    if (!pub) return std::unexpected(pub.error());
    // The content starts with the unused-bit count, 0 to 7, and a lone count octet must be 0;
    // info.public_key keeps that octet first.
    if (pub->empty() || (*pub)[0] > 7 || (pub->size() == 1 && (*pub)[0] != 0))
      return std::unexpected(std::string("DER: malformed BIT STRING publicKey"));
    info.public_key = *pub;
  }
  // Anything left is refused by its tag; at_end being false guarantees peek_tag has a value.
  if (!seq.at_end())
    return std::unexpected("DER: unexpected tag 0x" + hex_byte(*seq.peek_tag()) +
                           " at offset " + std::to_string(seq.offset()));
  return info;
}

// Fixed prefix, seed, publicKey header and public key, in that order. The result holds the seed,
// hence SecretBytes.
SecretBytes ed25519_pkcs8_v2(std::span<const std::uint8_t, kSeedSize> seed,
                             std::span<const std::uint8_t, kPublicKeySize> public_key) {
  SecretBytes der;
  der.reserve(kDerSize);
  der.append(Bytes(kDerPrefix));
  der.append(seed);
  der.append(Bytes(kDerPublicKeyTag));
  der.append(public_key);
  CORVIND_CHECK(der.size() == kDerSize, "PKCS#8 v2 Ed25519 DER is 83 bytes");
  return der;
}

}  // namespace enroll::detail
