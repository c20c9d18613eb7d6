/*
 * Table-driven checks of the support text helpers: UTF-8 validation, lossy decoding with U+FFFD,
 * encoding and decoding of single code points, trimming by the Unicode White_Space property,
 * ASCII-only lowercasing and hex encoding. Each failing case reports its input through to_hex, so
 * bytes that do not print still show.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex.hpp"

namespace {

using namespace std::string_view_literals;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii\0"sv, true},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\x80", false},         // overlong NUL
      {"\xe0\x9f\xbf", false},     // overlong three-byte form
      {"\xed\xa0\x80", false},     // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe6\x97", false},         // truncated
      {"\x80", false},             // lone continuation byte
      {"\xff", false},
  };
  // to_hex renders the input in the failure message, since most cases are not printable.
  for (const auto& c : cases) EXPECT_EQ(support::is_valid_utf8(c.bytes), c.valid) << support::to_hex(c.bytes);
}

// One U+FFFD per maximal ill-formed subsequence.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  // The UTF-8 form of U+FFFD, the replacement each ill-formed run becomes.
  constexpr std::string_view R = "\xef\xbf\xbd";
  struct Case {
    std::string_view bytes;
    std::string want;
  };
  const Case cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"\xe6\x97", std::string(R)},                       // truncated: one
      {"\xe6\x97" "A", std::string(R) + "A"},
      {"\xf0\x9f\x98", std::string(R)},
      {"\xed\xa0\x80", std::string(R) + std::string(R) + std::string(R)},  // surrogate: byte by byte
      {"\xc0\xaf", std::string(R) + std::string(R)},
      {" \xff\xfe ", " " + std::string(R) + std::string(R) + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(support::utf8_lossy(c.bytes), c.want) << support::to_hex(c.bytes);
}

TEST(Utf8, EncodeDecodeAtEveryLengthBoundary) {
  // Pairs of last and first code points of the one-, two-, three- and four-byte forms, plus
  // U+10FFFF as the highest.
  for (const char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    support::append_utf8(s, cp);
    EXPECT_TRUE(support::is_valid_utf8(s)) << static_cast<unsigned>(cp);
    std::size_t pos = 0;
    // decode_utf8 advances pos past the sequence it reads; pos ending at s.size() shows that one
    // code point used exactly the bytes append_utf8 wrote.
    EXPECT_EQ(support::decode_utf8(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
}

TEST(WhiteSpace, UnicodePropertyNotLocale) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                 // no-break space, ideographic space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not White_Space
      {" a b ", "a b"},
      {"\xc2\x85" "a\xe2\x80\xa8", "a"},              // NEL, line separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::trim_white_space(c.text), c.trimmed) << support::to_hex(c.text);
    // is_blank must agree with trimming leaving nothing.
    EXPECT_EQ(support::is_blank(c.text), c.trimmed.empty()) << support::to_hex(c.text);
  }
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(support::ascii_lower("WSS://Relay.EXAMPLE:443"), "wss://relay.example:443");
  EXPECT_EQ(support::ascii_lower("\xc3\x84" "BC"), "\xc3\x84" "bc");  // Ä stays
}

TEST(Hex, EncodesBothCasesAndReadsEveryDigit) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(support::to_hex(bytes), "000fa5ff");
  EXPECT_EQ(support::to_hex(bytes, support::HexCase::Upper), "000FA5FF");
  EXPECT_EQ(support::to_hex(""sv), "");
  std::string out = "id-";
  support::append_hex(out, bytes);
  EXPECT_EQ(out, "id-000fa5ff");

  int digits = 0;
  // Checks that hex_digit inverts hex_value for every byte that hex_value accepts as a digit.
  for (int c = 0; c < 256; ++c) {
    const int v = support::hex_value(static_cast<unsigned char>(c));
    if (v < 0) continue;
    ++digits;
    // 'A'-'F' need the upper case to come back unchanged; '0'-'9' and 'a'-'f' use the lower case.
    EXPECT_EQ(support::hex_digit(v, c >= 'A' && c <= 'F' ? support::HexCase::Upper : support::HexCase::Lower),
              static_cast<char>(c));
  }
  // 10 decimal digits plus 6 lower-case and 6 upper-case letters give 22.
  EXPECT_EQ(digits, 22);
}

}  // namespace
