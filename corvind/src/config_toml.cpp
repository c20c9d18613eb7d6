// Reading the configuration file's TOML: the reader's errors are re-rendered in
// our positioned frame, and the root table is decoded key by key in document
// order so that the first bad value is the one reported.
#include <toml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cctype>
#include <sstream>

#include "config_ids.hpp"
#include "config_scan.hpp"
#include "corvind/config.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

using TomlValue = toml::basic_value<toml::discard_comments, std::unordered_map, std::vector>;

// Maps byte offsets of the document to lines and character columns.
class Document {
 public:
  // Records the byte offset at which each line begins. The first entry is always 0, so starts_ is
  // never empty, and a trailing line feed adds an empty last line: for "ab\ncd\n" the starts are
  // 0, 3 and 6.
  explicit Document(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  std::string_view text() const { return text_; }

  // Offset of a 1-based line and 1-based byte column, clamped into the text.
  std::size_t offset_of(std::size_t line, std::size_t byte_column) const {
    if (line == 0) line = 1;
    if (line > starts_.size()) return text_.size();
    const std::size_t start = starts_[line - 1];
    return std::min(start + (byte_column == 0 ? 0 : byte_column - 1), line_end(line - 1));
  }

  // The positioned frame: header, gutter, excerpt, carets, message.
  std::string frame(std::size_t offset, std::size_t length, std::string_view message) const {
    offset = std::min(offset, text_.size());
    // upper_bound finds the first line start past the offset, so the line before it holds the
    // offset. With starts 0 and 3, offset 3 falls on line index 1, and offset 2, the line feed, on
    // index 0.
    const std::size_t index =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                 starts_.begin()) - 1;
    const std::size_t start = starts_[index];
    const std::size_t end = line_end(index);
    // An offset on the line feed or on a trailing carriage return is pulled back to the line's
    // end, so the excerpt stays one line.
    offset = std::min(offset, end);
    const std::string_view line = text_.substr(start, end - start);
    // The column is 1-based and counts characters rather than bytes, so a multi-byte character
    // before the offset moves the caret by one.
    const std::size_t column = chars(text_.substr(start, offset - start)) + 1;
    const std::size_t span = std::min(length, end - offset);
    // Carets stop at the end of the line, and at least one is drawn, even for a zero-length region
    // or an offset at the line's end.
    const std::size_t carets = std::max<std::size_t>(1, chars(text_.substr(offset, span)));

    const std::string number = std::to_string(index + 1);
    const std::string gutter(number.size() + 1, ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | ";
    out += line;
    out += '\n';
    // The caret line lines up with the excerpt. "12 | " puts the text at character 6. The gutter,
    // the bar and one space per column put the first caret for column 1 at character 6 too.
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += message;
    out += '\n';
    return out;
  }

 private:
  // End of line `index` (0-based), without its line feed or a carriage return before it.
  std::size_t line_end(std::size_t index) const {
    // The next line's start minus one is this line's line feed; the last line runs to the end of
    // the text.
    std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] - 1 : text_.size();
    // Drops the carriage return of a CRLF. The end > start guard keeps an empty line from stepping
    // before its own start.
    if (end > starts_[index] && text_[end - 1] == '\r') --end;
    return end;
  }

  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is the code points.
  // This relies on from_toml rejecting invalid UTF-8 first.
  static std::size_t chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// A decoding failure: message and where in the document it points.
struct Failure {
  // Byte offset into the document, or std::string::npos when the failure has no position and is
  // printed as its message alone.
  std::size_t offset;
  // Length in bytes of the region to underline; frame draws at least one caret whatever its value.
  std::size_t length;
  std::string message;
};

// ---- The reader's own errors -------------------------------------------------

struct ReaderLocation {
  // 1-based line of the excerpt that this marker follows.
  std::size_t line;
  std::size_t column;  // 1-based, bytes
  std::size_t region;  // bytes
  // The text after the marker, possibly empty.
  std::string comment;
};

struct ReaderError {
  std::string headline;
  std::vector<ReaderLocation> locations;
};

// Skips only spaces, not tabs.
std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// "[error] toml::parse_thing: what" -> "what".
std::string headline_of(std::string_view line) {
  if (!line.starts_with("[error]")) return std::string(line);
  // 7 is the length of "[error]". The "toml::" function name and its colon are then dropped:
  // "[error] toml::parse_table: bad key" gives "bad key".
  line = skip_spaces(line.substr(7));
  if (line.starts_with("toml::")) {
    // Starts past the six bytes of "toml::" and skips the identifier that follows.
    std::size_t i = 6;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    line.remove_prefix(i);
    if (line.starts_with(":")) line.remove_prefix(1);
    line = skip_spaces(line);
  }
  return std::string(line);
}

// " 12 | text of the line" -> 12.
std::optional<std::size_t> excerpt_line_number(std::string_view line) {
  line = skip_spaces(line);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  // Only a number followed by " | " counts. A marker line such as "   | ^---", which has no
  // digits, gives nullopt, and so does a number without the bar.
  if (!std::string_view(end, line.data() + line.size() - end).starts_with(" | ")) return std::nullopt;
  return n;
}

// "   |     ^--- comment" or "   | ~~~~ comment".
std::optional<ReaderLocation> marker(std::string_view line, std::size_t line_number) {
  line = skip_spaces(line);
  if (!line.starts_with("| ")) return std::nullopt;
  line.remove_prefix(2);
  // The spaces after "| " give the column. With none, the marker sits under the excerpt's first
  // byte, column 1; four spaces give column 5.
  const std::size_t indent = line.size() - skip_spaces(line).size();
  line.remove_prefix(indent);
  std::size_t region;
  // A "^---" arrow marks a single byte; a run of tildes marks as many bytes as there are tildes.
  if (line.starts_with("^---")) {
    region = 1;
    line.remove_prefix(4);
  } else {
    region = 0;
    while (region < line.size() && line[region] == '~') ++region;
    if (region == 0) return std::nullopt;
    line.remove_prefix(region);
  }
  // For example, "   |     ^--- expected" gives column 5, region 1 and the comment "expected".
  return ReaderLocation{line_number, indent + 1, region, std::string(skip_spaces(line))};
}

// The reader renders its errors as text only ("[error] toml::fn: what", then
// " N | line" and a marker line per location); take the pieces back out.
ReaderError parse_reader_error(std::string_view what) {
  ReaderError err;
  std::optional<std::size_t> pending_line;
  // The first line is always taken as the headline.
  bool first = true;
  while (!what.empty()) {
    const std::size_t nl = what.find('\n');
    const std::string_view line = what.substr(0, nl);
    // A last line without a line feed consumes the rest, which ends the loop.
    what.remove_prefix(nl == std::string_view::npos ? what.size() : nl + 1);
    if (first) {
      first = false;
      err.headline = headline_of(line);
      continue;
    }
    if (!pending_line) {
      // A line that is not an excerpt leaves pending_line empty and is skipped; only the line
      // right after an excerpt is tried as its marker.
      pending_line = excerpt_line_number(line);
      continue;
    }
    if (auto loc = marker(line, *pending_line)) err.locations.push_back(std::move(*loc));
    // Reset whether or not a marker was found, so an excerpt never pairs with any later line.
    pending_line.reset();
  }
  return err;
}

// `value ("a.b") already exists.` and the like -> "a.b".
std::optional<std::string> duplicate_name(std::string_view headline) {
  // The name runs from the prefix to the last `") already exists`.
  for (std::string_view kind : {"value (\"", "table (\"", "array of tables (\""}) {
    if (!headline.starts_with(kind)) continue;
    headline.remove_prefix(kind.size());
    const std::size_t end = headline.rfind("\") already exists");
    // A known prefix without the closing phrase is not treated as a duplicate.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(headline.substr(0, end));
  }
  return std::nullopt;
}

// Joins the first count parts with dots; count must not exceed parts.size().
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

std::string duplicate_message(const std::vector<std::string>& path) {
  if (path.empty()) return "duplicate key";
  // For example, path {"a","b"} gives "duplicate key `b` in table `a`", and {"x"} gives "duplicate
  // key `x` in document root".
  std::string out = "duplicate key `" + path.back() + "` in ";
  if (path.size() == 1) return out + "document root";
  return out + "table `" + join(path, path.size() - 1) + "`";
}

Failure reader_failure(const std::string& what, const Document& doc,
                       const config_scan::Result& scan) {
  ReaderError err = parse_reader_error(what);
  if (auto name = duplicate_name(err.headline); name && !err.locations.empty()) {
    // The later definition is the duplicate; point at its key.
    const auto& loc = err.locations.back();
    // The reader's 1-based line and byte column become a document offset that can be matched
    // against the scan.
    const std::size_t offset = doc.offset_of(loc.line, loc.column);
    // A scanned pair whose value starts at that offset pins the duplicate to its last key segment,
    // which is underlined for that segment's length.
    for (const auto& kv : scan.pairs)
      if (kv.value_offset == offset && !kv.path.empty())
        return {kv.key_offset, kv.path.back().size(), duplicate_message(kv.path)};
    // Otherwise a table header at that offset is used, and its last path segment is underlined.
    for (const auto& h : scan.headers)
      if (h.offset == offset && !h.path.empty())
        return {h.key_offset, h.path.back().size(), duplicate_message(h.path)};
    // With no match in the scan, the reader's dotted name is split on dots, "a.b.c" into a, b and
    // c, and the reader's own region is underlined.
    std::vector<std::string> path;
    for (std::size_t dot; (dot = name->find('.')) != std::string::npos; name->erase(0, dot + 1))
      path.push_back(name->substr(0, dot));
    path.push_back(*name);
    return {offset, loc.region, duplicate_message(path)};
  }
  std::string message = err.headline;
  // Without any location the failure has no position. An empty headline falls back to the reader's
  // whole text.
  if (err.locations.empty()) return {std::string::npos, 0, message.empty() ? what : message};
  // When there are several locations, the first one places the message.
  const auto& loc = err.locations.front();
  // The marker's comment is appended unless it is empty or just "here".
  if (message.empty())
    message = loc.comment;
  else if (!loc.comment.empty() && loc.comment != "here")
    message += ": " + loc.comment;
  return {doc.offset_of(loc.line, loc.column), loc.region, message};
}

// ---- Decoding --------------------------------------------------------------

std::string format_float(double x) {
  // NaN and the infinities are spelled the way TOML writes them.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Fixed notation writes out every digit, so doubles near 1e308 or 5e-324 need over 300
  // characters; 400 holds them.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, end);
  // A whole number such as 3 comes out as "3" and is made "3.0", so it still reads as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string_view type_name(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::string: return "string";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "float";
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::array: return "array";
    case toml::value_t::table: return "table";
    // Every remaining kind is reported as datetime.
    default: return "datetime";
  }
}

// Decodes the root table into a Config. It holds the document and the scan by reference, so both
// must outlive it.
class Decoder {
 public:
  Decoder(const Document& doc, const config_scan::Result& scan) : doc_(doc), scan_(scan) {}

  std::expected<Config, Failure> decode(const TomlValue& root) {
    struct Entry {
      std::size_t offset;
      // Points into root's table, which must stay alive while entries is in use.
      const std::string* key;
      const TomlValue* value;
    };
    std::vector<Entry> entries;
    entries.reserve(root.as_table().size());
    // Each entry is keyed by the offset at which its value starts in the document.
    for (const auto& [key, value] : root.as_table()) entries.push_back({offset(value), &key, &value});
    // The reader keeps no key order; source positions give it back.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });

    Config c;
    for (const auto& [at, key, value] : entries) {
      // Stops at the first key, in document order, whose value fails.
      if (auto r = decode_key(c, *key, *value); !r) return std::unexpected(r.error());
    }
    // Required keys are checked only after every present key has been decoded, so a bad value is
    // reported before a missing field.
    static constexpr std::array<std::string_view, 8> kRequired = {
        "mode", "relay_url", "data_dir", "identity_path", "audit_log_path",
        "max_workspaces", "per_ws_cpus", "per_ws_mem_bytes"};
    for (auto name : kRequired) {
      // A missing field has no place in the text, so the failure points at the document's first
      // character.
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
    // first() minus begin() is the value's byte offset in the parsed source, which is the same
    // BOM-stripped text the Document holds.
    if (const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v)))
      return static_cast<std::size_t>(r->first() - r->begin());
    // Fallback: converts the 1-based line and column into an offset.
    const auto loc = v.location();
    return doc_.offset_of(loc.line(), loc.column());
  }

  std::unexpected<Failure> fail(const TomlValue& v, std::string message) const {
    // Underlines the value's whole source region, in bytes.
    return std::unexpected(Failure{offset(v), v.location().region(), std::move(message)});
  }

  // Describes the value for "invalid type" messages, such as integer `5`, or a string shown
  // quoted.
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
        // A datetime is shown as its source text, sliced from the document at its offset.
        return "datetime `" + std::string(doc_.text().substr(at, loc.region())) + "`";
      }
    }
  }

  std::expected<std::string, Failure> string_value(const TomlValue& v, std::string_view expected) const {
    if (!v.is_string()) return fail(v, "invalid type: " + found(v) + ", expected " + std::string(expected));
    return v.as_string().str;
  }

  std::expected<std::uint64_t, Failure> uint_value(const TomlValue& v, std::string_view type,
                                                   std::uint64_t max) const {
    // A non-integer is an invalid type; a negative or too-large integer is an invalid value. max
    // is inclusive: with 255, both -1 and 256 fail and 255 passes.
    if (!v.is_integer()) return fail(v, "invalid type: " + found(v) + ", expected " + std::string(type));
    const std::int64_t n = v.as_integer();
    // The cast to unsigned happens only after n < 0 has been ruled out, so a negative never wraps
    // into a large value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return fail(v, "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type));
    return static_cast<std::uint64_t>(n);
  }

  std::expected<bool, Failure> bool_value(const TomlValue& v) const {
    if (!v.is_boolean()) return fail(v, "invalid type: " + found(v) + ", expected a boolean");
    return v.as_boolean();
  }

  std::expected<support::IsolationMode, std::string> mode_name(std::string_view name) const {
    if (name == "userspace") return support::IsolationMode::Userspace;
    if (name == "kernel") return support::IsolationMode::Kernel;
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected `userspace` or `kernel`");
  }

  std::expected<support::IsolationMode, Failure> mode_value(const TomlValue& v) const {
    if (v.is_string()) {
      // A bare variant name, as in mode = "kernel".
      auto m = mode_name(v.as_string().str);
      if (!m) return fail(v, m.error());
      return *m;
    }
    // Otherwise a one-entry table naming the variant, as in mode = { kernel = {} }, whose value
    // must be an empty table or an empty array.
    if (!v.is_table()) return fail(v, "wanted string or table");
    const auto& table = v.as_table();
    if (table.empty()) return fail(v, "wanted exactly 1 element, found 0 elements");
    if (table.size() > 1) return fail(v, "wanted exactly 1 element, more than 1 element");
    const auto& [key, inner] = *table.begin();
    auto m = mode_name(key);
    if (!m) {
      // Point at the entry's key, which the scan found in front of its value.
      const std::size_t at = offset(inner);
      // The scan's pair whose value starts where this entry's value starts gives the key's offset,
      // underlined for the key's length.
      for (const auto& kv : scan_.pairs)
        if (kv.value_offset == at)
          return std::unexpected(Failure{kv.key_offset, key.size(), m.error()});
      // Without a match, the value itself is underlined.
      return fail(inner, m.error());
    }
    if (inner.is_table()) {
      if (!inner.as_table().empty()) return fail(inner, "expected empty table");
    } else if (inner.is_array()) {
      if (!inner.as_array().empty()) return fail(inner, "expected empty array");
    } else {
      // Any other value type is rejected, and the message names its TOML type.
      return fail(inner, "expected table, found " + std::string(type_name(inner)));
    }
    return *m;
  }

  std::expected<wsproto::DaemonId, Failure> daemon_id_value(const TomlValue& v) const {
    if (v.is_string()) {
      // A string goes through parse_daemon_id, and its error is reported with a prefix.
      auto id = parse_daemon_id(v.as_string().str);
      if (!id) return fail(v, "UUID parsing failed: " + id.error());
      return *id;
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      std::array<std::uint8_t, 16> bytes{};
      // At most 16 elements are read, each checked against 0..255 before the length test, so a bad
      // element among the first 16 is reported ahead of a wrong length. 17 valid elements give
      // "invalid length 17, expected 16 bytes".
      for (std::size_t i = 0; i < items.size() && i < bytes.size(); ++i) {
        auto b = uint_value(items[i], "u8", 255);
        if (!b) return std::unexpected(b.error());
        bytes[i] = static_cast<std::uint8_t>(*b);
      }
      if (items.size() != bytes.size())
        return fail(v, "invalid length " + std::to_string(items.size()) + ", expected 16 bytes");
      return daemon_id_from_bytes(bytes);
    }
    return fail(v, "invalid type: " + found(v) + ", expected a formatted UUID string");
  }

  // Forwards a failure unchanged. Otherwise the decoded value is converted to the field's type
  // with static_cast, so the bounds given to uint_value are what keep it in range.
  template <typename T, typename E>
  static Result assign(T& field, std::expected<E, Failure> r) {
    if (!r) return std::unexpected(r.error());
    field = static_cast<T>(*r);
    return {};
  }

  Result decode_key(Config& c, std::string_view key, const TomlValue& v) {
    if (key == "org") {
      // org must first be a string; parse_org's error is then placed on the value.
      auto text = string_value(v, "a string");
      if (!text) return std::unexpected(text.error());
      auto org = parse_org(*text);
      if (!org) return fail(v, org.error());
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
    // Path keys accept any string; "path string" is only the wording of the type error.
    if (key == "data_dir") return assign(c.data_dir, string_value(v, "path string"));
    if (key == "identity_path") return assign(c.identity_path, string_value(v, "path string"));
    if (key == "audit_log_path") return assign(c.audit_log_path, string_value(v, "path string"));
    // u32 fields are bounded at UINT32_MAX: 4294967296 is an invalid value.
    if (key == "max_workspaces") return assign(c.max_workspaces, uint_value(v, "u32", UINT32_MAX));
    if (key == "per_ws_cpus") return assign(c.per_ws_cpus, uint_value(v, "u32", UINT32_MAX));
    if (key == "per_ws_mem_bytes") return assign(c.per_ws_mem_bytes, uint_value(v, "u64", INT64_MAX));
    return {};  // unknown keys are skipped, whatever they hold
  }

  const Document& doc_;
  const config_scan::Result& scan_;
};

}  // namespace

std::expected<Config, std::string> Config::from_toml(std::string_view text) {
  // UTF-8 is checked before anything else, and Document's character counting relies on it.
  if (!support::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8\n");
  // A leading byte-order mark is dropped before Document, the scan and the reader see the text, so
  // all their offsets agree.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Document doc(text);
  // A failure without a position prints its message alone; the others get the positioned frame.
  auto render = [&](const Failure& f) {
    if (f.offset == std::string::npos) return f.message + "\n";
    return doc.frame(f.offset, f.length, f.message);
  };

  const config_scan::Result scan = config_scan::scan(text);
  // The scan runs before the reader, so its fault is the one reported when both would fail.
  if (scan.fault) return std::unexpected(render({scan.fault->offset, scan.fault->length, scan.fault->message}));

  TomlValue root;
  std::string reader_error;
  try {
    std::istringstream in{std::string(text)};
    // "config" is the name the reader gives the input in its messages.
    root = toml::parse<toml::discard_comments, std::unordered_map, std::vector>(in, "config");
  } catch (const toml::exception& e) {
    reader_error = e.what();
    // A non-empty reader_error is what marks the failure, so an empty what() gets a placeholder.
    if (reader_error.empty()) reader_error = "invalid TOML";
  } catch (const std::exception& e) {
    // Any other exception from parsing carries no position.
    return std::unexpected(render({std::string::npos, 0, e.what()}));
  }
  // The reader's text is parsed back into a positioned Failure.
  if (!reader_error.empty()) return std::unexpected(render(reader_failure(reader_error, doc, scan)));

  try {
    // The Decoder is built on doc and scan, which both outlive this call.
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
