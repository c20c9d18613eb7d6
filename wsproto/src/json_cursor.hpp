// The tokenizer of the JSON reader: one cursor over one byte range. Internal to
// the reader's files; one cursor belongs to one running decode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wsproto/json.hpp"

namespace wsproto::json::detail {

// One collected member of a buffered object: the key as it stood in the input
// (quotes and escapes included) and the value's bytes.
struct Member {
  std::string_view key_json;
  std::string_view value;
};

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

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
constexpr int kDepthLimit = 128;  // 127 levels open; opening the 128th fails

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The tokenizer over one byte range. A text cursor walks the whole document and
// positions its errors; a buffered cursor re-reads a range that a text cursor
// has already checked, and its errors carry no position.
class Cursor {
 public:
  Cursor(std::string_view text, bool buffered)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        buffered_(buffered),
        depth_(buffered ? std::numeric_limits<int>::max() : kDepthLimit) {}

  // Buffered rules apply: bare errors, integer tags, extra elements counted.
  bool buffered() const { return buffered_; }
  std::size_t index() const { return i_; }
  // Where the last key read by next_key began (its opening quote).
  std::size_t key_start() const { return key_start_; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(s_) + from, to - from};
  }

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
    if (buffered_ || e.has_position()) return;
    auto [line, col] = position_of(i_);
    e.fix_position(line, col);
  }
  std::unexpected<Error> fail(Error e) const {
    fix(e);
    return std::unexpected(std::move(e));
  }

  Result<void> enter() {
    if (--depth_ == 0) return std::unexpected(peek_err(C::RecursionLimitExceeded));
    return {};
  }
  void leave() { ++depth_; }

  Result<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= n_) return std::unexpected(err(C::EofWhileParsingValue));
      if (s_[i_++] != static_cast<unsigned char>(expected)) return std::unexpected(err(C::ExpectedSomeIdent));
    }
    return {};
  }

  // After the opening quote. `validate` also refuses unpaired surrogate escapes;
  // with `out` the decoded text is produced (a view of the input when the
  // string has no escapes, else of `scratch_`).
  Result<std::string_view> string(bool validate, bool out);
  // At '-' or a digit: a number with its value (range checked).
  Result<Number> number();
  // At '-' or a digit: the syntax of a number only, with no range.
  Result<void> ignore_number();
  // Reads past one value. `full` checks it as a value that will be kept (string
  // escapes paired, numbers in range, trailing commas named); otherwise as a
  // value being thrown away. Iterative: nesting costs no stack.
  Result<void> skip(bool full);
  Result<void> colon();
  // The next key of an object: nullopt at the closing brace (not consumed).
  Result<std::optional<std::string_view>> next_key(bool& first);
  // Whether another array element follows (positioned at it).
  Result<bool> has_next_element(bool& first);
  // Closes an object after its reader stopped: consumes the brace if it is next.
  void end_map_after_error();
  Result<void> end_map();
  // Closes an array whose reader took `consumed` elements. Extra elements are
  // "trailing characters" in the text and counted as an invalid length when
  // buffered.
  Result<void> end_seq(std::size_t consumed);
  void end_seq_after_error();
  // Closes the object or array a reader entered, after its members were read
  // with `result`: the closing bracket is checked (or, after an error, passed
  // over), the nesting level left, and an error given the position.
  Result<void> close_map(Result<void> result);
  Result<void> close_seq(Result<void> result, std::size_t consumed);
  // A value of the wrong type where a typed read (string, number, bool, list,
  // record) was asked for: scalars are read to describe them, containers are
  // not entered.
  Error peek_invalid_type(std::string_view expecting);
  // The same for a reader that takes any value and refuses it by type
  // (containers are entered and closed first).
  Error any_invalid_type(std::string_view expecting);

 private:
  Error at(C code, std::size_t idx) const;
  std::pair<std::size_t, std::size_t> position_of(std::size_t idx) const;
  bool utf8_ok(std::size_t from, std::size_t to) const;
  Result<std::uint32_t> hex4();
  Result<void> escape(bool validate, bool out);

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool buffered_;
  int depth_;
  std::size_t key_start_ = 0;
  std::string scratch_;
};

}  // namespace wsproto::json::detail
