// The reader's entry points (decode, validate), the scalar and list readers of
// `Value`, and the helpers json_read.hpp declares.
#include <cfloat>
#include <cmath>
#include <limits>

#include "json_read.hpp"
#include "support/check.hpp"

namespace wsproto::json {

namespace detail {

// A true `members` reports the found value as a map and false as a sequence; the collected text
// itself is never inspected.
Error list_invalid_type(bool members, std::string_view expecting) {
  return invalid_type(members ? Unexpected::map() : Unexpected::seq(), expecting);
}

// Only exactly 1 takes the singular, so 0 gives "0 elements".
std::string elements_text(std::size_t n) {
  return n == 1 ? std::string("1 element") : std::to_string(n) + " elements";
}

std::string expected_in_seq(std::size_t n) { return elements_text(n) + " in sequence"; }

// The quotes are cut off first, so `key_json` must hold at least its two quote characters. A key
// with no backslash is returned as a view into `key_json`. Only an escaped key is decoded, through
// a fresh cursor whose opening quote is eaten before string() reads it. That result lives in
// `out`, so the view stays valid only until `out` next changes, which is why callers reusing one
// scratch string copy the key at once.
std::string_view member_key(const Member& m, std::string& out) {
  std::string_view raw = m.key_json.substr(1, m.key_json.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw;
  Cursor k(m.key_json, true);
  k.eat();
  auto s = k.string(true, true);
  CORVIND_CHECK(s.has_value(), "collected key was checked");
  out.assign(*s);
  return out;
}

// The first non-space character picks the kind, and strings and numbers are decoded so the
// description can carry their value. A string that fails to decode is described as an empty
// string, and anything that fails as a number falls back to null.
Unexpected found_at(Cursor& c) {
  const int ch = c.skip_ws();
  switch (ch) {
    case 'n': return Unexpected::null();
    case 't': return Unexpected::of_bool(true);
    case 'f': return Unexpected::of_bool(false);
    case '[': return Unexpected::seq();
    case '{': return Unexpected::map();
    case '"': {
      c.eat();
      auto s = c.string(true, true);
      return Unexpected::of_str(s ? std::string(*s) : std::string());
    }
    default: {
      auto n = c.number();
      return n ? n->unexpected() : Unexpected::null();
    }
  }
}

}  // namespace detail

using detail::Access;
using detail::Cursor;
using detail::Number;
using detail::SourceKind;
using detail::list_invalid_type;
using detail::expected_in_seq;
using C = Error::Code;

namespace {

// Range checks compare in 64-bit terms, so nothing is narrowed before it is tested. For T =
// uint8_t, 255 passes the U64 check while 256 fails as an invalid value. A number of kind F64 is
// refused as a wrong type rather than a wrong value.
template <class T>
Result<void> read_integer(Cursor& c, std::string_view expecting, T& out) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  // Only a minus sign or a digit can start a number, so any other character is reported as the
  // wrong type.
  if (ch != '-' && !detail::is_digit(ch)) return std::unexpected(c.peek_invalid_type(expecting));
  auto n = c.number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n->u);
        return {};
      }
      return c.fail(invalid_value(n->unexpected(), expecting));
    case Number::Kind::I64:
      // A negative value that passed min() is let through by the first disjunct. A non-negative
      // one is cast to unsigned before it meets max(), so the test holds for both signed and
      // unsigned T.
      if (n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          (n->i < 0 || static_cast<std::uint64_t>(n->i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        out = static_cast<T>(n->i);
        return {};
      }
      return c.fail(invalid_value(n->unexpected(), expecting));
    case Number::Kind::F64:
      return c.fail(invalid_type(n->unexpected(), expecting));
  }
  return {};
}

// A plain cast of a finite double beyond float range is undefined, so such values are mapped by
// hand first. Near FLT_MAX floats are 2^104 apart, so 2^103 is half a step. Magnitudes at or above
// FLT_MAX + 2^103 become infinity, and those strictly between FLT_MAX and that bound become
// ±FLT_MAX, as round-to-nearest would give. Infinities and NaN go straight to the cast.
float to_f32(double d) {
  if (!std::isfinite(d)) return static_cast<float>(d);
  constexpr double kMax = static_cast<double>(FLT_MAX);
  // Halfway between FLT_MAX and the next power of two rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(d) >= kOverflow) return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (std::fabs(d) > kMax) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

// The opening quote is eaten before string() is called; each caller here copies or parses the
// returned view before touching the cursor again.
Result<std::string_view> read_str(Cursor& c, std::string_view expecting) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '"') return std::unexpected(c.peek_invalid_type(expecting));
  c.eat();
  return c.string(true, true);
}

}  // namespace

// consumed_ is set first and on every path, as in each reader below, so a container loop never
// skips a value that its reader already took over. Collected members or elements can never be a
// string and are refused outright.
Result<void> Value::read_string(std::string& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "a string"));
  auto s = read_str(*source_.cursor, "a string");
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

// Same as read_string except for the wording of the expected kind in errors.
Result<void> Value::read_path(std::string& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "path string"));
  auto s = read_str(*source_.cursor, "path string");
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

Result<void> Value::read_bool(bool& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a boolean";
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, kExpect));
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == 't' || ch == 'f') {
    c.eat();
    // After the first letter is eaten, ident() must match the rest of the literal, so a cut-off
    // `tru` or `fals` fails here.
    if (auto r = c.ident(ch == 't' ? "rue" : "alse"); !r) return r;
    out = ch == 't';
    return {};
  }
  return std::unexpected(c.peek_invalid_type(kExpect));
}

// The four integer readers differ only in target type and in the name used in errors; read_integer
// does the range checking.
Result<void> Value::read_u8(std::uint8_t& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "u8"));
  return read_integer(*source_.cursor, "u8", out);
}
Result<void> Value::read_u32(std::uint32_t& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "u32"));
  return read_integer(*source_.cursor, "u32", out);
}
Result<void> Value::read_u64(std::uint64_t& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "u64"));
  return read_integer(*source_.cursor, "u64", out);
}
Result<void> Value::read_i64(std::int64_t& out) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "i64"));
  return read_integer(*source_.cursor, "i64", out);
}

// Integers of either kind convert to the nearest float, so a large value can lose precision
// without an error; only F64 values go through to_f32's overflow handling.
Result<void> Value::read_f32(float& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "f32";
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, kExpect));
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '-' && !detail::is_digit(ch)) return std::unexpected(c.peek_invalid_type(kExpect));
  auto n = c.number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64: out = static_cast<float>(n->u); break;
    case Number::Kind::I64: out = static_cast<float>(n->i); break;
    case Number::Kind::F64: out = to_f32(n->f); break;
  }
  return {};
}

// A string that is not a UUID is reported through the cursor's fail() with UuidError's message,
// e.g. "UUID parsing failed: invalid length: found 31".
Result<void> Value::read_uuid(Uuid& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a formatted UUID string";
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, kExpect));
  auto s = read_str(*source_.cursor, kExpect);
  if (!s) return std::unexpected(s.error());
  auto u = Uuid::parse(*s);
  if (!u) return source_.cursor->fail(Error::custom("UUID parsing failed: " + u.error().message()));
  out = *u;
  return {};
}

// A collected sequence gives each element its own cursor over the element's stored text, so an
// element that its callback leaves unread needs no skipping. In text, enter() runs before the
// bracket is eaten. From then on every exit, including a failed callback or separator, goes
// through close_seq with the loop's result.
Result<void> Value::read_list(detail::FunctionRef<Result<void>(Value&)> element) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a sequence";
  if (source_.kind == SourceKind::Members) return std::unexpected(list_invalid_type(true, kExpect));
  if (source_.kind == SourceKind::Elements) {
    for (std::size_t k = 0; k < source_.count; ++k) {
      Cursor ec(source_.elements[k], true);
      Value ev = Access::at(&ec);
      if (auto r = element(ev); !r) return r;
    }
    return {};
  }
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '[') return std::unexpected(c.peek_invalid_type(kExpect));
  if (auto r = c.enter(); !r) return r;
  c.eat();
  bool first = true;
  Result<void> result;
  for (;;) {
    auto has = c.has_next_element(first);
    if (!has) {
      result = std::unexpected(has.error());
      break;
    }
    if (!*has) break;
    Value ev = Access::at(&c);
    result = element(ev);
    if (!result) break;
    // A callback that ignored its element leaves the cursor on it, so the element is skipped here
    // before the next separator is looked for.
    if (!ev.consumed_) {
      result = c.skip(false);
      if (!result) break;
    }
  }
  return c.close_seq(std::move(result), 0);
}

// Collected members decode each key through member_key into one reused scratch string, copy it,
// and give the value a cursor of its own. Keys are handed over in source order with no check for
// repeats, so a repeated key reaches entry twice.
Result<void> Value::read_map(detail::FunctionRef<Result<void>(std::string key, Value&)> entry) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a map";
  if (source_.kind == SourceKind::Elements) return std::unexpected(list_invalid_type(false, kExpect));
  if (source_.kind == SourceKind::Members) {
    std::string scratch;
    for (std::size_t k = 0; k < source_.count; ++k) {
      const detail::Member& m = source_.members[k];
      std::string key(detail::member_key(m, scratch));
      Cursor vc(m.value, true);
      Value v = Access::at(&vc);
      if (auto r = entry(std::move(key), v); !r) return r;
    }
    return {};
  }
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '{') return std::unexpected(c.peek_invalid_type(kExpect));
  if (auto r = c.enter(); !r) return r;
  c.eat();
  bool first = true;
  Result<void> result;
  for (;;) {
    auto key = c.next_key(first);
    if (!key) {
      result = std::unexpected(key.error());
      break;
    }
    if (!*key) break;
    // The key is copied into an owned string before colon() moves the cursor, since entry takes
    // the name by value.
    std::string name(**key);
    result = c.colon();
    if (!result) break;
    Value v = Access::at(&c);
    result = entry(std::move(name), v);
    if (!result) break;
    if (!v.consumed_) {
      result = c.skip(false);
      if (!result) break;
    }
  }
  return c.close_map(std::move(result));
}

// read_list sets consumed_ here. Because out is cleared first, after a failure it holds only the
// bytes read before the bad element, and each element must be an integer from 0 to 255.
Result<void> Value::read_bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  return read_list([&](Value& e) -> Result<void> {
    std::uint8_t b = 0;
    if (auto r = e.read_u8(b); !r) return r;
    out.push_back(b);
    return {};
  });
}

// The length must equal out.size(). With out.size() = 4, two collected elements fail as
// invalid_length(2, "an array of length 4"), and six fail after all four are read, as
// invalid_length(6, "4 elements in sequence"). Elements go straight to read_integer, so a value
// outside 0..255 is refused.
Result<void> Value::read_byte_array(std::span<std::uint8_t> out) {
  consumed_ = true;
  const auto expect = [&] { return "an array of length " + std::to_string(out.size()); };
  if (source_.kind == SourceKind::Members) return std::unexpected(list_invalid_type(true, expect()));
  if (source_.kind == SourceKind::Elements) {
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (k >= source_.count) return std::unexpected(Error::invalid_length(k, expect()));
      Cursor ec(source_.elements[k], true);
      if (auto r = read_integer(ec, "u8", out[k]); !r) return r;
    }
    if (source_.count > out.size()) return std::unexpected(Error::invalid_length(source_.count, expected_in_seq(out.size())));
    return {};
  }
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '[') return std::unexpected(c.peek_invalid_type(expect()));
  if (auto r = c.enter(); !r) return r;
  c.eat();
  bool first = true;
  Result<void> result;
  // Exactly out.size() elements are read, and an early closing bracket is a length error at index
  // k. Any extra elements are left to close_seq, which is given out.size().
  for (std::size_t k = 0; k < out.size(); ++k) {
    auto has = c.has_next_element(first);
    if (!has) {
      result = std::unexpected(has.error());
      break;
    }
    if (!*has) {
      result = std::unexpected(Error::invalid_length(k, expect()));
      break;
    }
    result = read_integer(c, "u8", out[k]);
    if (!result) break;
  }
  return c.close_seq(std::move(result), out.size());
}

// Collected sources have nothing in the text to move past, so only a cursor-backed value is
// skipped.
Result<void> Value::skip() {
  consumed_ = true;
  if (source_.kind == SourceKind::Cursor) return source_.cursor->skip(false);
  return {};
}

// read_root may read the root or ignore it. An unread root is skipped, so the trailing-characters
// test starts after one complete value on both paths, and any non-space left after it, as in `1
// 2`, is an error.
Result<void> decode(std::string_view input, detail::FunctionRef<Result<void>(Value&)> read_root) {
  Cursor c(input, false);
  Value root = Access::at(&c);
  if (auto r = read_root(root); !r) return r;
  if (!Access::consumed(root)) {
    if (auto r = c.skip(false); !r) return r;
  }
  if (c.skip_ws() != -1) return std::unexpected(c.peek_err(C::TrailingCharacters));
  return {};
}

// Checks syntax alone, with no Value or callback involved: one complete value followed only by
// whitespace.
Result<void> validate(std::string_view input) {
  Cursor c(input, false);
  if (auto r = c.skip(true); !r) return r;
  if (c.skip_ws() != -1) return std::unexpected(c.peek_err(C::TrailingCharacters));
  return {};
}

}  // namespace wsproto::json
