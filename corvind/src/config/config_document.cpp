/*
 * Maps byte offsets in configuration text to lines and character columns, and renders the caret
 * frame that TOML errors are shown in. The constructor records the start offset of every line.
 * offset_of turns a reader's line and byte column into an offset, and frame turns an offset back
 * into a line excerpt with carets. Both stay within one line through line_end, which drops the
 * line feed and any carriage return before it. Columns shown in frames count UTF-8 characters, not
 * bytes.
 */
#include "config_document.hpp"

#include <algorithm>

namespace corvind::config_toml {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the character count
// of valid UTF-8. The two-byte "é" counts as 1.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

Document::Document(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts_.push_back(i + 1);
}

std::size_t Document::offset_of(std::size_t line, std::size_t byte_column) const {
  if (line == 0) line = 1;
  if (line > starts_.size()) return text_.size();
  const std::size_t start = starts_[line - 1];
  return std::min(start + (byte_column == 0 ? 0 : byte_column - 1), line_end(line - 1));
}

std::string Document::frame(std::size_t offset, std::size_t length, std::string_view message) const {
  offset = std::min(offset, text_.size());
  const std::size_t index =
      static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                               starts_.begin()) - 1;
  const std::size_t start = starts_[index];
  const std::size_t end = line_end(index);
  offset = std::min(offset, end);
  const std::string_view line = text_.substr(start, end - start);
  const std::size_t column = chars(text_.substr(start, offset - start)) + 1;
  const std::size_t span = std::min(length, end - offset);
  // At least one caret is drawn, even for zero length or an offset at the line's end.
  const std::size_t carets = std::max<std::size_t>(1, chars(text_.substr(offset, span)));

  const std::string number = std::to_string(index + 1);
  // The gutter is the line number's width plus one, so the lone "|" lines up with the one in "12 |
  // ". With column 1 the caret then falls under the excerpt's first character.
  const std::string gutter(number.size() + 1, ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | ";
  out += line;
  out += '\n';
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += '\n';
  return out;
}

std::size_t Document::line_end(std::size_t index) const {
  std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] - 1 : text_.size();
  // The end > start test keeps an empty line from reading the byte before it.
  if (end > starts_[index] && text_[end - 1] == '\r') --end;
  return end;
}

}  // namespace corvind::config_toml
