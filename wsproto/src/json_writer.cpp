// The JSON writer: escaped strings, and the compact and pretty layouts.
#include <charconv>
#include <string>

#include "support/hex.hpp"
#include "wsproto/json.hpp"

namespace wsproto::json {

// Runs of bytes that need no escape are copied in bulk: run marks where the pending run starts,
// and each escaped byte flushes that run first. Bytes of 0x80 and above pass through unchanged, so
// text must already be UTF-8.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
      out += support::hex_digit(c >> 4);
      out += support::hex_digit(c & 15);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void Writer::new_line() {
  out_ += '\n';
  out_.append(2 * depth_, ' ');
}

// A comma follows only a finished value, and pretty layout breaks the line after an opening
// bracket or a value but not after a key, so a value stays on its key's line.
void Writer::before_value() {
  if (state_ == State::AfterValue) out_ += ',';
  if (layout_ == Layout::Pretty && (state_ == State::AfterOpen || state_ == State::AfterValue)) new_line();
}

// Depth drops before the line break so the bracket lines up with its opener; an empty container is
// still AfterOpen, so pretty output keeps it as {} or [].
void Writer::close(char bracket) {
  if (depth_ > 0) --depth_;
  if (layout_ == Layout::Pretty && state_ != State::AfterOpen) new_line();
  out_ += bracket;
  state_ = State::AfterValue;
}

// Depth rises after the bracket so the container's children indent one level deeper than it.
void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  state_ = State::AfterOpen;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}
Writer& Writer::key(std::string_view name) {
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
  // 24 bytes hold the longest result: 20 digits for the uint64 maximum, or a sign and 19 digits
  // for the int64 minimum.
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
  detail::append_f32(out_, v);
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
  out_ += '"';
  v.append_to(out_);
  out_ += '"';
  state_ = State::AfterValue;
  return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> v) {
  if (layout_ == Layout::Pretty) {
    begin_array();
    for (const std::uint8_t b : v) u64(b);
    return end_array();
  }
  before_value();
  // Up to four characters per byte, three digits and a comma, plus the brackets.
  out_.reserve(out_.size() + 2 + v.size() * 4);
  out_ += '[';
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
// The text goes in unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json_value) {
  before_value();
  out_ += json_value;
  state_ = State::AfterValue;
  return *this;
}

}  // namespace wsproto::json
