// Hexadecimal digits: the one encoder (two digits per byte, lower case unless
// asked otherwise) and the one table of digit values. Plain functions; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

enum class HexCase : std::uint8_t { Lower, Upper };

// The digit of `v` (0..15).
constexpr char hex_digit(unsigned v, HexCase c = HexCase::Lower) {
  return (c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}

// Appends two digits per byte, the high nibble first.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string to_hex(std::string_view bytes, HexCase c = HexCase::Lower);

// The value of a hex digit of either case; -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();
constexpr int hex_value(unsigned char c) { return kHexValue[c]; }

}  // namespace support
