// A configuration text as the error messages see it: byte offsets mapped to
// lines and character columns, and the positioned frame every TOML error is
// rendered in. Holds a view of the text; a plain value used on one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvind::config_toml {

class Document {
 public:
  explicit Document(std::string_view text);

  std::string_view text() const { return text_; }

  // Offset of a 1-based line and 1-based byte column, clamped into the text.
  std::size_t offset_of(std::size_t line, std::size_t byte_column) const;

  // The positioned frame: header, gutter, excerpt, carets, message.
  std::string frame(std::size_t offset, std::size_t length, std::string_view message) const;

 private:
  // End of line `index` (0-based), without its line feed or a carriage return before it.
  std::size_t line_end(std::size_t index) const;

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// A failure to report: its message and where in the document it points
// (`offset` npos: nowhere, the message stands alone).
struct Failure {
  std::size_t offset;
  std::size_t length;
  std::string message;
};

}  // namespace corvind::config_toml
