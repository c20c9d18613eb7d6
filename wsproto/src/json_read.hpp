// What the reader's files share: building a `Value` over a source, and the
// small helpers the record and enumeration readers both use. Internal to the
// reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json_cursor.hpp"
#include "wsproto/json.hpp"

namespace wsproto::json::detail {

using SourceKind = ValueSource::Kind;

struct Access {
  static Value at(Cursor* c) { return Value(ValueSource{.kind = SourceKind::Cursor, .cursor = c}); }
  static Value members(Cursor* c, const Member* members, std::size_t n) {
    return Value(ValueSource{.kind = SourceKind::Members, .cursor = c, .members = members, .count = n});
  }
  static Value elements(Cursor* c, const std::string_view* elements, std::size_t n) {
    return Value(ValueSource{.kind = SourceKind::Elements, .cursor = c, .elements = elements, .count = n});
  }
  static bool consumed(const Value& v) { return v.consumed_; }
};

// The collected rest of a message offered to a reader of anything but a record:
// a map (members) or a sequence (elements).
Error list_invalid_type(bool members, std::string_view expecting);

// "1 element", "N elements".
std::string elements_text(std::size_t n);
// "1 element in sequence", "N elements in sequence".
std::string expected_in_seq(std::size_t n);

// Decodes a collected key (quotes included) into `out`, or returns a view of it.
std::string_view member_key(const Member& m, std::string& out);

// Describes the value at a buffered cursor (already valid), consuming it.
Unexpected found_at(Cursor& c);

}  // namespace wsproto::json::detail
