/*
 * Reads and writes the protocol's JSON. Writer appends to a caller's string and tracks a depth and
 * whether it stands after an opening bracket, a key or a value, to place commas and pretty
 * indentation. decode puts a text Cursor over the whole input and hands the caller a Value; each
 * Value::read_* pulls and validates its value from that cursor, and a value left unread is
 * skipped. Tagged enums whose tag may come late are collected as byte slices and re-read through
 * buffered cursors. Text-cursor errors get a line and column in fail; errors about already-read
 * values take their container's position.
 */
#include "wsproto/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "hex.hpp"
#include "support/check.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace wsproto {

namespace {

// Indexed by Error::Code, so the entries must stay in the order of the enum's codes; Custom is the
// first code past the table.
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
// Checks the count only, not that each text sits at its own code.
static_assert(std::size(kSyntaxTexts) == static_cast<std::size_t>(JsonError::Code::Custom));

}  // namespace

JsonError JsonError::syntax(Code code, std::size_t line, std::size_t column) {
  // Custom has no entry in kSyntaxTexts, and indexing with it would read one past the table.
  CORVIND_CHECK(code != Code::Custom, "syntax error needs a syntax code");
  JsonError e;
  e.code_ = code;
  e.message_ = std::string(kSyntaxTexts[static_cast<std::size_t>(code)]);
  e.line_ = line;
  e.column_ = column;
  return e;
}

JsonError JsonError::custom(std::string message) {
  // No position is set, so the first fix_position call that reaches this error places it.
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

// Against {"a","b"}, "x" gives "unknown variant `x`, expected `a` or `b`". Against three names it
// gives "... expected one of `a`, `b`, `c`".
JsonError JsonError::unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += given;
  m += "`, expected ";
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    m += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += "`" + std::string(names[i]) + "`";
    }
  }
  return custom(std::move(m));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expecting) {
  // e.g. (3, "2 elements in sequence") gives "invalid length 3, expected 2 elements in sequence".
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expecting));
}

std::string JsonError::message() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

void JsonError::fix_position(std::size_t line, std::size_t column) {
  // The first position wins: an error placed deeper keeps its place while it passes out through
  // the enclosing readers.
  if (line_ == 0) {
    line_ = line;
    column_ = column;
  }
}

namespace json {

// ---------------------------------------------------------------------------
// Found values and number forms

namespace {

struct Digits {
  // Enough room, since the shortest round-trip form of a double has at most 17 significant digits.
  char buf[32];
  std::size_t len = 0;  // significant digits, no sign, no point
  int exp10 = 0;        // power of ten of the leading digit
};

// Shortest round-trip digits of a finite, non-zero magnitude.
template <class F>
Digits shortest_digits(F v) {
  // to_chars in scientific form without a precision gives the shortest digits that read back to
  // the same value. For example, 1234.5 yields "1.2345e+03", so buf is "12345", len 5 and exp10 3.
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  CORVIND_CHECK(res.ec == std::errc(), "to_chars of a float cannot fail");
  Digits d;
  const char* p = tmp;
  if (*p == '-') ++p;
  const char* e = std::find(p, static_cast<const char*>(res.ptr), 'e');
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') d.buf[d.len++] = *q;
  }
  int exp = 0;
  // from_chars takes no leading '+', so it is stepped over; a '-' exponent is parsed with its
  // sign.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exp);
  d.exp10 = exp;
  // to_chars never pads, but strip trailing zeros defensively.
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

}  // namespace

// Describes a found float in error messages. Integral values keep ".0"; plain notation is used up
// to 16 digits before the point and down to four zeros after it, exponent notation otherwise.
// Traces: 100 has digits "1", kk 3 and k 2, giving "100.0". 1234.5 has kk 4 and k -1, giving
// "1234.5". 0.001 has kk -2, giving "0.001"; 1e-7 has kk -6, giving "1e-7"; 1e20 has kk 21, giving
// "1e20".
std::string format_found_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  // Zero keeps its sign: -0.0 reads "-0.0".
  if (v == 0) return out + "0.0";
  const Digits d = shortest_digits(std::fabs(v));
  const int length = static_cast<int>(d.len);
  const int kk = d.exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;   // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d.buf, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.buf + kk, d.len - static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.buf, d.len);
  } else {
    out += d.buf[0];
    if (length > 1) {
      out += '.';
      out.append(d.buf + 1, d.len - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Writes a float as JSON; NaN and infinities become null, having no JSON form. Plain notation
// covers leading-digit exponents -6 through 12, and signed exponent notation the rest. Traces:
// 1.5e20f has digits "15" and e 20, giving "1.5e+20"; 0.000001f has e -6, giving "0.000001";
// 2.5e-7f gives "2.5e-7".
void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(std::fabs(v));
  const int e = d.exp10;
  if (e >= -6 && e <= 12) {
    if (e >= 0) {
      // Digits before the point: 1234.0f has e 3, so int_len is 4, the digits "1234" fill it and
      // the result is "1234.0".
      const std::size_t int_len = static_cast<std::size_t>(e) + 1;
      if (d.len <= int_len) {
        out.append(d.buf, d.len);
        out.append(int_len - d.len, '0');
        out += ".0";
      } else {
        out.append(d.buf, int_len);
        out += '.';
        out.append(d.buf + int_len, d.len - int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d.buf, d.len);
    }
    return;
  }
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(e < 0 ? -e : e);
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

std::string Unexpected::text() const {
  // Builds the "found" part of invalid-type and invalid-value messages. A Float goes through
  // format_found_float, and a string is quoted by support::quoted.
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float: return "floating point `" + format_found_float(float_value) + "`";
    case Kind::Str: return "string " + support::quoted(str);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  // Reached only for a kind value outside the enumerators.
  return "?";
}

Error invalid_type(const Unexpected& found, std::string_view expecting) {
  return Error::custom("invalid type: " + found.text() + ", expected " + std::string(expecting));
}

Error invalid_value(const Unexpected& found, std::string_view expecting) {
  return Error::custom("invalid value: " + found.text() + ", expected " + std::string(expecting));
}

// ---------------------------------------------------------------------------
// Writer

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before this byte; the next run starts after it.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case 0x08: esc = "\\b"; break;
      case 0x09: esc = "\\t"; break;
      case 0x0A: esc = "\\n"; break;
      case 0x0C: esc = "\\f"; break;
      case 0x0D: esc = "\\r"; break;
      default: break;
    }
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void Writer::new_line() {
  // Two spaces per open level, so depth 2 indents four spaces.
  out_ += '\n';
  out_.append(2 * depth_, ' ');
}

void Writer::before_value() {
  // A comma follows only a completed value, never a key, so "key": value stays on one line. Pretty
  // layout breaks the line before each element or key, but not before a value that follows its
  // key.
  if (state_ == State::AfterValue) out_ += ',';
  if (layout_ == Layout::Pretty && (state_ == State::AfterOpen || state_ == State::AfterValue)) new_line();
}

void Writer::close(char bracket) {
  // Depth drops before the line break so the closing bracket lines up with its opener. An empty
  // container skips the break and stays "{}" or "[]". The guard keeps depth_ from going below zero
  // on an extra close.
  if (depth_ > 0) --depth_;
  if (layout_ == Layout::Pretty && state_ != State::AfterOpen) new_line();
  out_ += bracket;
  state_ = State::AfterValue;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  state_ = State::AfterOpen;
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  state_ = State::AfterOpen;
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}
Writer& Writer::key(std::string_view name) {
  // Keys get the same escaping as strings; the AfterKey state keeps the following value from
  // taking a comma or a line break.
  before_value();
  append_string(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  state_ = State::AfterKey;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  before_value();
  // 24 bytes hold the 20 digits of the largest uint64 and, for i64, a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::uuid(const Uuid& v) {
  before_value();
  // The UUID text is placed between quotes directly, without passing through append_string.
  out_ += '"';
  v.append_to(out_);
  out_ += '"';
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> v) {
  // Pretty layout goes through begin_array and u64 so each byte sits on its own indented line.
  // Compact layout writes "[1,2,255]" straight into the output.
  if (layout_ == Layout::Pretty) {
    begin_array();
    for (const std::uint8_t b : v) u64(b);
    return end_array();
  }
  before_value();
  // At most four characters per byte ("255,") plus the two brackets, so the loop does not
  // reallocate.
  out_.reserve(out_.size() + 2 + v.size() * 4);
  out_ += '[';
  // Four bytes hold the longest number, "255".
  char buf[4];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ',';
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(v[i]));
    out_.append(buf, r.ptr);
  }
  out_ += ']';
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::raw(std::string_view json_value) {
  before_value();
  // The text goes in unchanged; the caller must pass one complete JSON value or the output is not
  // valid JSON.
  out_ += json_value;
  state_ = State::AfterValue;
  return *this;
}

// ---------------------------------------------------------------------------
// Reader

namespace detail {

// One collected member of a buffered object: the key as it stood in the input
// (quotes and escapes included) and the value's bytes.
struct Member {
  std::string_view key_json;
  // Points into the input, which must outlive every Value built over the collected members.
  std::string_view value;
};

// Only the member matching kind holds the value. U64 holds non-negative integers and I64 negative
// ones down to -2^63. F64 holds anything with a point or an exponent, and integers too large for
// either.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Builds the found-value description for type errors; for example, U64 42 reads as integer `42`.
  Unexpected unexpected() const {
    switch (kind) {
      case Kind::U64: return Unexpected::of_unsigned(u);
      case Kind::I64: return Unexpected::of_signed(i);
      case Kind::F64: return Unexpected::of_float(f);
    }
    return {};
  }
};

using C = Error::Code;
// Buffered cursors start at INT_MAX instead, since their ranges are cut from text a text cursor
// already bounded.
constexpr int kDepthLimit = 128;  // 127 levels open; opening the 128th fails

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
using wsproto::detail::hex_val;

// Bytes that end a plain run inside a string: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> kStringStop = [] {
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
  // XOR turns a quote or backslash byte into zero, and (v - ones) & ~v sets the high bit of a zero
  // byte. x - 0x20 per byte borrows out of any byte below 0x20, while & ~x drops bytes whose high
  // bit was already set. Borrows run only upward, so the lowest flagged byte is a true stop.
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  return (((x - kOnes * 0x20) & ~x) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
}

// The tokenizer over one byte range. A text cursor walks the whole document and
// positions its errors; a buffered cursor re-reads a range that a text cursor
// has already checked, and its errors carry no position.
//
// A text cursor may also be switched "inline" for a while: it then reads the
// members of an internally tagged message straight from the text with the rules
// of buffered reading (integer tags, the buffered forms of plain enums), while
// still checking every byte as collecting would (every skip is a full one, the
// nesting limit holds). Its errors are not final: the caller falls back to
// collecting and reports what that finds.
class Cursor {
 public:
  // A text cursor starts with kDepthLimit levels to spend; a buffered one is in effect unlimited.
  Cursor(std::string_view text, bool buffered)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        buffered_(buffered),
        depth_(buffered ? std::numeric_limits<int>::max() : kDepthLimit) {}

  // Buffered rules apply (also while inline).
  bool buffered() const { return buffered_ || inline_; }
  // Errors still follow buffered_, so an inline text cursor keeps giving positioned errors, though
  // the caller drops them on fallback.
  bool is_inline() const { return inline_; }
  void set_inline(bool on) { inline_ = on; }
  std::size_t index() const { return i_; }
  int depth() const { return depth_; }
  // Restores a saved index and depth. This restarts a message after a failed one-pass read, which
  // also hands back the levels that enter spent during that pass.
  void rewind(std::size_t index, int depth) {
    i_ = index;
    depth_ = depth;
  }
  // Where the last key read by next_key began (its opening quote).
  std::size_t key_start() const { return key_start_; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(s_) + from, to - from};
  }

  // -1 stands for the end of input throughout the tokenizer.
  int peek() const { return i_ < n_ ? s_[i_] : -1; }
  void eat() { ++i_; }
  int skip_ws() {
    while (i_ < n_) {
      const unsigned char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }

  // Errors at the reader's position (after the last byte consumed) and at the
  // byte it is looking at.
  Error err(C code) const { return at(code, i_); }
  Error peek_err(C code) const { return at(code, std::min(n_, i_ + 1)); }
  void fix(Error& e) const {
    // Only a text cursor positions errors, and never one that already has a place. The position is
    // the current index, after whatever the failing reader consumed.
    if (buffered_ || e.has_position()) return;
    auto [line, col] = position_of(i_);
    e.fix_position(line, col);
  }
  std::unexpected<Error> fail(Error e) const {
    fix(e);
    return std::unexpected(std::move(e));
  }

  Result<void> enter() {
    // The count drops even when the limit is hit; the one-pass reader undoes that through rewind.
    if (--depth_ == 0) return std::unexpected(peek_err(C::RecursionLimitExceeded));
    return {};
  }
  void leave() { ++depth_; }

  Result<void> ident(std::string_view rest) {
    // The caller has eaten the first letter. For "nul" at the end of input, ident("ull") fails
    // with EOF while parsing a value.
    for (char expected : rest) {
      if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingValue));
      if (s_[i_++] != static_cast<unsigned char>(expected)) return std::unexpected(err(C::ExpectedSomeIdent));
    }
    return {};
  }

  // After the opening quote. `validate` also refuses unpaired surrogate escapes;
  // with `out` the decoded text is produced (a view of the input when the
  // string has no escapes, else of `scratch_`).
  Result<std::string_view> string(bool validate, bool out) {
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
        // Reads eight bytes per step with memcpy, which needs no alignment. Fewer than eight
        // remaining bytes are checked one at a time through kStringStop.
        for (;; p += 8) {
          if (end - p < 8) {
            while (p < end && !kStringStop[*p]) high |= *p++;
            break;
          }
          std::uint64_t x;
          std::memcpy(&x, p, 8);
          if (const std::uint64_t stops = string_stops(x)) {
            // The bytes before the first stop belong to the run.
            const int before = std::countr_zero(stops) >> 3;
            // Only those plain bytes are merged into high; the bytes from the stop on are scanned
            // again once the stop is handled.
            if (before) high |= x & (~std::uint64_t{0} >> (64 - 8 * before));
            p += before;
            break;
          }
          high |= x;
        }
        i_ = static_cast<std::size_t>(p - s_);
      }
      if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingString));
      const unsigned char c = s_[i_];
      if (c == '"') {
        const std::size_t end = i_;
        ++i_;
        // The UTF-8 check runs only when some byte of 0x80 or above was seen, and covers the raw
        // text. Escape sequences in that text are ASCII, and the output they produce is built as
        // UTF-8.
        if ((high & 0x8080808080808080u) && !utf8_ok(start, end)) {
          return std::unexpected(err(C::InvalidUnicodeCodePoint));
        }
        // Without out nothing is built and an empty view comes back; checking and skipping use
        // this mode.
        if (!out) return std::string_view();
        // A string without escapes is a view straight into the input, valid as long as the input.
        if (!escaped) return slice(start, end);
        // With escapes the result lives in scratch_. It stays valid only until the next string
        // read with out on this cursor, so callers compare or copy it before reading on.
        scratch_.append(reinterpret_cast<const char*>(s_) + seg, end - seg);
        return std::string_view(scratch_);
      }
      if (c == '\\') {
        if (out) scratch_.append(reinterpret_cast<const char*>(s_) + seg, i_ - seg);
        escaped = true;
        ++i_;
        if (auto r = escape(validate, out); !r) return std::unexpected(r.error());
        seg = i_;
        continue;
      }
      // Only a byte below 0x20 reaches here; stepping past it makes the error point just after it.
      ++i_;
      return std::unexpected(err(C::ControlCharacterWhileParsingString));
    }
  }

  // At '-' or a digit: a number with its value (range checked).
  Result<Number> number() {
    const std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingValue));
    const unsigned char first = s_[i_++];
    // mag collects the integer digits while they fit in 64 bits, and big marks an integer part
    // that overflowed, which makes the number a float. nonzero, lead, int_len and digit_count
    // later let an underflow be told apart from an overflow.
    std::uint64_t mag = 0;
    bool big = false;
    bool nonzero = false;
    std::size_t int_len = 1;
    std::size_t lead = std::string_view::npos;  // index among the digits of the first non-zero one
    std::size_t digit_count = 1;
    if (first == '0') {
      // A leading zero may not be followed by digits, so "01" is refused.
      if (i_ < n_ && is_digit(s_[i_])) return std::unexpected(peek_err(C::InvalidNumber));
    } else if (first >= '1' && first <= '9') {
      mag = first - '0';
      nonzero = true;
      lead = 0;
      while (i_ < n_ && is_digit(s_[i_])) {
        const unsigned d = s_[i_] - '0';
        if (!big) {
          // Tests mag * 10 + d > max without overflowing. 18446744073709551615 fits, while
          // 18446744073709551616 sets big at its last digit.
          if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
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
        // lead records where the first non-zero digit sits among all digits, integer digits first;
        // in "0.00123" it is index 3.
        if (s_[i_] != '0' && lead == std::string_view::npos) lead = digit_count;
        if (s_[i_] != '0') nonzero = true;
        ++i_;
        ++frac;
        ++digit_count;
      }
      // A point needs at least one digit after it, so "1." and "1.e5" are refused.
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
      // Exponent digits are consumed even past the int32 range. A huge positive exponent on a
      // non-zero mantissa fails at once; any other huge exponent saturates and only ever leads to
      // zero below.
      bool saturated = false;
      while (i_ < n_ && is_digit(s_[i_])) {
        ++i_;
        if (saturated) continue;
        exp = exp * 10 + (s_[i_ - 1] - '0');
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
      // -2^63 is the one magnitude that cannot be negated within int64, so it maps to min
      // directly. A larger negative magnitude, e.g. -9223372036854775809, falls through to F64.
      if (mag <= (std::uint64_t{1} << 63)) {
        num.kind = Number::Kind::I64;
        num.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(mag);
        return num;
      }
    }
    num.kind = Number::Kind::F64;
    // A float whose digits are all zero, e.g. "-0.0e10", becomes a signed zero without calling
    // from_chars.
    if (!nonzero) {
      num.f = neg ? -0.0 : 0.0;
      return num;
    }
    const char* b = reinterpret_cast<const char*>(s_) + start;
    const char* e = reinterpret_cast<const char*>(s_) + i_;
    // from_chars re-reads the whole token from its start, so the float is correctly rounded.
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

  // At '-' or a digit: the syntax of a number only, with no range.
  Result<void> ignore_number() {
    // Used for values being thrown away: no value is built, so a number like 1e999 passes here.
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

  // Reads past one value. `full` checks it as a value that will be kept (string
  // escapes paired, numbers in range, trailing commas named); otherwise as a
  // value being thrown away. Iterative: nesting costs no stack.
  Result<void> skip(bool full) {
    // Full mode checks bytes that will be read again or must be judged as a kept value: collected
    // members, the rest after a tag, inline reading. In light mode "[1,]" fails with "expected
    // value" instead of a trailing comma, because the element after the comma is simply looked
    // for.
    full = full || inline_;
    // One byte per open container. enter bounds nesting on text cursors, and buffered ranges are
    // cut from bounded text; the check keeps the stack from overflowing.
    unsigned char stack[kDepthLimit + 1];
    std::size_t sp = 0;
    for (;;) {
      // A value starts here.
      int c = skip_ws();
      bool opened = false;
      switch (c) {
        case -1: return std::unexpected(peek_err(C::EofWhileParsingValue));
        // For each literal the first letter is eaten here and ident checks the rest.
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
          // An empty container closes at once and counts as a finished value.
          if (c == ']') {
            eat();
            leave();
            break;
          }
          CORVIND_CHECK(sp < sizeof stack, "nesting deeper than the limit");
          stack[sp++] = '[';
          // opened means the first element or member value comes next, so the loop reads a value
          // before looking for a separator.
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
      // Consumes as many closing brackets as follow the value. The loop ends when a comma leads to
      // the next value or when nothing is left open.
      while (!next) {
        if (sp == 0) return {};
        const unsigned char top = stack[sp - 1];
        c = skip_ws();
        if (top == '[') {
          if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
          if (c == ']') {
            eat();
            --sp;
            leave();
            continue;
          }
          if (c != ',') return std::unexpected(peek_err(C::ExpectedListCommaOrEnd));
          eat();
          // Only full mode names a trailing comma; light mode meets the bracket as a missing value
          // on the next round.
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
            // A comma at the end of input counts as a missing value in full mode and as an
            // unfinished object in light mode.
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

  Result<void> colon() {
    const int c = skip_ws();
    if (c == ':') {
      eat();
      return {};
    }
    return std::unexpected(peek_err(c == -1 ? C::EofWhileParsingObject : C::ExpectedColon));
  }

  // The next key of an object: nullopt at the closing brace (not consumed).
  Result<std::optional<std::string_view>> next_key(bool& first) {
    // first must start true for each object and is cleared by the first key. Readers of the rest
    // after a tag pass false, which demands a comma before every further key. With first true,
    // "{,"a":1}" fails with "key must be a string".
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
    // The raw key is later sliced from here to the index after the string, quotes included.
    key_start_ = i_;
    eat();
    // The key may live in scratch_, so it must be used before the next string read.
    auto k = string(true, true);
    if (!k) return std::unexpected(k.error());
    return std::optional<std::string_view>(*k);
  }

  // Whether another array element follows (positioned at it).
  Result<bool> has_next_element(bool& first) {
    int c = skip_ws();
    if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
    // A closing bracket is left for end_seq, and an element is left in place for its reader.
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

  // Closes an object after its reader stopped: consumes the brace if it is next.
  void end_map_after_error() {
    if (skip_ws() == '}') eat();
  }
  Result<void> end_map() {
    const int c = skip_ws();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return std::unexpected(peek_err(C::TrailingComma));
    if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingObject));
    return std::unexpected(peek_err(C::TrailingCharacters));
  }

  // Closes an array whose reader took `consumed` elements. Extra elements are
  // "trailing characters" in the text and counted as an invalid length when
  // buffered.
  Result<void> end_seq(std::size_t consumed) {
    int c = skip_ws();
    if (c == ']') {
      eat();
      return {};
    }
    // The test is on buffered_, so an inline text cursor takes the text branch. A buffered
    // "[1,2,3]" read as two elements skips the third and fails with "invalid length 3, expected 2
    // elements in sequence".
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
      return std::unexpected(Error::invalid_length(
          total, consumed == 1 ? std::string("1 element in sequence")
                               : std::to_string(consumed) + " elements in sequence"));
    }
    // In text, "[1,2,]" read as two elements names the trailing comma, and "[1,2,3]" gives
    // trailing characters.
    if (c == ',') {
      eat();
      if (skip_ws() == ']') return std::unexpected(peek_err(C::TrailingComma));
      return std::unexpected(peek_err(C::TrailingCharacters));
    }
    if (c == -1) return std::unexpected(peek_err(C::EofWhileParsingList));
    return std::unexpected(peek_err(C::TrailingCharacters));
  }
  void end_seq_after_error() {
    // Best effort after the error is already chosen: it consumes a closing bracket or one comma,
    // so the reported position lands past it.
    const int c = skip_ws();
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      skip_ws();
    }
  }

  // A value of the wrong type where a typed read (string, number, bool, list,
  // record) was asked for: scalars are read to describe them, containers are
  // not entered.
  Error peek_invalid_type(std::string_view expecting) {
    const int c = peek();
    Error e;
    if (c == 'n' || c == 't' || c == 'f') {
      eat();
      auto r = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      // A malformed scalar reports its own syntax error instead. Expecting a string at 42 gives
      // "invalid type: integer `42`, expected a string", positioned after the number.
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

  // The same for a reader that takes any value and refuses it by type
  // (containers are entered and closed first).
  Error any_invalid_type(std::string_view expecting) {
    const int c = peek();
    // Only the opening bracket is consumed, plus whatever end_seq_after_error or
    // end_map_after_error take; for "[]" the error falls after the closing bracket.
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

 private:
  Error at(C code, std::size_t idx) const {
    if (buffered_) return Error::syntax(code, 1, idx);
    auto [line, col] = position_of(idx);
    return Error::syntax(code, line, col);
  }

  std::pair<std::size_t, std::size_t> position_of(std::size_t idx) const {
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

  bool utf8_ok(std::size_t from, std::size_t to) const {
    // The real check starts at the first high byte, since the ASCII prefix needs none.
    for (std::size_t k = from; k < to; ++k) {
      if (s_[k] >= 0x80) {
        return support::is_valid_utf8(slice(k, to));
      }
    }
    return true;
  }

  Result<std::uint32_t> hex4() {
    // With fewer than four bytes left the cursor jumps to the end, so the EOF error points at the
    // end of input.
    if (i_ + 4 > n_) {
      i_ = n_;
      return std::unexpected(err(C::EofWhileParsingString));
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_val(s_[i_++]);
      if (h < 0) return std::unexpected(err(C::InvalidEscape));
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  Result<void> escape(bool validate, bool out) {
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
    // A low surrogate with no high one before it is refused.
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
    if (out) support::append_utf8(scratch_, 0x10000 + (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)));
    return {};
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool buffered_;
  // Set only by the one-pass tagged reader. While it is on, buffered rules govern what is
  // accepted, but errors stay positioned.
  bool inline_ = false;
  // Levels still allowed to open: enter decrements and leave increments.
  int depth_;
  std::size_t key_start_ = 0;
  // Reused by every string read with out, so any view into it dies on the next such read.
  std::string scratch_;
};

// Lets the free functions here build a root or rest Value and read its consumed_ and rest_done_
// flags.
struct Access {
  static Value at(Cursor* c) { return Value(c); }
  static Value rest(Cursor* c, std::string_view tag_key) { return Value(c, tag_key); }
  static bool consumed(const Value& v) { return v.consumed_; }
  static bool rest_done(const Value& v) { return v.rest_done_; }
};

}  // namespace detail

using detail::Cursor;
using detail::Member;
using detail::Number;
using C = Error::Code;

namespace {

// A vector with room for the members of a typical message on the stack.
template <class T>
class SmallVec {
 public:
  // The first 16 items live in inline_. The 17th moves all of them to heap_, and from then on
  // data() points there. A pointer from data() is valid only until the next push_back.
  void push_back(const T& v) {
    if (heap_.empty() && n_ < std::size(inline_)) {
      inline_[n_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(v);
    ++n_;
  }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  std::size_t size() const { return n_; }

 private:
  T inline_[16];
  std::vector<T> heap_;
  std::size_t n_ = 0;
};

std::string expected_in_seq(std::size_t n) {
  // 1 gives "1 element in sequence"; 3 gives "3 elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// Decodes a collected key (quotes included) into `out`, or returns a view of it.
std::string_view member_key(const Member& m, std::string& out) {
  // Strips the quotes. A key without a backslash needs no decoding, and the view points into the
  // input.
  std::string_view raw = m.key_json.substr(1, m.key_json.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw;
  // An escaped key is decoded by a buffered cursor over the raw key and copied into out, because
  // that cursor's scratch dies on return. The key was checked when collected.
  Cursor k(m.key_json, true);
  k.eat();
  auto s = k.string(true, true);
  CORVIND_CHECK(s.has_value(), "collected key was checked");
  out.assign(*s);
  return out;
}

// Looks at the first byte only. In checked text an 'n' can only start null, and the callers on
// text cursors confirm the rest with ident.
bool is_null_at(Cursor& c) { return c.skip_ws() == 'n'; }

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == s) return k;
  }
  return std::nullopt;
}

// Describes the value at a buffered cursor (already valid), consuming it.
Unexpected found_at(Cursor& c) {
  const int ch = c.skip_ws();
  // Containers are described but not entered, so the cursor stays at their bracket.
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

std::string variant_index_text(std::size_t n) {
  return "variant index 0 <= i < " + std::to_string(n);
}

// A variant name read as an identifier: a string; when buffered, also its index.
Result<std::size_t> variant_identifier(Cursor& c, std::span<const std::string_view> names) {
  constexpr std::string_view kExpect = "variant identifier";
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '"') {
    c.eat();
    auto s = c.string(true, true);
    if (!s) return std::unexpected(s.error());
    if (auto k = find_name(names, *s)) return *k;
    return c.fail(Error::unknown_variant(*s, names));
  }
  // buffered() includes inline reading. With four names, 2 selects variant 2, while 4 fails with
  // "invalid value: integer `4`, expected variant index 0 <= i < 4". A text cursor accepts names
  // only.
  if (c.buffered()) {
    Unexpected u = found_at(c);
    if (u.kind == Unexpected::Kind::Unsigned) {
      if (u.unsigned_value < names.size()) return static_cast<std::size_t>(u.unsigned_value);
      return std::unexpected(invalid_value(u, variant_index_text(names.size())));
    }
    return std::unexpected(invalid_type(u, kExpect));
  }
  return std::unexpected(c.peek_invalid_type(kExpect));
}

// The tag value of an enum read as an enum in the text: "name" or {"name":null}.
Result<std::size_t> enum_tag_text(Cursor& c, std::span<const std::string_view> names) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '"') return variant_identifier(c, names);
  if (ch != '{') return std::unexpected(c.peek_err(C::ExpectedSomeValue));
  if (auto r = c.enter(); !r) return std::unexpected(r.error());
  c.eat();
  auto v = variant_identifier(c, names);
  if (!v) return v;
  if (auto r = c.colon(); !r) return std::unexpected(r.error());
  const int n = c.skip_ws();
  if (n == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (n == 'n') {
    c.eat();
    if (auto r = c.ident("ull"); !r) return std::unexpected(r.error());
  } else {
    // Any content other than null is a type error against unit, e.g. {"accepted":1}.
    return std::unexpected(c.peek_invalid_type("unit"));
  }
  c.leave();
  const int close = c.skip_ws();
  if (close == '}') {
    c.eat();
    return v;
  }
  // Any byte other than the brace after the value fails as "expected value", or as an unfinished
  // object at the end.
  return std::unexpected(c.err(close == -1 ? C::EofWhileParsingObject : C::ExpectedSomeValue));
}

// A plain unit enum read from a buffered value: "name", or {"name": null|{}}.
Result<std::size_t> unit_enum_buffered(Cursor& c, std::span<const std::string_view> names) {
  const int ch = c.skip_ws();
  if (ch == '"') return variant_identifier(c, names);
  if (ch != '{') return std::unexpected(invalid_type(found_at(c), "string or map"));
  // The results of string, colon and skip are not checked, since the range was validated when
  // collected. {"a":null} and {"a":{}} select "a"; {"a":1} fails with invalid type against unit,
  // and {"a":null,"b":null} fails as not a single-key map.
  c.eat();
  if (c.skip_ws() == '}') return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
  const std::size_t key_start = c.index();
  c.eat();
  (void)c.string(true, false);
  const std::string_view key_json = c.slice(key_start, c.index());
  (void)c.colon();
  c.skip_ws();
  const std::size_t value_start = c.index();
  (void)c.skip(false);
  const std::string_view value = c.slice(value_start, c.index());
  if (c.skip_ws() == ',') return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
  std::string scratch;
  const std::string_view key = member_key(Member{key_json, value}, scratch);
  auto k = find_name(names, key);
  if (!k) return std::unexpected(Error::unknown_variant(key, names));
  Cursor v(value, true);
  const int vc = v.skip_ws();
  if (vc == 'n') return *k;
  if (vc == '{') {
    v.eat();
    if (v.skip_ws() == '}') return *k;
    return std::unexpected(invalid_type(Unexpected::map(), "unit"));
  }
  return std::unexpected(invalid_type(found_at(v), "unit"));
}

// The same read inline from the text, which is checked as it goes; the error
// texts here do not matter (an inline reading that fails is read again from
// collected members), only that exactly the buffered forms are accepted.
Result<std::size_t> unit_enum_inline(Cursor& c, std::span<const std::string_view> names) {
  const auto refused = [] { return std::unexpected(invalid_value(Unexpected::map(), "map with a single key")); };
  const int ch = c.skip_ws();
  if (ch == '"') return variant_identifier(c, names);
  // Not found_at: the text here is not checked yet and may even have ended.
  if (ch != '{') return std::unexpected(c.peek_invalid_type("string or map"));
  if (auto r = c.enter(); !r) return std::unexpected(r.error());
  c.eat();
  // An empty object or a non-string key is refused, as the buffered reader refuses it.
  if (c.skip_ws() != '"') return refused();
  c.eat();
  auto key = c.string(true, true);
  if (!key) return std::unexpected(key.error());
  auto k = find_name(names, *key);
  if (!k) return std::unexpected(Error::unknown_variant(*key, names));
  if (auto r = c.colon(); !r) return std::unexpected(r.error());
  const int v = c.skip_ws();
  if (v == 'n') {
    c.eat();
    if (auto r = c.ident("ull"); !r) return std::unexpected(r.error());
  } else if (v == '{') {
    if (auto r = c.enter(); !r) return std::unexpected(r.error());
    c.eat();
    if (c.skip_ws() != '}') return std::unexpected(invalid_type(Unexpected::map(), "unit"));
    c.eat();
    c.leave();
  } else {
    // The found value is not described: these texts are dropped when the message is read again.
    return std::unexpected(invalid_type(Unexpected::null(), "unit"));
  }
  if (c.skip_ws() != '}') return refused();
  c.eat();
  c.leave();
  return *k;
}

// The members after the tag of a message read in one pass: each checked in
// full and dropped, up to the closing brace (left for the caller).
Result<void> skip_rest(Cursor& c, std::string_view tag_key) {
  // first is false because the tag key was already read, so each remaining key needs a comma
  // before it.
  bool first = false;
  for (;;) {
    auto key = c.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // The tag key appearing again in the same message is a duplicate.
    if (**key == tag_key) return std::unexpected(Error::duplicate_field(tag_key));
    if (auto r = c.colon(); !r) return r;
    // Checked in full, because collecting would have checked these members in full and the
    // one-pass read must refuse exactly the same inputs.
    if (auto r = c.skip(true); !r) return r;
  }
}

// The content of a unit variant where one is given: null, else refused by type.
Result<void> unit_content(Cursor& c, std::string_view expecting) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == 'n') {
    c.eat();
    return c.ident("ull");
  }
  // A buffered or inline cursor describes the value through found_at; a text cursor describes it
  // through any_invalid_type, with a position.
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), expecting));
  return std::unexpected(c.any_invalid_type(expecting));
}

}  // namespace

// --- Value -----------------------------------------------------------------

Value::Value(detail::Cursor* cursor, const detail::Member* members, std::size_t n)
    : cursor_(cursor), members_(members), count_(n), kind_(Kind::Members) {}
// Elements form: a view over collected element slices, from the array form of a tagged message.
Value::Value(detail::Cursor* cursor, const std::string_view* elements, std::size_t n)
    : cursor_(cursor), elements_(elements), count_(n), kind_(Kind::Elements) {}
// Rest form: the members after the tag, read straight from the cursor. tag_key names the key whose
// second appearance is a duplicate.
Value::Value(detail::Cursor* cursor, std::string_view tag_key)
    : cursor_(cursor), tag_key_(tag_key), kind_(Kind::Rest) {}

// The collected forms always count as buffered.
bool Value::buffered() const { return kind_ != Kind::Cursor || cursor_->buffered(); }

namespace {

// The collected rest of a message offered to a scalar reader.
Error list_invalid_type(bool members, std::string_view expecting) {
  // A scalar reader offered collected members or the rest of a message fails with "map"; offered
  // collected elements, it fails with "sequence".
  return invalid_type(members ? Unexpected::map() : Unexpected::seq(), expecting);
}

template <class T>
Result<void> read_integer(Cursor& c, std::string_view expecting, T& out) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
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
      // The upper test goes through uint64 so that an unsigned T mixes no signed comparison. For
      // u8, -1 fails the lower bound, while "-0" reads as I64 0 and passes.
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

// A static_cast of a finite double outside float's range is undefined behaviour, so such values
// are rounded by hand. Below the halfway point they become FLT_MAX, and from it on infinity; NaN
// and infinities convert directly.
float to_f32(double d) {
  if (!std::isfinite(d)) return static_cast<float>(d);
  constexpr double kMax = static_cast<double>(FLT_MAX);
  // Halfway between FLT_MAX and the next power of two rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(d) >= kOverflow) return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (std::fabs(d) > kMax) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

// The returned view may live in the cursor's scratch buffer and must be copied before the cursor
// reads on.
Result<std::string_view> read_str(Cursor& c, std::string_view expecting) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '"') return std::unexpected(c.peek_invalid_type(expecting));
  c.eat();
  return c.string(true, true);
}

}  // namespace

Result<void> Value::read_string(std::string& out) {
  // consumed_ is set even when the read fails; the value was attempted, so no caller skips it
  // again.
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "a string"));
  auto s = read_str(*cursor_, "a string");
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

// Behaves as read_string; only the expectation text differs.
Result<void> Value::read_path(std::string& out) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "path string"));
  auto s = read_str(*cursor_, "path string");
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

Result<void> Value::read_bool(bool& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a boolean";
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, kExpect));
  Cursor& c = *cursor_;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == 't' || ch == 'f') {
    c.eat();
    if (auto r = c.ident(ch == 't' ? "rue" : "alse"); !r) return r;
    out = ch == 't';
    return {};
  }
  return std::unexpected(c.peek_invalid_type(kExpect));
}

Result<void> Value::read_u8(std::uint8_t& out) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "u8"));
  return read_integer(*cursor_, "u8", out);
}
Result<void> Value::read_u32(std::uint32_t& out) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "u32"));
  return read_integer(*cursor_, "u32", out);
}
Result<void> Value::read_u64(std::uint64_t& out) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "u64"));
  return read_integer(*cursor_, "u64", out);
}
Result<void> Value::read_i64(std::int64_t& out) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, "i64"));
  return read_integer(*cursor_, "i64", out);
}

Result<void> Value::read_f32(float& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "f32";
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, kExpect));
  Cursor& c = *cursor_;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '-' && !detail::is_digit(ch)) return std::unexpected(c.peek_invalid_type(kExpect));
  auto n = c.number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integers are converted with a plain cast, which may round large values.
    case Number::Kind::U64: out = static_cast<float>(n->u); break;
    case Number::Kind::I64: out = static_cast<float>(n->i); break;
    case Number::Kind::F64: out = to_f32(n->f); break;
  }
  return {};
}

Result<void> Value::read_uuid(Uuid& out) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a formatted UUID string";
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, kExpect));
  auto s = read_str(*cursor_, kExpect);
  if (!s) return std::unexpected(s.error());
  auto u = Uuid::parse(*s);
  // Text that reads as a string but does not parse as a UUID gets a custom error placed after the
  // string.
  if (!u) return cursor_->fail(Error::custom("UUID parsing failed: " + u.error().message()));
  out = *u;
  return {};
}

// Collected elements each get their own buffered cursor, and collected members or a rest are
// refused as a map. In text, an element its reader left unread is skipped.
Result<void> Value::read_list(FunctionRef<Result<void>(Value&)> element) {
  consumed_ = true;
  constexpr std::string_view kExpect = "a sequence";
  if (kind_ == Kind::Members || kind_ == Kind::Rest) return std::unexpected(list_invalid_type(true, kExpect));
  if (kind_ == Kind::Elements) {
    for (std::size_t k = 0; k < count_; ++k) {
      Cursor ec(elements_[k], true);
      Value ev(&ec);
      if (auto r = element(ev); !r) return r;
    }
    return {};
  }
  Cursor& c = *cursor_;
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
    Value ev(&c);
    result = element(ev);
    if (!result) break;
    if (!ev.consumed_) {
      result = c.skip(false);
      if (!result) break;
    }
  }
  // A successful loop stops at ']', so end_seq(0) only consumes that bracket. On error the
  // container is closed as far as possible, so the position lands past it.
  if (result) {
    result = c.end_seq(0);
  } else {
    c.end_seq_after_error();
  }
  c.leave();
  if (!result) return c.fail(std::move(result.error()));
  return {};
}

// Every element must be an integer from 0 to 255. out is cleared first and keeps the bytes read
// before any failure.
Result<void> Value::read_bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  return read_list([&](Value& e) -> Result<void> {
    std::uint8_t b = 0;
    if (auto r = e.read_u8(b); !r) return r;
    out.push_back(b);
    return {};
  });
}

// Needs exactly out.size() elements. For a 32-byte span, 31 elements fail with "invalid length 31,
// expected an array of length 32". 33 fail in text as trailing characters, and as collected
// elements with "invalid length 33, expected 32 elements in sequence".
Result<void> Value::read_byte_array(std::span<std::uint8_t> out) {
  consumed_ = true;
  const auto expect = [&] { return "an array of length " + std::to_string(out.size()); };
  if (kind_ == Kind::Members || kind_ == Kind::Rest) return std::unexpected(list_invalid_type(true, expect()));
  if (kind_ == Kind::Elements) {
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (k >= count_) return std::unexpected(Error::invalid_length(k, expect()));
      Cursor ec(elements_[k], true);
      if (auto r = read_integer(ec, "u8", out[k]); !r) return r;
    }
    if (count_ > out.size()) return std::unexpected(Error::invalid_length(count_, expected_in_seq(out.size())));
    return {};
  }
  Cursor& c = *cursor_;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch != '[') return std::unexpected(c.peek_invalid_type(expect()));
  if (auto r = c.enter(); !r) return r;
  c.eat();
  bool first = true;
  Result<void> result;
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
  if (result) {
    result = c.end_seq(out.size());
  } else {
    c.end_seq_after_error();
  }
  c.leave();
  if (!result) return c.fail(std::move(result.error()));
  return {};
}

// Reads a record from an object, collected members, the members after a tag, or, when the spec
// allows, an array in field order. seen holds one bit per field, which limits records to 64 fields
// and turns a field's second appearance into a duplicate error. Unknown keys are ignored. An
// optional field given as null counts as absent and field is not called.
Result<void> Value::read_record(const RecordSpec& spec,
                                FunctionRef<Result<void>(std::size_t field, Value&)> field) {
  consumed_ = true;
  const auto& fields = spec.fields;
  CORVIND_CHECK(fields.size() <= 64, "records have at most 64 fields");
  std::uint64_t seen = 0;
  // Reports the first required field, in table order, that was never seen.
  auto missing = [&]() -> Result<void> {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!fields[k].optional && !(seen & (std::uint64_t{1} << k))) {
        return std::unexpected(Error::missing_field(fields[k].name));
      }
    }
    return {};
  };
  auto find_field = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name == key) return k;
    }
    return std::nullopt;
  };
  // Calls the field reader on a buffered value, with null meaning absent for
  // optional fields.
  auto buffered_field = [&](std::size_t k, std::string_view bytes) -> Result<void> {
    Cursor fc(bytes, true);
    if (fields[k].optional && is_null_at(fc)) return {};
    Value fv(&fc);
    return field(k, fv);
  };

  if (kind_ == Kind::Members) {
    std::string scratch;
    for (std::size_t m = 0; m < count_; ++m) {
      const std::string_view key = member_key(members_[m], scratch);
      auto k = find_field(key);
      // Unknown collected members are ignored.
      if (!k) continue;
      const std::uint64_t bit = std::uint64_t{1} << *k;
      if (seen & bit) return std::unexpected(Error::duplicate_field(fields[*k].name));
      seen |= bit;
      if (auto r = buffered_field(*k, members_[m].value); !r) return r;
    }
    // Duplicates are found in member order, and missing fields afterwards in table order.
    return missing();
  }
  if (kind_ == Kind::Rest) {
    // As the members branch above, on the members still in the text.
    Cursor& c = *cursor_;
    // first is false because the tag key came before these members.
    bool first = false;
    for (;;) {
      auto key = c.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == tag_key_) return std::unexpected(Error::duplicate_field(tag_key_));
      auto k = find_field(**key);
      if (auto r = c.colon(); !r) return r;
      if (!k) {
        // Unknown members are checked in full here, as collecting would have checked them.
        if (auto r = c.skip(true); !r) return r;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << *k;
      if (seen & bit) return std::unexpected(Error::duplicate_field(fields[*k].name));
      seen |= bit;
      if (fields[*k].optional && is_null_at(c)) {
        c.eat();
        if (auto r = c.ident("ull"); !r) return r;
        continue;
      }
      Value fv(&c);
      if (auto r = field(*k, fv); !r) return r;
      if (!fv.consumed_) {
        if (auto r = c.skip(true); !r) return r;
      }
    }
    auto r = missing();
    // Tells the one-pass reader that every member up to the closing brace was read and all
    // required fields were present.
    rest_done_ = r.has_value();
    return r;
  }
  if (kind_ == Kind::Elements) {
    // A spec without an array form refuses collected elements by type.
    if (!spec.array_form) return std::unexpected(invalid_type(Unexpected::seq(), spec.expecting));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k >= count_) {
        // Missing trailing fields are allowed only when optional: with fields a and optional b,
        // the elements [1] read a alone.
        if (fields[k].optional) continue;
        return std::unexpected(Error::invalid_length(k, spec.expecting_array));
      }
      if (auto r = buffered_field(k, elements_[k]); !r) return r;
    }
    if (count_ > fields.size()) {
      return std::unexpected(Error::invalid_length(count_, expected_in_seq(fields.size())));
    }
    return {};
  }

  Cursor& c = *cursor_;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '{') {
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
      if (!*key) {
        result = missing();
        break;
      }
      auto k = find_field(**key);
      if (!k) {
        result = c.colon();
        // In text, unknown keys are skipped in light mode only.
        if (result) result = c.skip(false);
        if (!result) break;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << *k;
      if (seen & bit) {
        result = std::unexpected(Error::duplicate_field(fields[*k].name));
        break;
      }
      seen |= bit;
      result = c.colon();
      if (!result) break;
      if (fields[*k].optional && is_null_at(c)) {
        c.eat();
        result = c.ident("ull");
        if (!result) break;
        continue;
      }
      Value fv(&c);
      result = field(*k, fv);
      if (!result) break;
      if (!fv.consumed_) {
        result = c.skip(false);
        if (!result) break;
      }
    }
    // On success end_map takes the closing brace. On error the brace is eaten if it is next, and
    // fail then stamps the position.
    if (result) {
      result = c.end_map();
    } else {
      c.end_map_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    return {};
  }
  // Array form in text, fields by position: ["x"] for two required fields fails with invalid
  // length 1 against expecting_array.
  if (ch == '[' && spec.array_form) {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    bool first = true;
    Result<void> result;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      auto has = c.has_next_element(first);
      if (!has) {
        result = std::unexpected(has.error());
        break;
      }
      if (!*has) {
        if (fields[k].optional) continue;
        result = std::unexpected(Error::invalid_length(k, spec.expecting_array));
        break;
      }
      if (fields[k].optional && is_null_at(c)) {
        c.eat();
        result = c.ident("ull");
        if (!result) break;
        continue;
      }
      Value fv(&c);
      result = field(k, fv);
      if (!result) break;
      if (!fv.consumed_) {
        result = c.skip(false);
        if (!result) break;
      }
    }
    if (result) {
      result = c.end_seq(fields.size());
    } else {
      c.end_seq_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    return {};
  }
  // Neither an object nor an allowed array. A buffered cursor describes the value; a text cursor
  // reports it with a position, first stepping into a container when the spec has no array form.
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), spec.expecting));
  if (!spec.array_form) return std::unexpected(c.any_invalid_type(spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

// A text cursor accepts "name" or {"name":null}, while collected values also allow an index and
// {"name":{}}. Inline reading accepts just the collected forms, so both passes agree.
Result<std::size_t> Value::read_unit_enum(std::span<const std::string_view> names) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) {
    return std::unexpected(list_invalid_type(kind_ == Kind::Members, "string or map"));
  }
  if (cursor_->is_inline()) return unit_enum_inline(*cursor_, names);
  if (cursor_->buffered()) return unit_enum_buffered(*cursor_, names);
  return enum_tag_text(*cursor_, names);
}

namespace {

// An internally tagged message whose tag comes first, read in one pass: the
// variant's members straight from the text (the cursor inline). False when
// anything fails, with the cursor anywhere inside the message.
bool tagged_in_one_pass(Cursor& c, const InternalEnumSpec& spec,
                        FunctionRef<Result<void>(std::size_t, Value&)> variant) {
  // The tag must be the first key. Any failure sends the message to the collecting read, which
  // rewinds the index and the depth spent here.
  if (!c.enter()) return false;
  c.eat();
  bool first = true;
  auto key = c.next_key(first);
  if (!key || !*key || **key != spec.tag_key || !c.colon()) return false;
  auto tag = variant_identifier(c, spec.variants);
  if (!tag) return false;
  // From here on the cursor applies buffered rules, so the variant reads its fields as it would
  // from collected members.
  c.set_inline(true);
  Value rest = detail::Access::rest(&c, spec.tag_key);
  if (!variant(*tag, rest)) return false;
  // If the reader left the rest unread, its remaining members are checked and skipped. If it did
  // read the rest, it must have reached the closing brace with every required field present, or
  // the pass is dropped.
  if (!detail::Access::consumed(rest)) {
    if (!skip_rest(c, spec.tag_key)) return false;
  } else if (!detail::Access::rest_done(rest)) {
    return false;
  }
  if (!c.end_map()) return false;
  c.leave();
  return true;
}

}  // namespace

Result<void> Value::read_internally_tagged(const InternalEnumSpec& spec,
                                           FunctionRef<Result<void>(std::size_t, Value&)> variant) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, spec.expecting));
  Cursor& c = *cursor_;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  // Buffered cursors go straight to collecting.
  if (ch == '{' && !c.buffered()) {
    // Usually the tag comes first and the message needs no collecting. When
    // the one pass fails, the collecting read below finds the error: which one
    // is reported, and with which position, is then exactly as always.
    const std::size_t start = c.index();
    const int depth = c.depth();
    const bool done = tagged_in_one_pass(c, spec, variant);
    c.set_inline(false);
    if (done) return {};
    // Also returns the depth spent by enter calls inside the failed pass.
    c.rewind(start, depth);
  }
  if (ch == '{') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    SmallVec<Member> members;
    std::optional<std::size_t> tag;
    bool first = true;
    Result<void> result;
    for (;;) {
      auto key = c.next_key(first);
      if (!key) {
        result = std::unexpected(key.error());
        break;
      }
      if (!*key) break;
      // The tag may sit at any position; a second tag is a duplicate.
      if (**key == spec.tag_key) {
        if (tag) {
          result = std::unexpected(Error::duplicate_field(spec.tag_key));
          break;
        }
        result = c.colon();
        if (!result) break;
        auto t = variant_identifier(c, spec.variants);
        if (!t) {
          result = std::unexpected(t.error());
          break;
        }
        tag = *t;
        continue;
      }
      // The raw key, quotes included, from key_start to the end of the key string.
      const std::string_view key_json = c.slice(c.key_start(), c.index());
      result = c.colon();
      if (!result) break;
      c.skip_ws();
      const std::size_t vs = c.index();
      // Values are checked in full when collected, so the buffered re-read need not check them
      // again.
      result = c.skip(true);
      if (!result) break;
      members.push_back(Member{key_json, c.slice(vs, c.index())});
    }
    // An object with no tag, such as {"nonce":[1]}, fails with "missing field `t`" for the
    // handshake spec.
    if (result && !tag) result = std::unexpected(Error::missing_field(spec.tag_key));
    if (result) {
      result = c.end_map();
    } else {
      c.end_map_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    // members point into the input and live in this frame until variant returns.
    Value rest(&c, members.data(), members.size());
    return variant(*tag, rest);
  }
  // In the array form the first element is the tag and the rest become collected elements:
  // ["proof",[1],[2]] gives tag 1 and the elements "[1]" and "[2]".
  if (ch == '[') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    SmallVec<std::string_view> elements;
    std::optional<std::size_t> tag;
    bool first = true;
    Result<void> result;
    auto has = c.has_next_element(first);
    if (!has) {
      result = std::unexpected(has.error());
    } else if (!*has) {
      // "[]" has no tag and fails as a missing tag field.
      result = std::unexpected(Error::missing_field(spec.tag_key));
    } else {
      auto t = variant_identifier(c, spec.variants);
      if (!t) {
        result = std::unexpected(t.error());
      } else {
        tag = *t;
        for (;;) {
          auto more = c.has_next_element(first);
          if (!more) {
            result = std::unexpected(more.error());
            break;
          }
          if (!*more) break;
          const std::size_t vs = c.index();
          result = c.skip(true);
          if (!result) break;
          elements.push_back(c.slice(vs, c.index()));
        }
      }
    }
    if (result) {
      result = c.end_seq(0);
    } else {
      c.end_seq_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    Value rest(&c, elements.data(), elements.size());
    return variant(*tag, rest);
  }
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

// Reads an adjacently tagged enum: an object with a tag key and a content key in either order with
// other keys ignored, or a two-element array [tag, content]. variant receives the content Value,
// or null for a unit variant.
Result<void> Value::read_adjacently_tagged(const AdjacentEnumSpec& spec,
                                           FunctionRef<Result<void>(std::size_t, Value*)> variant) {
  consumed_ = true;
  if (kind_ != Kind::Cursor) return std::unexpected(list_invalid_type(kind_ == Kind::Members, spec.expecting));
  // Variant names as a span for the identifier reader, without allocating for
  // the usual few variants.
  std::array<std::string_view, 16> small_names;
  std::vector<std::string_view> many_names;
  std::span<const std::string_view> names;
  // More than 16 variants copy their names to the heap instead.
  if (spec.variants.size() <= small_names.size()) {
    for (std::size_t k = 0; k < spec.variants.size(); ++k) small_names[k] = spec.variants[k].name;
    names = std::span<const std::string_view>(small_names.data(), spec.variants.size());
  } else {
    for (const auto& v : spec.variants) many_names.push_back(v.name);
    names = many_names;
  }
  auto unit_expect = [&](std::size_t k) {
    // Builds "unit variant T::V" from the type name and the variant's display name.
    return "unit variant " + std::string(spec.type_name) + "::" + std::string(spec.variants[k].display_name);
  };
  Cursor& c = *cursor_;
  // Reads the content of variant `k` where the cursor stands.
  auto content_at = [&](Cursor& cc, std::size_t k) -> Result<void> {
    if (spec.variants[k].unit) {
      if (auto r = unit_content(cc, unit_expect(k)); !r) return r;
      return variant(k, nullptr);
    }
    Value cv(&cc);
    if (auto r = variant(k, &cv); !r) return r;
    if (!cv.consumed_) return cc.skip(false);
    return {};
  };
  auto tag_at = [&]() -> Result<std::size_t> {
    // A text cursor also accepts the tag as {"name":null}.
    if (c.buffered()) return variant_identifier(c, names);
    return enum_tag_text(c, names);
  };

  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '{') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    bool first = true;
    enum class Key { None, Tag, Content };
    // Next key that is the tag or the content, skipping the others.
    auto relevant = [&]() -> Result<Key> {
      for (;;) {
        auto key = c.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return Key::None;
        if (**key == spec.tag_key) return Key::Tag;
        if (**key == spec.content_key) return Key::Content;
        if (auto r = c.colon(); !r) return std::unexpected(r.error());
        if (auto r = c.skip(false); !r) return std::unexpected(r.error());
      }
    };
    // Once tag and content are read, any further tag or content key is a duplicate; otherwise ret
    // is returned.
    auto after_both = [&](Result<void> ret) -> Result<void> {
      auto k3 = relevant();
      if (!k3) return std::unexpected(k3.error());
      if (*k3 == Key::Tag) return std::unexpected(Error::duplicate_field(spec.tag_key));
      if (*k3 == Key::Content) return std::unexpected(Error::duplicate_field(spec.content_key));
      return ret;
    };
    auto body = [&]() -> Result<void> {
      auto k1 = relevant();
      if (!k1) return std::unexpected(k1.error());
      if (*k1 == Key::None) return std::unexpected(Error::missing_field(spec.tag_key));
      if (*k1 == Key::Tag) {
        if (auto r = c.colon(); !r) return r;
        auto tag = tag_at();
        if (!tag) return std::unexpected(tag.error());
        auto k2 = relevant();
        if (!k2) return std::unexpected(k2.error());
        if (*k2 == Key::Tag) return std::unexpected(Error::duplicate_field(spec.tag_key));
        // Without a content key only a unit variant can be read; any other variant fails with a
        // missing content field.
        if (*k2 == Key::None) {
          if (spec.variants[*tag].unit) return variant(*tag, nullptr);
          return std::unexpected(Error::missing_field(spec.content_key));
        }
        if (auto r = c.colon(); !r) return r;
        if (auto r = content_at(c, *tag); !r) return r;
        return after_both({});
      }
      // The content came first: keep its bytes until the tag is known.
      if (auto r = c.colon(); !r) return r;
      c.skip_ws();
      const std::size_t vs = c.index();
      if (auto r = c.skip(true); !r) return r;
      const std::string_view content = c.slice(vs, c.index());
      auto k2 = relevant();
      if (!k2) return std::unexpected(k2.error());
      if (*k2 == Key::Content) return std::unexpected(Error::duplicate_field(spec.content_key));
      if (*k2 == Key::None) return std::unexpected(Error::missing_field(spec.tag_key));
      if (auto r = c.colon(); !r) return r;
      auto tag = tag_at();
      if (!tag) return std::unexpected(tag.error());
      Cursor cc(content, true);
      // The content's result is held while the remaining keys are checked, so a duplicate key is
      // reported ahead of a content error.
      Result<void> ret = content_at(cc, *tag);
      return after_both(std::move(ret));
    };
    Result<void> result = body();
    if (result) {
      result = c.end_map();
    } else {
      c.end_map_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    return {};
  }
  // e.g. ["rejected",{"reason":"x"}]. "[]" fails with invalid length 0 and ["rejected"] with
  // invalid length 1, while a third element fails in end_seq(2).
  if (ch == '[') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    bool first = true;
    auto body = [&]() -> Result<void> {
      auto has = c.has_next_element(first);
      if (!has) return std::unexpected(has.error());
      if (!*has) return std::unexpected(Error::invalid_length(0, spec.expecting));
      auto tag = variant_identifier(c, names);
      if (!tag) return std::unexpected(tag.error());
      has = c.has_next_element(first);
      if (!has) return std::unexpected(has.error());
      if (!*has) return std::unexpected(Error::invalid_length(1, spec.expecting));
      return content_at(c, *tag);
    };
    Result<void> result = body();
    if (result) {
      result = c.end_seq(2);
    } else {
      c.end_seq_after_error();
    }
    c.leave();
    if (!result) return c.fail(std::move(result.error()));
    return {};
  }
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

// Used once a unit variant has been chosen. The rest after a tag is checked and skipped up to the
// brace, and collected elements must be empty. Collected members are ignored, and a text value is
// skipped.
Result<void> Value::ignore_unit_content() {
  consumed_ = true;
  if (kind_ == Kind::Rest) {
    auto r = skip_rest(*cursor_, tag_key_);
    rest_done_ = r.has_value();
    return r;
  }
  if (kind_ == Kind::Elements && count_ > 0) {
    return std::unexpected(Error::invalid_length(count_, expected_in_seq(0)));
  }
  if (kind_ == Kind::Cursor) return cursor_->skip(false);
  return {};
}

// Collected forms have nothing left to consume, so they return at once.
Result<void> Value::skip() {
  consumed_ = true;
  if (kind_ == Kind::Rest) {
    auto r = skip_rest(*cursor_, tag_key_);
    rest_done_ = r.has_value();
    return r;
  }
  if (kind_ == Kind::Cursor) return cursor_->skip(false);
  return {};
}

// Runs read_root on the root value, then skips the root if it was left unread. Anything but
// whitespace after it fails as trailing characters.
Result<void> decode(std::string_view input, FunctionRef<Result<void>(Value&)> read_root) {
  Cursor c(input, false);
  Value root = detail::Access::at(&c);
  if (auto r = read_root(root); !r) return r;
  if (!detail::Access::consumed(root)) {
    if (auto r = c.skip(false); !r) return r;
  }
  if (c.skip_ws() != -1) return std::unexpected(c.peek_err(C::TrailingCharacters));
  return {};
}

// Checks a whole document in full mode, as a kept value would be checked, without building
// anything.
Result<void> validate(std::string_view input) {
  Cursor c(input, false);
  if (auto r = c.skip(true); !r) return r;
  if (c.skip_ws() != -1) return std::unexpected(c.peek_err(C::TrailingCharacters));
  return {};
}

}  // namespace json
}  // namespace wsproto
