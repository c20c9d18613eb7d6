/*
 * Three independent text helpers: lowercasing that changes only ASCII letters, trimming Unicode
 * white space from both ends by walking the text one UTF-8 code point at a time through
 * decode_utf8, and turning arbitrary bytes into well-formed UTF-8 where each rejected lead byte or
 * broken sequence becomes one U+FFFD.
 */
#include "support/text_util.hpp"

#include "support/text.hpp"

namespace support {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above are left alone, so multibyte UTF-8 sequences pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  std::size_t begin = text.size();
  std::size_t end = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // decode_utf8 moves pos past one code point and at keeps its start, so begin marks the first
    // non-white code point and end the byte after the last; for "  ab " begin is 2 and end 4,
    // giving "ab".
    if (!is_unicode_white_space(decode_utf8(text, pos))) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  // On empty or all-white input begin stays at size and end at 0, so an empty view is returned.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Continuation bytes needed, and the range the first of them must fall in
    // (narrower after E0, ED, F0 and F4, which rules out overlong forms,
    // surrogates and code points past U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char first_lo = k == 0 ? lo : 0x80;
      const unsigned char first_hi = k == 0 ? hi : 0xBF;
      if (j >= in.size() || byte(j) < first_lo || byte(j) > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // A failed check breaks before ++j, so j is the offending byte and is read again as a lead: E2
    // 82 41 gives one U+FFFD and then 'A'.
    i = j;
  }
  return out;
}

}  // namespace support
