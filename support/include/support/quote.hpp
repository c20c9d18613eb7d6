// The quoted form of a value, as messages and log fields show configured values:
// the text between double quotes, with a backslash before `"` and `\`, \t \r \n
// \0 for those four characters, and \u{hex} for any other control or invisible
// character. A single quote is left alone. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace support {

// Text already in the quoted form. It is a string wherever a string is wanted;
// the type only tells a log field that the value must not be quoted again.
class QuotedText : public std::string {
 public:
  QuotedText() = default;
  explicit QuotedText(std::string text) : std::string(std::move(text)) {}
};

// `"wss://relay"`, `" wss://x"`, `"a\"b"`, `"tab\there"`. Bytes that are not
// UTF-8 are shown as U+FFFD so the output is always valid UTF-8.
QuotedText quoted(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// Appends the quoted form's escape of one character: \t \r \n \0 for those
// four, \u{hex} for any other.
void append_escape(std::string& out, char32_t cp);

// True for the characters the quoted form writes as \u{...}: control characters
// and the invisible formatting characters (zero-width, bidirectional controls,
// line and paragraph separators, byte-order mark, noncharacters, tags).
bool is_escaped_in_quoted_form(char32_t cp);

// How much of one value from outside (a relay's text, a workload's error) a log
// line or an audit record keeps: a peer that sends a megabyte must not write a
// megabyte to every line that names it.
inline constexpr std::size_t kMaxRecordedText = 512;

// The part of `text` a bound of `max` bytes keeps: all of it when it fits, else
// its longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view bounded_head(std::string_view text, std::size_t max = kMaxRecordedText);

// Appends what marks a cut value: "…(N bytes)" with the value's full length.
void append_cut_marker(std::string& out, std::size_t full_size);

// `text` whole when it fits in `max` bytes, else bounded_head and the marker:
// "aaaa…(1048576 bytes)".
std::string bounded_text(std::string_view text, std::size_t max = kMaxRecordedText);

}  // namespace support
