// Temporary: interface stand-ins until the reader lands.
#include "wsproto/json.hpp"

namespace wsproto {
namespace {
JsonError todo() { return JsonError::custom("json reader not implemented yet"); }
}  // namespace

JsonError JsonError::syntax(Code code, std::size_t line, std::size_t column) {
  JsonError e;
  e.code_ = code;
  e.line_ = line;
  e.column_ = column;
  return e;
}
JsonError JsonError::custom(std::string message) {
  JsonError e;
  e.message_ = std::move(message);
  return e;
}
JsonError JsonError::missing_field(std::string_view n) { return custom("missing field `" + std::string(n) + "`"); }
JsonError JsonError::duplicate_field(std::string_view n) { return custom("duplicate field `" + std::string(n) + "`"); }
JsonError JsonError::unknown_variant(std::string_view g, std::span<const std::string_view>) { return custom("unknown variant `" + std::string(g) + "`"); }
JsonError JsonError::invalid_length(std::size_t n, std::string_view e) { return custom("invalid length " + std::to_string(n) + ", expected " + std::string(e)); }
std::string JsonError::message() const { return message_; }
void JsonError::fix_position(std::size_t line, std::size_t column) {
  if (line_ == 0) { line_ = line; column_ = column; }
}

namespace json {
bool Value::buffered() const { return false; }
Result<void> Value::read_string(std::string&) { return std::unexpected(todo()); }
Result<void> Value::read_path(std::string&) { return std::unexpected(todo()); }
Result<void> Value::read_bool(bool&) { return std::unexpected(todo()); }
Result<void> Value::read_u8(std::uint8_t&) { return std::unexpected(todo()); }
Result<void> Value::read_u32(std::uint32_t&) { return std::unexpected(todo()); }
Result<void> Value::read_u64(std::uint64_t&) { return std::unexpected(todo()); }
Result<void> Value::read_i64(std::int64_t&) { return std::unexpected(todo()); }
Result<void> Value::read_f32(float&) { return std::unexpected(todo()); }
Result<void> Value::read_uuid(Uuid&) { return std::unexpected(todo()); }
Result<void> Value::read_bytes(std::vector<std::uint8_t>&) { return std::unexpected(todo()); }
Result<void> Value::read_byte_array(std::span<std::uint8_t>) { return std::unexpected(todo()); }
Result<void> Value::read_list(FunctionRef<Result<void>(Value&)>) { return std::unexpected(todo()); }
Result<void> Value::read_record(const RecordSpec&, FunctionRef<Result<void>(std::size_t, Value&)>) { return std::unexpected(todo()); }
Result<std::size_t> Value::read_unit_enum(std::span<const std::string_view>) { return std::unexpected(todo()); }
Result<void> Value::read_internally_tagged(const InternalEnumSpec&, FunctionRef<Result<void>(std::size_t, Value&)>) { return std::unexpected(todo()); }
Result<void> Value::read_adjacently_tagged(const AdjacentEnumSpec&, FunctionRef<Result<void>(std::size_t, Value*)>) { return std::unexpected(todo()); }
Result<void> Value::ignore_unit_content() { return std::unexpected(todo()); }
Result<void> Value::skip() { return std::unexpected(todo()); }
Result<void> decode(std::string_view, FunctionRef<Result<void>(Value&)>) { return std::unexpected(todo()); }
Result<void> validate(std::string_view) { return std::unexpected(todo()); }

Writer& Writer::begin_object() { before_value(); out_ += '{'; state_ = State::AfterOpen; return *this; }
Writer& Writer::end_object() { out_ += '}'; state_ = State::AfterValue; return *this; }
Writer& Writer::begin_array() { before_value(); out_ += '['; state_ = State::AfterOpen; return *this; }
Writer& Writer::end_array() { out_ += ']'; state_ = State::AfterValue; return *this; }
Writer& Writer::key(std::string_view k) { if (state_ == State::AfterValue) out_ += ','; append_string(out_, k); out_ += ':'; state_ = State::AfterKey; return *this; }
void Writer::before_value() { if (state_ == State::AfterValue) out_ += ','; }
Writer& Writer::string(std::string_view t) { before_value(); append_string(out_, t); state_ = State::AfterValue; return *this; }
Writer& Writer::u64(std::uint64_t v) { before_value(); out_ += std::to_string(v); state_ = State::AfterValue; return *this; }
Writer& Writer::i64(std::int64_t v) { before_value(); out_ += std::to_string(v); state_ = State::AfterValue; return *this; }
Writer& Writer::f32(float v) { before_value(); append_f32(out_, v); state_ = State::AfterValue; return *this; }
Writer& Writer::boolean(bool v) { before_value(); out_ += v ? "true" : "false"; state_ = State::AfterValue; return *this; }
Writer& Writer::null() { before_value(); out_ += "null"; state_ = State::AfterValue; return *this; }
Writer& Writer::uuid(const Uuid& v) { before_value(); out_ += '"'; v.append_to(out_); out_ += '"'; state_ = State::AfterValue; return *this; }
Writer& Writer::bytes(std::span<const std::uint8_t> v) { begin_array(); for (auto b : v) u64(b); return end_array(); }
Writer& Writer::raw(std::string_view j) { before_value(); out_ += j; state_ = State::AfterValue; return *this; }
void append_string(std::string& out, std::string_view t) { out += '"'; out += t; out += '"'; }
void append_f32(std::string& out, float v) { out += std::to_string(v); }
std::string format_f32(float v) { std::string s; append_f32(s, v); return s; }
std::string format_found_float(double v) { return std::to_string(v); }
}  // namespace json
}  // namespace wsproto
