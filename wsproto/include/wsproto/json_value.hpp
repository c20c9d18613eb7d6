// JsonValue: a generic JSON document held in memory, for data whose shape is not
// fixed by a wire type (the audit log's detail). Objects keep their members in a
// std::map, so they are written with keys in byte order whatever order the
// builder used, and a key occurs once. Numbers keep their kind: signed and
// unsigned integers are written as integers, f32 and f64 values in their
// shortest form with a decimal point (NaN and infinities as null).
//
// A plain value type; copies are deep. Not synchronised: one owner at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wsproto {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, float, double,
                               std::string, JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT(google-explicit-constructor)
  JsonValue(bool b) : v_(b) {}                 // NOLINT(google-explicit-constructor)
  JsonValue(std::int64_t i) : v_(i) {}         // NOLINT(google-explicit-constructor)
  JsonValue(int i) : v_(std::int64_t{i}) {}    // NOLINT(google-explicit-constructor)
  JsonValue(std::uint64_t u) : v_(u) {}        // NOLINT(google-explicit-constructor)
  JsonValue(std::uint32_t u) : v_(std::uint64_t{u}) {}  // NOLINT(google-explicit-constructor)
  JsonValue(float f) : v_(f) {}                // NOLINT(google-explicit-constructor)
  JsonValue(double d) : v_(d) {}               // NOLINT(google-explicit-constructor)
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  JsonValue(JsonArray a) : v_(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(JsonObject o) : v_(std::move(o)) {}  // NOLINT(google-explicit-constructor)

  // {{"a", 1}, {"b", "x"}}: an object from key and value pairs; a later
  // duplicate key replaces the earlier value.
  static JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
  static JsonValue array(std::initializer_list<JsonValue> elements);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v_); }

  // Accessors for a value of the matching kind (checked: a wrong kind aborts).
  const std::string& as_string() const;
  JsonArray& as_array();
  const JsonArray& as_array() const;
  JsonObject& as_object();
  const JsonObject& as_object() const;

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

  bool operator==(const JsonValue&) const = default;

 private:
  Storage v_;
};

// Appends the compact JSON text of `value` (no white space; object keys in byte
// order). Recursive: callers bound the depth of what they write (the audit log
// masks everything from depth 128 down).
void append_json(std::string& out, const JsonValue& value);
std::string to_json(const JsonValue& value);

// The f64 form: shortest digits that read back to the same double, with ".0" on
// whole values; NaN and infinities as null.
void append_f64(std::string& out, double v);

}  // namespace wsproto
