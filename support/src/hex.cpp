/*
 * Turns bytes into hexadecimal text, two digits per byte, high nibble first, in the letter case
 * the caller picks.
 */
#include "support/hex.hpp"

namespace support {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase c) {
  for (const std::uint8_t b : bytes) {
    // Byte 0xA7 gives the digit for 10, then the one for 7.
    out += hex_digit(b >> 4, c);
    out += hex_digit(b & 15, c);
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase c) {
  std::string out;
  out.reserve(2 * bytes.size());
  append_hex(out, bytes, c);
  return out;
}

std::string to_hex(std::string_view bytes, HexCase c) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), c);
}

}  // namespace support
