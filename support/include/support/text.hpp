// Text helpers: UTF-8 validation, encoding and lossy decoding, the Unicode
// White_Space property, ASCII case folding. Plain functions; any thread may call them.
#pragma once
#include <string>
#include <string_view>

namespace support {
bool is_valid_utf8(std::string_view bytes);
// The Unicode White_Space property (25 code points), not the C locale's isspace.
bool is_unicode_white_space(char32_t cp);
// True when `text` (valid UTF-8) is empty or made only of White_Space code points.
bool is_blank(std::string_view text);
// Length of the valid UTF-8 sequence that starts at byte `i` of `s`, or 0 if
// none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Decodes one code point at `pos` of valid UTF-8, advancing `pos`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);
// `text` with A-Z mapped to a-z and every other byte kept.
std::string ascii_lower(std::string_view text);
// `text` (valid UTF-8) without its leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);
// `bytes` as UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
}  // namespace support
