/*
 * Parses and prints the configuration's two identifiers. An org id is accepted as any text that is
 * not blank. A daemon id is read as 32 hex digits, as the hyphenated 8-4-4-4-12 form, or as that
 * form wrapped in braces or prefixed by urn:uuid:, and becomes 16 bytes. text() prints those bytes
 * back in the lowercase hyphenated form. A bad character is reported at its 1-based character
 * position in the original input, prefix included.
 */
#include "config_ids.hpp"

#include "support/text.hpp"

namespace corvind {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position (1-based, in characters) of the byte at `index` of `text`.
std::size_t char_position(std::string_view text, std::size_t index) {
  // Counts the bytes that are not UTF-8 continuation bytes, up to and including index. For
  // example, the byte at index 9, just after the 9-byte urn:uuid: prefix, is character 10.
  std::size_t n = 0;
  for (std::size_t i = 0; i <= index && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// Returns the whole UTF-8 sequence that starts at index, so a non-ASCII character appears in the
// message entire rather than as a lone byte.
std::string char_at(std::string_view text, std::size_t index) {
  std::size_t end = index + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(index, end - index));
}

}  // namespace

std::string ConfigDaemonId::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::expected<ConfigOrgId, std::string> parse_org(std::string_view text) {
  if (support::is_blank(text)) return std::unexpected("invalid identifier: empty org id");
  return ConfigOrgId{std::string(text)};
}

std::expected<ConfigDaemonId, std::string> parse_daemon_id(std::string_view input) {
  std::string_view s = input;
  std::size_t base = 0;  // offset of `s` within `input`, for error positions
  bool hyphenated_only = false;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    // base keeps error positions relative to the full input; braced and urn:uuid: forms must be
    // hyphenated.
    base = 9;
    hyphenated_only = true;
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    base = 1;
    hyphenated_only = true;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hex_value(s[i]) < 0 && s[i] != '-') {
      return std::unexpected("invalid character: expected an optional prefix of `urn:uuid:` "
                             "followed by [0-9a-fA-F-], found `" + char_at(s, i) + "` at " +
                             std::to_string(char_position(input, base + i)));
    }
  }
  std::string digits;
  // The simple form needs exactly 32 digits. A braced or prefixed text without hyphens counts as
  // one group and fails the group count.
  if (s.find('-') == std::string_view::npos && !hyphenated_only) {
    if (s.size() != 32)
      return std::unexpected("invalid length: expected length 32 for simple format, found " +
                             std::to_string(s.size()));
    digits = s;
  } else {
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t count = 1;
    for (char c : s) count += c == '-';
    if (count != 5)
      return std::unexpected("invalid group count: expected 5, found " + std::to_string(count));
    std::size_t group = 0, start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '-') {
        // Each group, ending at a hyphen or at the end, must have its expected length. Passing all
        // five leaves exactly 32 digits in digits, which the byte loop below indexes.
        if (i - start != kGroups[group])
          return std::unexpected("invalid group length in group " + std::to_string(group + 1) +
                                 ": expected " + std::to_string(kGroups[group]) + ", found " +
                                 std::to_string(i - start));
        digits.append(s.substr(start, i - start));
        ++group;
        start = i + 1;
      }
    }
  }
  ConfigDaemonId id;
  for (std::size_t i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return id;
}

}  // namespace corvind
