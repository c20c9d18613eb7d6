// The error texts of the JSON layer: the fixed syntax messages, the structural
// ones built from names, and the "invalid type"/"invalid value" wording of
// what a reader found.
#include <string>

#include "support/check.hpp"
#include "support/quote.hpp"
#include "wsproto/json.hpp"

namespace wsproto {

namespace {

// Indexed by the numeric value of Code, so the order here must follow the Code enumerators that
// come before Custom.
constexpr std::string_view kSyntaxTexts[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
};
// This checks only the count against Custom, not the order.
static_assert(std::size(kSyntaxTexts) == static_cast<std::size_t>(JsonError::Code::Custom));

}  // namespace

JsonError JsonError::syntax(Code code, std::size_t line, std::size_t column) {
  CORVIND_CHECK(code != Code::Custom, "syntax error needs a syntax code");
  JsonError e;
  e.code_ = code;
  // Custom is refused above, because it is one past the end of the table.
  e.message_ = std::string(kSyntaxTexts[static_cast<std::size_t>(code)]);
  e.line_ = line;
  e.column_ = column;
  return e;
}

JsonError JsonError::custom(std::string message) {
  // Code and position keep their default values; a position can be attached later through
  // fix_position.
  JsonError e;
  e.message_ = std::move(message);
  return e;
}

JsonError JsonError::missing_field(std::string_view name) {
  return custom("missing field `" + std::string(name) + "`");
}

JsonError JsonError::duplicate_field(std::string_view name) {
  return custom("duplicate field `" + std::string(name) + "`");
}

// With names A and B: "unknown variant `x`, expected `A` or `B`". With three names: "expected one
// of `A`, `B`, `C`".
JsonError JsonError::unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  const auto ticked = [](std::string& out, std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  std::string m = "unknown variant ";
  ticked(m, given);
  m += ", expected ";
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    ticked(m, names[0]);
  } else if (names.size() == 2) {
    ticked(m, names[0]);
    m += " or ";
    ticked(m, names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      ticked(m, names[i]);
    }
  }
  return custom(std::move(m));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expecting) {
  // For example "invalid length 1, expected " followed by the caller's expectation text.
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expecting));
}

std::string JsonError::message() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

void JsonError::fix_position(std::size_t line, std::size_t column) {
  // Only the first position is kept, so later calls from outer layers leave the innermost one in
  // place.
  if (line_ == 0) {
    line_ = line;
    column_ = column;
  }
}

namespace json {

// Describes a found value for the invalid type and invalid value wording; a kind outside the
// switch gives "?".
std::string Unexpected::text() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float: return "floating point `" + detail::format_found_float(float_value) + "`";
    case Kind::Str: return "string " + support::quoted(str);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "?";
}

// For example "invalid type: integer `1`, expected unit".
Error invalid_type(const Unexpected& found, std::string_view expecting) {
  return Error::custom("invalid type: " + found.text() + ", expected " + std::string(expecting));
}

Error invalid_value(const Unexpected& found, std::string_view expecting) {
  return Error::custom("invalid value: " + found.text() + ", expected " + std::string(expecting));
}

}  // namespace json
}  // namespace wsproto
