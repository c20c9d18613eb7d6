// The tokenizer: strings (a word at a time, escapes, UTF-8), numbers with
// their ranges, the iterative skip of any value, and the structural checks
// with the exact position of each syntax error. About 600 lines, kept in one
// file because every part works on the same cursor state and error rules.
#include "json_cursor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_read.hpp"
#include "support/check.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace wsproto::json::detail {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Entries start false, so every byte from 0x20 up, including 0x7F and all bytes of 0x80 and
  // above, continues a run; only the 34 bytes set here stop it.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Eight bytes at a time (little-endian): a mask whose lowest set bit is the
// high bit of the first byte that ends a plain string run (below 0x20, the
// quote, the backslash); 0 when there is none. Bits above the first such byte
// may be wrong, so only the lowest one is used.
static_assert(std::endian::native == std::endian::little, "string_stops reads words little-endian");
inline std::uint64_t string_stops(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // XOR turns each quote byte into 0 and each backslash byte (in b) into 0, so both are found by
  // the same zero-byte test.
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  // For a byte v, (v - 0x01) & ~v has its high bit set when v is 0; (v - 0x20) & ~v does so when v
  // is below 0x20, e.g. 0x1F gives 0xFF & 0xE0, while 0x41 gives 0x21 and 0x90 gives 0x70 & 0x6F,
  // both without it. A borrow can spill into the next byte, which is why only the lowest bit is
  // trusted.
  return (((x - kOnes * 0x20) & ~x) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
}

}  // namespace

// Called just after the opening quote; consumes through the closing quote. With out set, the
// result views the input when there are no escapes, otherwise scratch_, which the next call with
// out set clears. With out unset, only the syntax is checked and an empty view is returned.
// validate is passed to escape and decides whether surrogate pairs are checked.
Result<std::string_view> Cursor::string(bool validate, bool out) {
  const std::size_t start = i_;
  std::size_t seg = i_;
  bool escaped = false;
  std::uint64_t high = 0;  // any byte >= 0x80 seen: the text needs a UTF-8 check
  if (out) scratch_.clear();
  for (;;) {
    // Plain runs dominate (keys, ids, names): scan them a word at a time
    // (the last few bytes of the input one by one) up to the byte that ends
    // the run.
    {
      const unsigned char* p = s_ + i_;
      const unsigned char* const end = s_ + n_;
      for (;; p += 8) {
        // Fewer than eight bytes left: a word read would run past n_, so the tail is scanned byte
        // by byte with the table.
        if (end - p < 8) {
          while (p < end && !kStringStop[*p]) high |= *p++;
          break;
        }
        std::uint64_t x;
        // memcpy reads the eight bytes without alignment or aliasing concerns.
        std::memcpy(&x, p, 8);
        if (const std::uint64_t stops = string_stops(x)) {
          // The bytes before the first stop belong to the run.
          const int before = std::countr_zero(stops) >> 3;
          // Only the 8*before low bits are kept so the stop byte and later bytes do not add to
          // high; the guard skips before == 0, where the shift would be by 64.
          if (before) high |= x & (~std::uint64_t{0} >> (64 - 8 * before));
          p += before;
          break;
        }
        // OR-ing whole words leaves bit 0x80 of some byte of high set if any scanned byte is 0x80
        // or above; the tail loop sets it in the low byte, which the mask also covers.
        high |= x;
      }
      i_ = static_cast<std::size_t>(p - s_);
    }
    // The input ended before a closing quote.
    if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingString));
    const unsigned char c = s_[i_];
    if (c == '"') {
      const std::size_t end = i_;
      ++i_;
      // The UTF-8 check runs on the raw bytes between the quotes, and only when a high bit was
      // seen; escape text is ASCII and is never at fault here.
      if ((high & 0x8080808080808080u) && !utf8_ok(start, end)) {
        return std::unexpected(err(C::InvalidUnicodeCodePoint));
      }
      if (!out) return std::string_view();
      if (!escaped) return slice(start, end);
      // The plain segment after the last escape still has to be copied.
      scratch_.append(reinterpret_cast<const char*>(s_) + seg, end - seg);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // The plain segment since the last escape is flushed before the escape adds its decoded
      // bytes.
      if (out) scratch_.append(reinterpret_cast<const char*>(s_) + seg, i_ - seg);
      escaped = true;
      ++i_;
      if (auto r = escape(validate, out); !r) return std::unexpected(r.error());
      seg = i_;
      continue;
    }
    // The only stop left is a raw byte below 0x20, which a JSON string must escape.
    ++i_;
    return std::unexpected(err(C::ControlCharacterWhileParsingString));
  }
}

// Expects i_ < n_ with '-' or a digit at i_. Non-negative integers that fit 64 bits become U64,
// negative ones down to -2^63 become I64, and everything else (fractions, exponents, larger
// magnitudes) becomes F64, e.g. 18446744073709551616 and -9223372036854775809 both read as F64.
Result<Number> Cursor::number() {
  const std::size_t start = i_;
  bool neg = false;
  if (s_[i_] == '-') {
    neg = true;
    ++i_;
  }
  if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingValue));
  const unsigned char first = s_[i_++];
  std::uint64_t mag = 0;
  bool big = false;
  bool nonzero = false;
  // int_len counts integer digits, digit_count counts integer and fraction digits, and lead is
  // where the first significant digit sits in that combined run; they feed the range estimate
  // below.
  std::size_t int_len = 1;
  std::size_t lead = std::string_view::npos;  // index among the digits of the first non-zero one
  std::size_t digit_count = 1;
  if (first == '0') {
    // A leading zero followed by another digit, as in 01, is refused.
    if (i_ < n_ && is_digit(s_[i_])) return std::unexpected(peek_err(C::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    mag = first - '0';
    nonzero = true;
    lead = 0;
    while (i_ < n_ && is_digit(s_[i_])) {
      const unsigned d = s_[i_] - '0';
      if (!big) {
        // Detects that mag * 10 + d would pass 2^64 - 1: for mag 1844674407370955161, d 5 still
        // fits (bound 1844674407370955161) but d 6 does not (bound 1844674407370955160).
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          // Once big, later digits are only counted; the value comes from from_chars.
          big = true;
        } else {
          mag = mag * 10 + d;
        }
      }
      ++i_;
      ++int_len;
      ++digit_count;
    }
  } else {
    return std::unexpected(err(C::InvalidNumber));
  }
  bool is_float = big;
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    std::size_t frac = 0;
    while (i_ < n_ && is_digit(s_[i_])) {
      // For 0.005 the fraction digits sit at indexes 1, 2 and 3, so lead becomes 3 with int_len 1.
      if (s_[i_] != '0' && lead == std::string_view::npos) lead = digit_count;
      if (s_[i_] != '0') nonzero = true;
      ++i_;
      ++frac;
      ++digit_count;
    }
    // A dot needs at least one digit after it.
    if (frac == 0) {
      return std::unexpected(peek_err(i_ >= n_ ? C::EofWhileParsingValue : C::InvalidNumber));
    }
    is_float = true;
  }
  long long exp = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    bool positive = true;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
      positive = s_[i_] == '+';
      ++i_;
    }
    if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingValue));
    const unsigned char c = s_[i_++];
    if (!is_digit(c)) return std::unexpected(err(C::InvalidNumber));
    exp = c - '0';
    bool saturated = false;
    while (i_ < n_ && is_digit(s_[i_])) {
      ++i_;
      if (saturated) continue;
      exp = exp * 10 + (s_[i_ - 1] - '0');
      // Past int32 range a positive exponent on a nonzero value is refused at once; otherwise the
      // exponent stops growing but its digits are still consumed, and the value later reads as
      // zero.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        if (nonzero && positive) return std::unexpected(err(C::NumberOutOfRange));
        saturated = true;
      }
    }
    if (!positive) exp = -exp;
    is_float = true;
  }
  Number num;
  if (!is_float) {
    if (!neg) {
      num.kind = Number::Kind::U64;
      num.u = mag;
      return num;
    }
    // Magnitudes up to 2^63 fit when negative; exactly 2^63 is stored as the minimum directly,
    // since negating it as int64 would overflow.
    if (mag <= (std::uint64_t{1} << 63)) {
      num.kind = Number::Kind::I64;
      num.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(mag);
      return num;
    }
  }
  num.kind = Number::Kind::F64;
  // All digits zero gives a signed zero whatever the exponent, e.g. -0.0e999999 is -0.0, without
  // calling from_chars.
  if (!nonzero) {
    num.f = neg ? -0.0 : 0.0;
    return num;
  }
  const char* b = reinterpret_cast<const char*>(s_) + start;
  const char* e = reinterpret_cast<const char*>(s_) + i_;
  auto res = std::from_chars(b, e, num.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; only too large is refused.
    const long long adjusted = static_cast<long long>(int_len) - static_cast<long long>(lead) + exp;
    if (adjusted > 0) return std::unexpected(err(C::NumberOutOfRange));
    num.f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != e || std::isinf(num.f)) {
    return std::unexpected(err(C::NumberOutOfRange));
  }
  return num;
}

// Checks the same number grammar as number without computing a value or checking any range; at end
// of input c stays 0, so a lone '-' or a missing exponent digit is InvalidNumber rather than an
// EOF error.
Result<void> Cursor::ignore_number() {
  if (s_[i_] == '-') ++i_;
  int c = 0;
  if (i_ < n_) c = s_[i_++];
  if (c == '0') {
    if (i_ < n_ && is_digit(s_[i_])) return std::unexpected(peek_err(C::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  } else {
    return std::unexpected(err(C::InvalidNumber));
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    bool any = false;
    while (i_ < n_ && is_digit(s_[i_])) {
      ++i_;
      any = true;
    }
    if (!any) return std::unexpected(peek_err(C::InvalidNumber));
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    c = 0;
    if (i_ < n_) c = s_[i_++];
    if (!is_digit(c)) return std::unexpected(err(C::InvalidNumber));
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  return {};
}

// Skips one whole value without recursion: stack holds '[' or '{' per open container, and each
// enter() is paired with leave() on close. With full set, strings and numbers get the checks of a
// kept value and trailing commas are reported as such; without it a trailing comma surfaces as
// ExpectedSomeValue or KeyMustBeAString.
Result<void> Cursor::skip(bool full) {
  unsigned char stack[kDepthLimit + 1];
  std::size_t sp = 0;
  for (;;) {
    // A value starts here.
    int c = skip_ws();
    // opened means a container was entered with its first element pending, or with its first key
    // and colon already consumed, so the loop goes straight to reading a value.
    bool opened = false;
    switch (c) {
      case -1: return std::unexpected(peek_err(C::EofWhileParsingValue));
      case 'n': eat(); if (auto r = ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = ident("alse"); !r) return r; break;
      case '"': {
        eat();
        if (auto r = string(full, false); !r) return std::unexpected(r.error());
        break;
      }
      case '[': {
        if (auto r = enter(); !r) return r;
        eat();
        c = skip_ws();
        if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
        // An empty container closes at once and is never pushed.
        if (c == ']') {
          eat();
          leave();
          break;
        }
        CORVIND_CHECK(sp < sizeof stack, "nesting deeper than the limit");
        stack[sp++] = '[';
        opened = true;
        break;
      }
      case '{': {
        if (auto r = enter(); !r) return r;
        eat();
        c = skip_ws();
        if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingObject));
        if (c == '}') {
          eat();
          leave();
          break;
        }
        if (c != '"') return std::unexpected(peek_err(C::KeyMustBeAString));
        eat();
        if (auto r = string(full, false); !r) return std::unexpected(r.error());
        if (auto r = colon(); !r) return r;
        CORVIND_CHECK(sp < sizeof stack, "nesting deeper than the limit");
        stack[sp++] = '{';
        opened = true;
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (full) {
            if (auto r = number(); !r) return std::unexpected(r.error());
          } else if (auto r = ignore_number(); !r) {
            return r;
          }
          break;
        }
        return std::unexpected(peek_err(C::ExpectedSomeValue));
    }
    if (opened) continue;
    // After a value: close containers or move to the next element.
    bool next = false;
    while (!next) {
      // An empty stack means the outer value is complete; bytes after it are not looked at here.
      if (sp == 0) return {};
      const unsigned char top = stack[sp - 1];
      c = skip_ws();
      if (top == '[') {
        if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
        if (c == ']') {
          eat();
          --sp;
          leave();
          // A closed container is itself a finished value, so the enclosing one is checked next.
          continue;
        }
        if (c != ',') return std::unexpected(peek_err(C::ExpectedListCommaOrEnd));
        eat();
        // Only full mode looks ahead for ']' or the end after a comma.
        if (full) {
          c = skip_ws();
          if (c == ']') return std::unexpected(peek_err(C::TrailingComma));
          if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingValue));
        }
        next = true;
      } else {
        if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingObject));
        if (c == '}') {
          eat();
          --sp;
          leave();
          continue;
        }
        if (c != ',') return std::unexpected(peek_err(C::ExpectedObjectCommaOrEnd));
        eat();
        c = skip_ws();
        if (c != '"') {
          if (full && c == '}') return std::unexpected(peek_err(C::TrailingComma));
          if (c == -1) return std::unexpected(peek_err(full ? C::EofWhileParsingValue : C::EofWhileParsingObject));
          return std::unexpected(peek_err(C::KeyMustBeAString));
        }
        eat();
        if (auto r = string(full, false); !r) return std::unexpected(r.error());
        if (auto r = colon(); !r) return r;
        next = true;
      }
    }
  }
}

// Consumes optional whitespace and one ':'; an early end counts as an unfinished object.
Result<void> Cursor::colon() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  return std::unexpected(peek_err(c == -1 ? C::EofWhileParsingObject : C::ExpectedColon));
}

// first must be true before the first call and is cleared once a key is read. Returns an empty
// optional on '}' without consuming it, leaving that to end_map; key_start_ keeps the index of the
// key's opening quote.
Result<std::optional<std::string_view>> Cursor::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return std::optional<std::string_view>();
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
    if (c == '}') return std::unexpected(peek_err(C::TrailingComma));
    if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingValue));
  } else if (c == -1) {
    return std::unexpected(peek_err(C::EofWhileParsingObject));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_err(C::ExpectedObjectCommaOrEnd));
  }
  if (c != '"') return std::unexpected(peek_err(C::KeyMustBeAString));
  key_start_ = i_;
  eat();
  auto k = string(true, true);
  if (!k) return std::unexpected(k.error());
  return std::optional<std::string_view>(*k);
}

// Like next_key, ']' is left in place, and the first element needs no comma; whether a value
// follows is left to the caller's reader.
Result<bool> Cursor::has_next_element(bool& first) {
  int c = skip_ws();
  if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_err(C::ExpectedListCommaOrEnd));
  eat();
  c = skip_ws();
  if (c == ']') return std::unexpected(peek_err(C::TrailingComma));
  if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingValue));
  return true;
}

// After a failed read only a closing brace right at the cursor is consumed.
void Cursor::end_map_after_error() {
  if (skip_ws() == '}') eat();
}

Result<void> Cursor::end_map() {
  const int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  // A comma where the map ends is reported as a trailing comma.
  if (c == ',') return std::unexpected(peek_err(C::TrailingComma));
  if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingObject));
  return std::unexpected(peek_err(C::TrailingCharacters));
}

// consumed is how many elements the caller read. In buffered mode leftover elements are skipped
// and counted, e.g. consumed 2 with ",3,4]" left gives total 4 in an invalid_length error;
// otherwise a comma before ']' is a trailing comma and anything else is trailing characters.
Result<void> Cursor::end_seq(std::size_t consumed) {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (buffered_ && c == ',') {
    std::size_t extra = 0;
    while (c == ',') {
      eat();
      if (auto r = skip(false); !r) return r;
      ++extra;
      c = skip_ws();
    }
    if (c == ']') eat();
    const std::size_t total = consumed + extra;
    return std::unexpected(Error::invalid_length(total, expected_in_seq(consumed)));
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return std::unexpected(peek_err(C::TrailingComma));
    return std::unexpected(peek_err(C::TrailingCharacters));
  }
  if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
  return std::unexpected(peek_err(C::TrailingCharacters));
}

// Consumes a closing bracket, or one comma and its whitespace, with no error.
void Cursor::end_seq_after_error() {
  const int c = skip_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    skip_ws();
  }
}

// leave() runs on both paths so the depth taken at the start of the map stays balanced; the error,
// from the read or from end_map, goes through fail.
Result<void> Cursor::close_map(Result<void> result) {
  if (result) {
    result = end_map();
  } else {
    end_map_after_error();
  }
  leave();
  if (!result) return fail(std::move(result.error()));
  return {};
}

Result<void> Cursor::close_seq(Result<void> result, std::size_t consumed) {
  if (result) {
    result = end_seq(consumed);
  } else {
    end_seq_after_error();
  }
  leave();
  if (!result) return fail(std::move(result.error()));
  return {};
}

// A scalar is read in full so the error can name the value found; if the scalar is itself
// malformed, that syntax error is returned instead. Containers are named but not consumed.
Error Cursor::peek_invalid_type(std::string_view expecting) {
  const int c = peek();
  Error e;
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    auto r = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!r) return r.error();
    e = invalid_type(c == 'n' ? Unexpected::null() : Unexpected::of_bool(c == 't'), expecting);
  } else if (c == '-' || is_digit(c)) {
    auto n = number();
    if (!n) return n.error();
    e = invalid_type(n->unexpected(), expecting);
  } else if (c == '"') {
    eat();
    auto s = string(true, true);
    if (!s) return s.error();
    e = invalid_type(Unexpected::of_str(std::string(*s)), expecting);
  } else if (c == '[') {
    e = invalid_type(Unexpected::seq(), expecting);
  } else if (c == '{') {
    e = invalid_type(Unexpected::map(), expecting);
  } else {
    return peek_err(C::ExpectedSomeValue);
  }
  fix(e);
  return e;
}

// For a container the opening bracket is consumed inside an enter/leave pair, along with a closing
// bracket when it follows directly; other values go to peek_invalid_type.
Error Cursor::any_invalid_type(std::string_view expecting) {
  const int c = peek();
  if (c == '[' || c == '{') {
    if (auto r = enter(); !r) return r.error();
    eat();
    Error e = invalid_type(c == '[' ? Unexpected::seq() : Unexpected::map(), expecting);
    if (c == '[') {
      end_seq_after_error();
    } else {
      end_map_after_error();
    }
    leave();
    fix(e);
    return e;
  }
  return peek_invalid_type(expecting);
}

Error Cursor::at(C code, std::size_t idx) const {
  if (buffered_) return Error::syntax(code, 1, idx);
  auto [line, col] = position_of(idx);
  return Error::syntax(code, line, col);
}

std::pair<std::size_t, std::size_t> Cursor::position_of(std::size_t idx) const {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < idx; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, idx - start};
}

bool Cursor::utf8_ok(std::size_t from, std::size_t to) const {
  for (std::size_t k = from; k < to; ++k) {
    if (s_[k] >= 0x80) {
      // Leading ASCII bytes are valid on their own, so validation starts at the first byte of 0x80
      // or above.
      return support::is_valid_utf8(slice(k, to));
    }
  }
  return true;
}

Result<std::uint32_t> Cursor::hex4() {
  // With fewer than four bytes left, i_ is moved to the end and an EOF error is returned.
  if (i_ + 4 > n_) {
    i_ = n_;
    return std::unexpected(err(C::EofWhileParsingString));
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = support::hex_value(s_[i_++]);
    if (h < 0) return std::unexpected(err(C::InvalidEscape));
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

// Called with i_ just past the backslash; consumes the escape and, with out set, appends its
// decoded bytes to scratch_.
Result<void> Cursor::escape(bool validate, bool out) {
  if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingString));
  const unsigned char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return std::unexpected(err(C::InvalidEscape));
  }
  if (c != 'u') {
    if (out) scratch_ += plain;
    return {};
  }
  auto n1 = hex4();
  if (!n1) return std::unexpected(n1.error());
  if (!validate) {
    // A value being thrown away: its escapes need only be well-formed.
    if (out) support::append_utf8(scratch_, *n1 >= 0xD800 && *n1 <= 0xDFFF ? 0xFFFD : *n1);
    return {};
  }
  // A trailing surrogate (DC00 to DFFF) may not come first.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(err(C::LoneLeadingSurrogateInHexEscape));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    if (out) support::append_utf8(scratch_, *n1);
    return {};
  }
  if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingString));
  if (s_[i_++] != '\\') return std::unexpected(err(C::UnexpectedEndOfHexEscape));
  if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingString));
  if (s_[i_++] != 'u') return std::unexpected(err(C::UnexpectedEndOfHexEscape));
  auto n2 = hex4();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(err(C::LoneLeadingSurrogateInHexEscape));
  // The pair joins into one code point: D83D DE00 gives 0x10000 + ((0x3D << 10) | 0x200) =
  // 0x1F600.
  if (out) support::append_utf8(scratch_, 0x10000 + (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)));
  return {};
}

}  // namespace wsproto::json::detail
