/*
 * Encodes and strictly decodes standard Base64 with "=" padding, appending the result to a
 * SecretBytes. The encoder turns whole three-byte groups into four characters, then pads a one- or
 * two-byte tail. The decoder reads four characters at a time and stops after the first padded
 * group, which must be the last.
 */
#include "base64.hpp"

namespace enroll::detail {
namespace {

using support::SecretBytes;
using Bytes = std::span<const std::uint8_t>;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one character to its 6-bit value in the kB64 alphabet, or -1 for anything else, "="
// included, so the caller handles padding before calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void base64_encode(Bytes in, SecretBytes& out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits, and each 6-bit slice from the top indexes kB64; e.g. bytes
    // 0x4D 0x61 0x6E give "TWFu".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return;
  // A one-byte tail gives two characters and "==", a two-byte tail three characters and "="; the
  // missing low bits are zero.
  const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
  out.push_back(kB64[(v >> 18) & 63]);
  out.push_back(kB64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// Strict: length a multiple of 4, padding only at the end, unused bits zero.
bool base64_decode(std::string_view in, SecretBytes& out) {
  // Empty input is valid and appends nothing. A false return leaves in `out` any bytes appended
  // before the bad group.
  if (in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding is taken only in the last group and only in its third or fourth place; a pad
      // counts as value 0.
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
    // With two pads only the first byte is real, so the 16 low bits of w must be zero; e.g. "QR=="
    // is refused where "QQ==" is accepted.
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

}  // namespace enroll::detail
