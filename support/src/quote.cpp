/*
 * Renders text as one readable value: a form in double quotes that escapes the quote, the
 * backslash and every code point is_escaped_in_quoted_form picks, with bytes that are not UTF-8
 * shown as U+FFFD. A byte bound cuts text at a character start and marks the cut with the full
 * size.
 */
#include "support/quote.hpp"

#include "support/hex.hpp"
#include "support/text.hpp"

namespace support {

namespace {

void append_hex_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += hex_digit(digit);
      started = true;
    }
  }
  out += '}';
}

}  // namespace

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default: append_hex_escape(out, cp);
  }
}

bool is_escaped_in_quoted_form(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160: case 0x17B4:
    case 0x17B5: case 0x180E: case 0x3164: case 0xFEFF: case 0xFFA0:
      return true;
    default:
      break;
  }
  // The mask test catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
         (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE ||
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    // A bad byte is replaced and skipped alone, so decoding resumes at the very next byte.
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t pos = i;
    const char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_escaped_in_quoted_form(cp))
          append_escape(out, cp);
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Cuts to at most max bytes. With max 5 and "abcd" followed by a two-byte character at bytes 4 and
// 5, text[5] is a continuation byte, so end backs off to 4 and the head is "abcd". text[end] is in
// range because text is longer than max.
std::string_view bounded_head(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back off over continuation bytes to the start of the character cut in two.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 there anyway
  return text.substr(0, end);
}

void append_cut_marker(std::string& out, std::size_t full_size) {
  out += "\u2026(";
  out += std::to_string(full_size);
  out += " bytes)";
}

std::string bounded_text(std::string_view text, std::size_t max) {
  const std::string_view head = bounded_head(text, max);
  std::string out(head);
  if (head.size() < text.size()) append_cut_marker(out, text.size());
  return out;
}

QuotedText quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return QuotedText(std::move(out));
}

}  // namespace support
