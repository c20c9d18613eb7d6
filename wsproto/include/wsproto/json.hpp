// The one JSON writer and reader of every wire message (frame headers, control
// messages, handshakes, enrollment bodies).
//
// Writer: compact text (no blanks) for the wire, or a two-space pretty layout
// for people and files; keys in the order the caller writes them, strings
// escaped exactly as the wire expects, f32 in shortest round-trip form.
//
// Reader: a pull reader over a byte span. There is no document tree: a message
// decoder walks the text once and pulls typed values out of it through `Value`.
// Records, lists and the three enumeration layouts are read by the functions
// below, which implement the shared rules (key order free, unknown keys skipped,
// the array form of records, duplicate/missing keys, tags) and produce the exact
// error texts. Where a value must be collected before it can be read (the body of
// an internally tagged message, whose tag may come last; the content of an
// adjacently tagged enum that precedes its tag), the reader keeps byte ranges of
// the input, already checked for syntax, and reads them again in "buffered" mode.
//
// Errors: `JsonError`. Faults found while walking the text carry the position
// suffix " at line L column C"; faults found while mapping buffered members of an
// internally tagged message do not. The rules that decide which is which live in
// the reader, so message code just returns the errors it gets.
//
// Nesting: at most 127 arrays/objects open at once (the 128th fails with
// "recursion limit exceeded"), skipped values included. Skipping and collecting
// are iterative, so hostile input cannot exhaust the stack.
//
// Objects: a `Value` is a short-lived handle into a running decode; it lives on
// the stack of the callbacks below and must not be kept. Each callback is called
// at most once per value, and must return every error its readers return.
// Nothing here has state between calls; any thread.
//
// Files: json_error.cpp (error texts), json_float.cpp (number forms),
// json_writer.cpp, json_cursor.* (the tokenizer), json_reader.cpp (scalars,
// lists, documents), json_record.cpp (records), json_enum.cpp (the three
// enumeration layouts); what they share is in json_read.hpp.
//
// Example (a record {"stream":7,"kind":"data"} or [7,"data"]):
//
//   constexpr json::FieldSpec kFields[] = {{"stream"}, {"kind"}};
//   constexpr json::RecordSpec kHeader{"struct FrameHeader", kFields};
//   constexpr std::string_view kKinds[] = {"open", "data", "event", "close", "ping"};
//
//   json::Result<Header> decode_header(std::string_view bytes) {
//     Header h;
//     auto r = json::decode(bytes, [&](json::Value& v) {
//       return v.read_record(kHeader, [&](std::size_t field, json::Value& x)
//                                         -> json::Result<void> {
//         if (field == 0) return x.read_u32(h.stream);
//         auto k = x.read_unit_enum(kKinds);
//         if (!k) return std::unexpected(k.error());
//         h.kind = static_cast<Kind>(*k);
//         return {};
//       });
//     });
//     if (!r) return std::unexpected(r.error());
//     return h;
//   }
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().key("stream").u64(7).key("kind").string("data").end_object();
//
// A generic document held in memory (keys sorted by bytes) is json_value.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wsproto/json_detail.hpp"
#include "wsproto/json_uuid.hpp"

namespace wsproto {

// A decode (or, rarely, encode) error of the JSON layer.
class JsonError {
 public:
  // Syntax faults of the text, each with its fixed message; `Custom` is every
  // structural or type fault, whose message is built by the factories below.
  enum class Code : std::uint8_t {
    EofWhileParsingList,         // "EOF while parsing a list"
    EofWhileParsingObject,       // "EOF while parsing an object"
    EofWhileParsingString,       // "EOF while parsing a string"
    EofWhileParsingValue,        // "EOF while parsing a value"
    ExpectedColon,               // "expected `:`"
    ExpectedListCommaOrEnd,      // "expected `,` or `]`"
    ExpectedObjectCommaOrEnd,    // "expected `,` or `}`"
    ExpectedSomeIdent,           // "expected ident"
    ExpectedSomeValue,           // "expected value"
    InvalidEscape,               // "invalid escape"
    InvalidNumber,               // "invalid number"
    NumberOutOfRange,            // "number out of range"
    InvalidUnicodeCodePoint,     // "invalid unicode code point"
    ControlCharacterWhileParsingString,  // "control character (\u0000-\u001F) found while parsing a string"
    KeyMustBeAString,            // "key must be a string"
    LoneLeadingSurrogateInHexEscape,     // "lone leading surrogate in hex escape"
    UnexpectedEndOfHexEscape,    // "unexpected end of hex escape"
    TrailingComma,               // "trailing comma"
    TrailingCharacters,          // "trailing characters"
    RecursionLimitExceeded,      // "recursion limit exceeded"
    Custom,
  };

  static JsonError syntax(Code code, std::size_t line, std::size_t column);
  static JsonError custom(std::string message);
  // "missing field `{}`"
  static JsonError missing_field(std::string_view name);
  // "duplicate field `{}`"
  static JsonError duplicate_field(std::string_view name);
  // "unknown variant `{}`, expected {}" with the names in backticks: one name alone,
  // two joined by " or ", three or more as "one of " and ", ".
  static JsonError unknown_variant(std::string_view given, std::span<const std::string_view> names);
  // "invalid length {}, expected {}"
  static JsonError invalid_length(std::size_t length, std::string_view expecting);

  Code code() const { return code_; }
  // The message without any position: what callers compare against the texts.
  const std::string& bare_message() const { return message_; }
  // The full text: the bare message, plus " at line L column C" when positioned.
  std::string message() const;
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // Gives an unpositioned error a position; a positioned one keeps its own.
  void fix_position(std::size_t line, std::size_t column);

  bool operator==(const JsonError&) const = default;

 private:
  Code code_ = Code::Custom;
  std::string message_;
  std::size_t line_ = 0;  // 0: no position
  std::size_t column_ = 0;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

namespace json {

using Error = JsonError;
template <class T>
using Result = JsonResult<T>;

// What a reader found where it expected something else, worded for the
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}" texts.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string str;

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b) { return {.kind = Kind::Bool, .boolean = b}; }
  static Unexpected of_unsigned(std::uint64_t v) { return {.kind = Kind::Unsigned, .unsigned_value = v}; }
  static Unexpected of_signed(std::int64_t v) { return {.kind = Kind::Signed, .signed_value = v}; }
  static Unexpected of_float(double v) { return {.kind = Kind::Float, .float_value = v}; }
  static Unexpected of_str(std::string s) { return {.kind = Kind::Str, .str = std::move(s)}; }
  static Unexpected seq() { return {.kind = Kind::Seq}; }
  static Unexpected map() { return {.kind = Kind::Map}; }

  // "null", "boolean `true`", "integer `5`", "floating point `1.0`",
  // "string \"x\"", "sequence", "map".
  std::string text() const;
};

// "invalid type: {}, expected {}"
Error invalid_type(const Unexpected& found, std::string_view expecting);
// "invalid value: {}, expected {}"
Error invalid_value(const Unexpected& found, std::string_view expecting);

// One key of a record, in declaration order. An optional field may be missing or
// null (both: absent, the callback is not called); in the array form it may be
// left off at the end.
struct FieldSpec {
  std::string_view name;
  // Absent is allowed (the field reader is not called). So is null, unless
  // `null_is_value`: then a present null goes to the field reader like any
  // value (a string with a default, which refuses null).
  bool optional = false;
  bool null_is_value = false;
};

// A record (struct, or struct variant). `expecting` names it in invalid-type
// errors ("struct MountSpec"), and with its number of fields in the
// invalid-length error of the array form ("struct MountSpec with 3 elements").
// With `array_form` false the record is read from an object only (the struct
// variants of an adjacently tagged enum): an array fails as an invalid type
// "sequence".
struct RecordSpec {
  std::string_view expecting;
  std::span<const FieldSpec> fields;
  bool array_form = true;
};

// An internally tagged enum: one object with `tag_key` beside the variant's keys,
// or an array whose first element is the tag. `expecting` e.g.
// "internally tagged enum ControlMessage".
struct InternalEnumSpec {
  std::string_view tag_key;
  std::string_view expecting;
  std::span<const std::string_view> variants;  // tag values, declaration order
};

// A variant of an adjacently tagged enum. A unit variant takes no content (absent
// or null); any other's content is handed to the callback and is required.
struct AdjacentVariant {
  std::string_view name;          // tag value on the wire: "online"
  std::string_view display_name;  // declared name for errors: "Online"
  bool unit = true;
};

// An adjacently tagged enum: {tag_key: name, content_key: content} in either
// order, or [name, content]. `type_name` e.g. "DaemonStatus", `expecting` e.g.
// "adjacently tagged enum DaemonStatus".
struct AdjacentEnumSpec {
  std::string_view tag_key;
  std::string_view content_key;
  std::string_view type_name;
  std::string_view expecting;
  std::span<const AdjacentVariant> variants;
};

// The next value of a running decode, to be read exactly once by one of the
// read_* functions (a callback that reads nothing leaves it to be skipped).
class Value {
 public:
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Scalars. Expecting texts: "a string", "path string", "a boolean", "u8",
  // "u32", "u64", "i64", "f32". f32 takes any number (out of f32 range: an
  // infinity), integers must be integers within range.
  Result<void> read_string(std::string& out);
  Result<void> read_path(std::string& out);
  Result<void> read_bool(bool& out);
  Result<void> read_u8(std::uint8_t& out);
  Result<void> read_u32(std::uint32_t& out);
  Result<void> read_u64(std::uint64_t& out);
  Result<void> read_i64(std::int64_t& out);
  Result<void> read_f32(float& out);
  // A UUID string in one of its four forms ("a formatted UUID string";
  // "UUID parsing failed: {reason}").
  Result<void> read_uuid(Uuid& out);

  // A list of bytes of any length ("a sequence", each element a u8).
  Result<void> read_bytes(std::vector<std::uint8_t>& out);
  // Exactly out.size() bytes ("an array of length N"); fewer fail with invalid
  // length, more with "trailing characters" (or invalid length when buffered).
  Result<void> read_byte_array(std::span<std::uint8_t> out);
  // Any list ("a sequence"); `element` is called once per element.
  Result<void> read_list(detail::FunctionRef<Result<void>(Value&)> element);
  // An object read as a map with string keys ("a map"); `entry` is called once
  // per member, in order, repeated keys included.
  Result<void> read_map(detail::FunctionRef<Result<void>(std::string key, Value&)> entry);

  // A record from an object or (if allowed) its array form; `field` is called
  // with the field's index for each present, non-null field.
  Result<void> read_record(const RecordSpec& spec,
                           detail::FunctionRef<Result<void>(std::size_t field, Value&)> field);

  // A plain enum of unit variants: a bare string, or an object whose single key
  // names the variant with null as its value (when buffered, an empty object as
  // well). Returns the variant's index.
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> names);

  // An internally tagged enum. `variant` gets the variant's index and the rest of
  // the message (everything but the tag) as a buffered value: read it with
  // read_record (struct variants, or a record whose keys stand inline) or
  // ignore_unit_content (unit variants).
  Result<void> read_internally_tagged(const InternalEnumSpec& spec,
                                      detail::FunctionRef<Result<void>(std::size_t variant, Value& rest)> variant);

  // An adjacently tagged enum. `variant` is called for every variant: `content`
  // is nullptr for a unit variant (whose content, if given, was already checked
  // to be null), else the content to read.
  Result<void> read_adjacently_tagged(const AdjacentEnumSpec& spec,
                                      detail::FunctionRef<Result<void>(std::size_t variant, Value* content)> variant);

  // For the rest of an internally tagged unit variant: keys beside the tag are
  // ignored; in the array form nothing may follow the tag.
  Result<void> ignore_unit_content();

  // Reads and drops any well-formed value.
  Result<void> skip();

 private:
  friend struct detail::Access;
  explicit Value(const detail::ValueSource& source) : source_(source) {}

  detail::ValueSource source_;
  bool consumed_ = false;
};

// Reads one whole document: whitespace may stand before and after the value the
// callback reads; anything else after it fails with "trailing characters".
Result<void> decode(std::string_view input, detail::FunctionRef<Result<void>(Value&)> read_root);

// Checks that `input` is one well-formed document (every string, number and
// nesting rule), reading nothing out of it.
Result<void> validate(std::string_view input);

// How a `Writer` lays out its text. Compact: no blanks at all (the wire form).
// Pretty: the common two-space form for people and files, one member or
// element per line, "\": \"" after keys, empty containers as {} and [], no
// newline after the last closing bracket (the caller adds one if wanted).
enum class Layout : std::uint8_t { Compact, Pretty };

// Writer appending to a caller's string. Commas, colons and (when pretty) line
// breaks and indentation are placed by the writer; the caller writes keys and
// values in order.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);  // escaped; bytes other than the escaped ones as given
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f32(float v);  // shortest round-trip form; NaN and infinities as null
  Writer& boolean(bool v);
  Writer& null();
  Writer& uuid(const Uuid& v);                      // "xxxxxxxx-xxxx-..." lower case
  Writer& bytes(std::span<const std::uint8_t> v);  // [1,2,3]
  // Appends an already formatted JSON value, as given (also when pretty).
  Writer& raw(std::string_view json_value);

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();
  enum class State : std::uint8_t { Start, AfterOpen, AfterKey, AfterValue };
  std::string& out_;
  Layout layout_;
  State state_ = State::Start;
  std::size_t depth_ = 0;  // containers open (used by the pretty layout)
};

// "\"...\"" with the wire's escapes: \" \\ \b \t \n \f \r, \u00xx for the other
// bytes below 0x20, everything else (solidus, DEL, non-ASCII) as it is.
void append_string(std::string& out, std::string_view text);

}  // namespace json
}  // namespace wsproto
