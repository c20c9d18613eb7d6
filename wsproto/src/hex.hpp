// Hex digit values, shared by the JSON reader's \u escapes and the UUID parser.
#pragma once

#include <array>
#include <cstdint>

namespace wsproto::detail {

// The value of a hex digit of either case; -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> kHexVal = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();

inline constexpr int hex_val(unsigned char c) { return kHexVal[c]; }

}  // namespace wsproto::detail
