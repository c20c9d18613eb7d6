// Small text transformations several libraries need: ASCII case folding,
// White_Space trimming and lossy UTF-8 decoding for showing outside text.
// Plain functions of their arguments; any thread may call them.
#pragma once
#include <string>
#include <string_view>

namespace support {
// `text` with A-Z mapped to a-z and every other byte kept.
std::string ascii_lower(std::string_view text);
// `text` (valid UTF-8) without its leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);
// `bytes` as UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
}  // namespace support
