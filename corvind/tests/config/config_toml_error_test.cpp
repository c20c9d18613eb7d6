// Pins the TOML library's error text, which the configuration's error messages
// are rebuilt from: if an upgrade changes how it words or places an error, these
// fail instead of users' messages changing silently.
#include "config/config_toml_error.hpp"

#include <gtest/gtest.h>
#include <toml.hpp>

#include <sstream>

namespace corvind::config_toml {
namespace {

// Parses text as TOML from an in-memory stream under the source name "config" and returns the
// library's exception text, or an empty string when the text parses, so the text the daemon
// rebuilds its messages from is captured unchanged.
std::string library_error(const std::string& text) {
  try {
    std::istringstream in{text};
    (void)toml::parse<toml::discard_comments, std::unordered_map, std::vector>(in, "config");
  } catch (const toml::exception& e) {
    return e.what();
  }
  return {};
}

// Each case pins the headline and the ordered places that parse_reader_error takes apart; every
// check streams the full library text, so a changed wording shows in the failure.
TEST(TomlLibraryErrors, TakenApartIntoHeadlineAndPlaces) {
  struct Case {
    std::string text;
    std::string headline;
    // Compared as line, column, region and comment; lines and columns count from 1, so "a = \n"
    // reports column 5, and region is the width marked, 3 for the "[t]" header.
    std::vector<ReaderLocation> locations;
  } cases[] = {
      {"a = \n", "missing value after key-value separator '='", {{1, 5, 1, "expected value, but got nothing"}}},
      {"a = 1 2\n", "invalid line format", {{1, 7, 1, "expected newline, but got '2'."}}},
      {"a = \"open\n", "the next token is not a valid string", {{1, 5, 1, "here"}}},
      {"x = [1, 2\n",
       "missing array separator `,` after a value",
       {{1, 5, 1, "array starts here"}, {2, 1, 1, "should be `,`"}}},
      {"a = 1\na = 2\n",
       "value (\"a\") already exists.",
       {{1, 5, 1, "value already exists here"}, {2, 5, 1, "value defined twice"}}},
      {"[t]\nx = 1\n[t]\n",
       "table (\"t\") already exists.",
       {{1, 1, 3, "table already exists here"}, {3, 1, 3, "table defined twice"}}},
  };
  for (const auto& c : cases) {
    const std::string what = library_error(c.text);
    ASSERT_FALSE(what.empty()) << c.text;
    const ReaderError err = parse_reader_error(what);
    EXPECT_EQ(err.headline, c.headline) << what;
    // ASSERT rather than EXPECT, so the loop below never indexes past the locations parsed.
    ASSERT_EQ(err.locations.size(), c.locations.size()) << what;
    for (std::size_t i = 0; i < c.locations.size(); ++i) {
      const auto& got = err.locations[i];
      const auto& want = c.locations[i];
      EXPECT_EQ(got.line, want.line) << what;
      EXPECT_EQ(got.column, want.column) << what;
      EXPECT_EQ(got.region, want.region) << what;
      EXPECT_EQ(got.comment, want.comment) << what;
    }
  }
}

// Offsets are 0-based bytes into the text: "a = 1 2" is reported at column 7 and becomes offset 6;
// in "[t]\nx = 1\nx = 2\n" the second x starts after 4 + 6 bytes, at 10.
TEST(TomlLibraryErrors, BecomeFailuresInOurTerms) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::string message;
  } cases[] = {
      {"a = 1 2\n", 6, "invalid line format: expected newline, but got '2'."},
      {"a = \"open\n", 4, "the next token is not a valid string"},
      // A duplicate names its key and table, pointing at the later definition.
      {"[t]\nx = 1\nx = 2\n", 10, "duplicate key `x` in table `t`"},
      {"a = 1\nb = 2\na = 3\n", 12, "duplicate key `a` in document root"},
  };
  for (const auto& c : cases) {
    const Document doc(c.text);
    const auto scan = config_scan::scan(c.text);
    const Failure f = reader_failure(library_error(c.text), doc, scan);
    EXPECT_EQ(f.offset, c.offset) << c.text;
    EXPECT_EQ(f.message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace corvind::config_toml
