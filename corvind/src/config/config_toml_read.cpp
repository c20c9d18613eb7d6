// Reading the configuration's TOML: the pre-scan refuses what the library
// mishandles, the library parses, its errors are re-rendered in our positioned
// frame, and the root table is decoded key by key in document order so that the
// first bad value is the one reported.
#include <toml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cctype>
#include <sstream>

#include "config_document.hpp"
#include "config_scan.hpp"
#include "config_toml_error.hpp"
#include "corvind/config/config.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

using TomlValue = toml::basic_value<toml::discard_comments, std::unordered_map, std::vector>;
using config_toml::Document;
using config_toml::Failure;

// Renders a float for error messages. NaN and the infinities get fixed spellings. Any other value
// gets fixed-notation digits, with ".0" appended when no point appears, so 3.0 shows as "3.0" and
// not "3".
std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Names a value's kind for the mode message; every kind not listed here, date and time kinds among
// them, falls to "datetime".
std::string_view type_name(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::string: return "string";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "float";
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::array: return "array";
    case toml::value_t::table: return "table";
    default: return "datetime";
  }
}

// Decodes the parsed root table into a Config, reporting failures as byte offsets into the
// document. It holds references to the document and the scan result, which must outlive it.
class Decoder {
 public:
  Decoder(const Document& doc, const config_scan::Result& scan) : doc_(doc), scan_(scan) {}

  // Keys are decoded in source order, and the first failing one ends the decode. A bad value is
  // therefore reported even when a required field is also missing, because the required check runs
  // only after every present key has passed.
  std::expected<Config, Failure> decode(const TomlValue& root) {
    struct Entry {
      std::size_t offset;
      const std::string* key;
      const TomlValue* value;
    };
    std::vector<Entry> entries;
    entries.reserve(root.as_table().size());
    // Keys and values are held by pointer into the root table, which stays alive for the whole
    // decode.
    for (const auto& [key, value] : root.as_table()) entries.push_back({offset(value), &key, &value});
    // The reader keeps no key order; source positions give it back.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });

    // Fields whose keys are absent keep the values a default-constructed Config gives them.
    Config c;
    for (const auto& [at, key, value] : entries) {
      if (auto r = decode_key(c, *key, *value); !r) return std::unexpected(r.error());
    }
    // Only the first absent name, in this list's order, is reported. It is placed at offset 0 with
    // length 1, since there is no value to point at.
    static constexpr std::array<std::string_view, 8> kRequired = {
        "mode", "relay_url", "data_dir", "identity_path", "audit_log_path",
        "max_workspaces", "per_ws_cpus", "per_ws_mem_bytes"};
    for (auto name : kRequired) {
      if (!root.as_table().contains(std::string(name)))
        return std::unexpected(Failure{0, 1, "missing field `" + std::string(name) + "`"});
    }
    return c;
  }

 private:
  using Result = std::expected<void, Failure>;

  // Where the value starts in the document. Its region holds that directly;
  // location() would count the lines from the top of the file on every call.
  std::size_t offset(const TomlValue& v) const {
    // A value parsed from source carries a region whose first() minus begin() is its byte offset.
    // Otherwise its line and column are mapped through the document.
    if (const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v)))
      return static_cast<std::size_t>(r->first() - r->begin());
    const auto loc = v.location();
    return doc_.offset_of(loc.line(), loc.column());
  }

  // The failure spans the value as written, from its offset for the length of its region.
  std::unexpected<Failure> fail(const TomlValue& v, std::string message) const {
    return std::unexpected(Failure{offset(v), v.location().region(), std::move(message)});
  }

  // Describes the offending value for messages: integer 5 gives "integer `5`", a string gives its
  // quoted form, and arrays and tables give only their kind. A date or time is copied from the
  // document text at its offset, for its region's length.
  std::string found(const TomlValue& v) const {
    switch (v.type()) {
      case toml::value_t::string: return "string " + support::quoted(v.as_string().str);
      case toml::value_t::integer: return "integer `" + std::to_string(v.as_integer()) + "`";
      case toml::value_t::floating: return "floating point `" + format_float(v.as_floating()) + "`";
      case toml::value_t::boolean: return std::string("boolean `") + (v.as_boolean() ? "true" : "false") + "`";
      case toml::value_t::array: return "sequence";
      case toml::value_t::table: return "map";
      default: {
        const auto loc = v.location();
        const std::size_t at = offset(v);
        return "datetime `" + std::string(doc_.text().substr(at, loc.region())) + "`";
      }
    }
  }

  std::expected<std::string, Failure> string_value(const TomlValue& v, std::string_view expected) const {
    // With expected "a string", the value 5 gives "invalid type: integer `5`, expected a string".
    if (!v.is_string()) return fail(v, "invalid type: " + found(v) + ", expected " + std::string(expected));
    return v.as_string().str;
  }

  // Accepts integers from 0 to max. TOML integers are signed 64-bit, so u64 fields pass INT64_MAX.
  // For a u32 field, -1 fails with "invalid value: integer `-1`, expected u32".
  std::expected<std::uint64_t, Failure> uint_value(const TomlValue& v, std::string_view type,
                                                   std::uint64_t max) const {
    if (!v.is_integer()) return fail(v, "invalid type: " + found(v) + ", expected " + std::string(type));
    const std::int64_t n = v.as_integer();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return fail(v, "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type));
    return static_cast<std::uint64_t>(n);
  }

  std::expected<bool, Failure> bool_value(const TomlValue& v) const {
    if (!v.is_boolean()) return fail(v, "invalid type: " + found(v) + ", expected a boolean");
    return v.as_boolean();
  }

  // Variant names match exactly, so "Kernel" is unknown.
  std::expected<support::IsolationMode, std::string> mode_name(std::string_view name) const {
    if (name == "userspace") return support::IsolationMode::Userspace;
    if (name == "kernel") return support::IsolationMode::Kernel;
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected `userspace` or `kernel`");
  }

  // Mode is either a variant name as a string, or a table with exactly one key naming the variant
  // whose value is an empty table or an empty array, as in mode = { kernel = {} }. The form mode =
  // { kernel = 1 } fails with "expected table, found integer".
  std::expected<support::IsolationMode, Failure> mode_value(const TomlValue& v) const {
    if (v.is_string()) {
      auto m = mode_name(v.as_string().str);
      if (!m) return fail(v, m.error());
      return *m;
    }
    if (!v.is_table()) return fail(v, "wanted string or table");
    const auto& table = v.as_table();
    if (table.empty()) return fail(v, "wanted exactly 1 element, found 0 elements");
    if (table.size() > 1) return fail(v, "wanted exactly 1 element, more than 1 element");
    const auto& [key, inner] = *table.begin();
    auto m = mode_name(key);
    if (!m) {
      // Point at the entry's key, which the scan found in front of its value.
      const std::size_t at = offset(inner);
      // The scan pairs keys with their values by byte offset, so a matching value_offset gives the
      // place where the key text begins; the key's byte length is the span.
      for (const auto& kv : scan_.pairs)
        if (kv.value_offset == at)
          return std::unexpected(Failure{kv.key_offset, key.size(), m.error()});
      // When no scanned pair matches, the failure points at the inner value instead.
      return fail(inner, m.error());
    }
    if (inner.is_table()) {
      if (!inner.as_table().empty()) return fail(inner, "expected empty table");
    } else if (inner.is_array()) {
      if (!inner.as_array().empty()) return fail(inner, "expected empty array");
    } else {
      return fail(inner, "expected table, found " + std::string(type_name(inner)));
    }
    return *m;
  }

  // Accepts a UUID string, or an array of 16 integers each from 0 to 255.
  std::expected<wsproto::DaemonId, Failure> daemon_id_value(const TomlValue& v) const {
    if (v.is_string()) {
      auto id = wsproto::DaemonId::parse(v.as_string().str);
      if (!id) return fail(v, "UUID parsing failed: " + id.error().message());
      return *id;
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      std::array<std::uint8_t, 16> bytes{};
      // Elements are checked before the length, and only the first 16 are examined. So [300]
      // reports the bad byte, while 15 good bytes report "invalid length 15, expected 16 bytes".
      for (std::size_t i = 0; i < items.size() && i < bytes.size(); ++i) {
        auto b = uint_value(items[i], "u8", 255);
        if (!b) return std::unexpected(b.error());
        bytes[i] = static_cast<std::uint8_t>(*b);
      }
      if (items.size() != bytes.size())
        return fail(v, "invalid length " + std::to_string(items.size()) + ", expected 16 bytes");
      return wsproto::DaemonId(wsproto::Uuid{bytes});
    }
    return fail(v, "invalid type: " + found(v) + ", expected a formatted UUID string");
  }

  // Forwards a failure unchanged, or converts the decoded value to the field's type. The bound
  // that uint_value was given decides which integers reach the cast.
  template <typename T, typename E>
  static Result assign(T& field, std::expected<E, Failure> r) {
    if (!r) return std::unexpected(r.error());
    field = static_cast<T>(*r);
    return {};
  }

  Result decode_key(Config& c, std::string_view key, const TomlValue& v) {
    // The org must first be a string. A text that wsproto::OrgId::parse refuses is reported over
    // the whole value, with the parser's message.
    if (key == "org") {
      auto text = string_value(v, "a string");
      if (!text) return std::unexpected(text.error());
      auto org = wsproto::OrgId::parse(*text);
      if (!org) return fail(v, org.error().message());
      c.org = std::move(*org);
      return {};
    }
    if (key == "daemon_id") {
      auto id = daemon_id_value(v);
      if (!id) return std::unexpected(id.error());
      c.daemon_id = *id;
      return {};
    }
    if (key == "mode") return assign(c.mode, mode_value(v));
    if (key == "relay_url") return assign(c.relay_url, string_value(v, "a string"));
    if (key == "control_plane_url") return assign(c.control_plane_url, string_value(v, "a string"));
    if (key == "dev") return assign(c.dev, bool_value(v));
    if (key == "heartbeat_interval_secs")
      return assign(c.heartbeat_interval_secs, uint_value(v, "u64", INT64_MAX));
    if (key == "auto_update") return assign(c.auto_update, bool_value(v));
    if (key == "update_manifest_url") return assign(c.update_manifest_url, string_value(v, "a string"));
    if (key == "update_check_interval_secs")
      return assign(c.update_check_interval_secs, uint_value(v, "u64", INT64_MAX));
    if (key == "data_dir") return assign(c.data_dir, string_value(v, "path string"));
    if (key == "identity_path") return assign(c.identity_path, string_value(v, "path string"));
    if (key == "audit_log_path") return assign(c.audit_log_path, string_value(v, "path string"));
    if (key == "max_workspaces") return assign(c.max_workspaces, uint_value(v, "u32", UINT32_MAX));
    if (key == "per_ws_cpus") return assign(c.per_ws_cpus, uint_value(v, "u32", UINT32_MAX));
    if (key == "per_ws_mem_bytes") return assign(c.per_ws_mem_bytes, uint_value(v, "u64", INT64_MAX));
    return {};  // unknown keys are skipped, whatever they hold
  }

  // References only: the Document and the scan result belong to the caller of from_toml.
  const Document& doc_;
  const config_scan::Result& scan_;
};

}  // namespace

// Runs four stages, each of which can end with a rendered message: the UTF-8 check, the pre-scan,
// the library parse, then the decode. Failures with offset npos are shown as a bare message;
// others are framed at their place in the document.
std::expected<Config, std::string> Config::from_toml(std::string_view text) {
  if (!support::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8\n");
  // A UTF-8 byte order mark is dropped after validation, so every offset below counts from the
  // text after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Document doc(text);
  auto render = [&](const Failure& f) {
    if (f.offset == std::string::npos) return f.message + "\n";
    return doc.frame(f.offset, f.length, f.message);
  };

  const config_scan::Result scan = config_scan::scan(text);
  // The scan's fault is reported before the library ever sees the text.
  if (scan.fault) return std::unexpected(render({scan.fault->offset, scan.fault->length, scan.fault->message}));

  TomlValue root;
  std::string reader_error;
  try {
    // The library reads a stream, so the text is copied into one; "config" is the name the library
    // uses for the source.
    std::istringstream in{std::string(text)};
    root = toml::parse<toml::discard_comments, std::unordered_map, std::vector>(in, "config");
  } catch (const toml::exception& e) {
    reader_error = e.what();
    // An empty reader_error means success at the check below, so an empty message from the library
    // must be replaced, or the failure would pass into decoding.
    if (reader_error.empty()) reader_error = "invalid TOML";
  } catch (const std::exception& e) {
    // Errors other than the library's own carry no place in the document.
    return std::unexpected(render({std::string::npos, 0, e.what()}));
  }
  // The library's text is taken apart and re-placed in the document's frame, using the scan.
  if (!reader_error.empty()) return std::unexpected(render(config_toml::reader_failure(reader_error, doc, scan)));

  try {
    auto decoded = Decoder(doc, scan).decode(root);
    if (!decoded) return std::unexpected(render(decoded.error()));
    return std::move(*decoded);
  } catch (const std::exception& e) {
    // The accessors only throw on a type we did not test for: a bug, but one
    // that must not take the process down on a bad file.
    return std::unexpected(render({std::string::npos, 0, e.what()}));
  }
}

}  // namespace corvind
