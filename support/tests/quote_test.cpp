#include "support/quote.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  // A string_view holds the embedded NUL of the sv-literal case; a plain char pointer would end
  // the input there.
  std::string_view input;
  std::string_view expected;
};

TEST(Quoted, EscapesAsDocumented) {
  using namespace std::string_view_literals;
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"wss://relay.example", R"("wss://relay.example")"},
      {" wss://x", R"(" wss://x")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"nul\0x"sv, R"("nul\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                      // NEL, a C1 control
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // letters stay
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},          // zero width space
      {"\xe2\x80\xae" "gpj.exe", R"("\u{202e}gpj.exe")"},  // right-to-left override
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},            // language tag
      {"\xe3\x80\x80", "\"\xe3\x80\x80\""},              // ideographic space is visible
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},  // not UTF-8 -> U+FFFD
      {"\xe6\x97", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::quoted(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Quoted, AppendsToExistingText) {
  // The existing text must survive: append_quoted adds after it rather than replacing it.
  std::string out = "got ";
  support::append_quoted(out, "x\"y");
  EXPECT_EQ(out, R"(got "x\"y")");
}

}  // namespace
