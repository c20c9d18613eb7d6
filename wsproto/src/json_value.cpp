/*
 * Builds JsonValue trees and writes them as JSON text. object and array assemble values from
 * initializer lists, and the as_ accessors check the held kind before std::get. to_json and
 * append_json walk the tree recursively through one json::Writer, one visit per node.
 */
#include "wsproto/json_value.hpp"

#include <charconv>
#include <cmath>

#include "support/check.hpp"
#include "wsproto/json.hpp"

namespace wsproto {

JsonValue JsonValue::object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject o;
  // Because of insert_or_assign, a repeated key keeps the last value given.
  for (const auto& [k, v] : members) o.insert_or_assign(std::string(k), v);
  return JsonValue(std::move(o));
}

JsonValue JsonValue::array(std::initializer_list<JsonValue> elements) {
  return JsonValue(JsonArray(elements));
}

const std::string& JsonValue::as_string() const {
  // Each accessor checks the held kind through CORVIND_CHECK before std::get, so callers must test
  // the kind first.
  CORVIND_CHECK(is_string(), "a JSON string");
  return std::get<std::string>(v_);
}
JsonArray& JsonValue::as_array() {
  CORVIND_CHECK(is_array(), "a JSON array");
  return std::get<JsonArray>(v_);
}
const JsonArray& JsonValue::as_array() const {
  CORVIND_CHECK(is_array(), "a JSON array");
  return std::get<JsonArray>(v_);
}
JsonObject& JsonValue::as_object() {
  CORVIND_CHECK(is_object(), "a JSON object");
  return std::get<JsonObject>(v_);
}
const JsonObject& JsonValue::as_object() const {
  CORVIND_CHECK(is_object(), "a JSON object");
  return std::get<JsonObject>(v_);
}

// JSON has no NaN or infinity, so those become null. to_chars writes the shortest text that reads
// back as the same double. ".0" is appended when that text has neither a point nor an exponent, so
// 3.0 is written as "3.0" and stays a floating value, while 1e+21 already carries its exponent.
void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  CORVIND_CHECK(ec == std::errc{}, "a double fits 32 characters");
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

namespace {

void write_value(json::Writer& w, const JsonValue& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.i64(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.u64(x);
        } else if constexpr (std::is_same_v<T, float>) {
          w.f32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // Doubles are emitted as raw text built by append_f64 rather than through a writer
          // number method, while floats use w.f32.
          std::string text;
          append_f64(text, x);
          w.raw(text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          w.begin_array();
          for (const auto& e : x) write_value(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, v] : x) {
            w.key(k);
            write_value(w, v);
          }
          w.end_object();
        }
      },
      value.storage());
}

}  // namespace

void append_json(std::string& out, const JsonValue& value) {
  json::Writer w(out);
  write_value(w, value);
}

std::string to_json(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace wsproto
