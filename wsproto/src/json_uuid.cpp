/*
 * Converts UUIDs between their 16 bytes and text, and explains why a text is not a UUID.
 * Uuid::parse picks a layout by length alone (32 bare hex digits, 36 hyphenated, 38 in braces, 45
 * after `urn:uuid:`) and fills the bytes through parse_pairs. Only when that fails does explain()
 * rescan the text to build a UuidError, whose factories store the numbers that message() later
 * prints. random_v4 fills random bytes and sets the version and variant bits, and append_to writes
 * the 8-4-4-4-12 hyphenated form.
 */
#include "wsproto/json_uuid.hpp"

#include "support/hex.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace wsproto {

namespace {

using support::hex_value;

// Reads 16 bytes from the digit pairs that start at `at` in `s`.
bool parse_pairs(std::string_view s, const std::size_t (&at)[16], std::array<std::uint8_t, 16>& out) {
  // A non-hex digit gives a negative hex_value, so OR-ing every digit into `bad` leaves it
  // negative if any one was bad. All 16 pairs are read and checked once at the end, and `out` may
  // hold partial bytes on failure.
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(static_cast<unsigned char>(s[at[i]]));
    const int lo = hex_value(static_cast<unsigned char>(s[at[i] + 1]));
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

bool parse_hex_digits(std::string_view s, std::array<std::uint8_t, 16>& out) {
  // `s` holds exactly 32 hex digits.
  static constexpr std::size_t kAt[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
  return parse_pairs(s, kAt, out);
}

bool parse_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Offsets of each digit pair, stepping over the hyphens at 8, 13, 18 and 23.
  static constexpr std::size_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  return parse_pairs(s, kAt, out);
}

// Works out why `text` is not a UUID, in the order a reader would notice:
// a foreign character first, then the shape of the groups.
UuidError explain(std::string_view text) {
  // Braces or the urn prefix are stripped, and `offset` keeps reported indexes relative to the
  // whole text, counted from 1, so a bad first character inside braces is reported at 2.
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t at = pos;
    const auto c = static_cast<unsigned char>(body[pos]);
    // A non-ASCII byte is reported as the whole UTF-8 character when the rest of the body is valid
    // UTF-8, otherwise as the single byte.
    if (c >= 0x80) {
      std::size_t len = 1;
      if (support::is_valid_utf8(body.substr(at))) {
        std::size_t p = at;
        support::decode_utf8(body, p);
        len = p - at;
      }
      return UuidError::invalid_character(body.substr(at, len), at + offset + 1);
    }
    ++pos;
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = at;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      return UuidError::invalid_character(body.substr(at, 1), at + offset + 1);
    }
  }
  // With no hyphens and no wrapper the length is blamed, so 31 hex digits give "invalid length:
  // found 31". Wrapped text without hyphens counts as one group.
  if (hyphens == 0 && simple) return UuidError::invalid_length(text.size());
  if (hyphens != 4) return UuidError::invalid_group_count(hyphens + 1);
  constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t kLens[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The first hyphen out of place names its group. Since the earlier hyphens matched, bounds[g]
    // - kStarts[g] is that group's length: a first hyphen at 7 gives group 0, expected 8, found 7.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return UuidError::invalid_group_length(g, kLens[g], bounds[g] - kStarts[g]);
    }
  }
  // All four hyphens sit in place, so only the last group's length can be wrong.
  return UuidError::invalid_group_length(4, 12, body.size() - kStarts[4]);
}

}  // namespace

UuidError UuidError::invalid_character(std::string_view character, std::size_t index) {
  UuidError e;
  e.kind_ = Kind::InvalidCharacter;
  e.character_ = std::string(character);
  e.a_ = index;
  return e;
}
UuidError UuidError::invalid_length(std::size_t found) {
  UuidError e;
  e.kind_ = Kind::InvalidLength;
  e.a_ = found;
  return e;
}
UuidError UuidError::invalid_group_count(std::size_t found) {
  UuidError e;
  e.kind_ = Kind::InvalidGroupCount;
  e.a_ = found;
  return e;
}
UuidError UuidError::invalid_group_length(std::size_t group, std::size_t expected, std::size_t found) {
  UuidError e;
  e.kind_ = Kind::InvalidGroupLength;
  e.a_ = group;
  e.b_ = expected;
  e.c_ = found;
  return e;
}

std::string UuidError::message() const {
  switch (kind_) {
    case Kind::InvalidCharacter:
      return "invalid character: found `" + character_ + "` at " + std::to_string(a_);
    case Kind::InvalidLength:
      return "invalid length: found " + std::to_string(a_);
    case Kind::InvalidGroupCount:
      return "invalid group count: expected 5, found " + std::to_string(a_);
    case Kind::InvalidGroupLength:
      return "invalid group length in group " + std::to_string(a_) + ": expected " + std::to_string(b_) +
             ", found " + std::to_string(c_);
  }
  return {};
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  Uuid u;
  bool ok = false;
  switch (text.size()) {
    case 32: ok = parse_hex_digits(text, u.bytes); break;
    case 36: ok = parse_hyphenated(text, u.bytes); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), u.bytes); break;
    case 45: ok = text.starts_with("urn:uuid:") && parse_hyphenated(text.substr(9), u.bytes); break;
    default: break;
  }
  if (ok) return u;
  return std::unexpected(explain(text));
}

Uuid Uuid::random_v4() {
  Uuid u;
  support::fill_random(u.bytes);
  // Byte 6 gets version 4 in its high nibble and byte 8 the 10 variant bits, so 0xFF becomes 0x4F
  // and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

// Groups of 4, 2, 2, 2 and 6 bytes become 8-4-4-4-12 hex digits, 36 characters in all, which
// to_string reserves.
void Uuid::append_to(std::string& out) const {
  const std::span<const std::uint8_t> b(bytes);
  support::append_hex(out, b.subspan(0, 4));
  for (const std::size_t at : {4, 6, 8}) {
    out += '-';
    support::append_hex(out, b.subspan(at, 2));
  }
  out += '-';
  support::append_hex(out, b.subspan(10, 6));
}

}  // namespace wsproto
