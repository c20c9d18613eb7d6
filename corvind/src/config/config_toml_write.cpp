// The configuration's written form: one "key = value" line per field, in
// field order, with our own TOML string escaping.
#include <charconv>

#include "corvind/config/config.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

// The largest integer TOML can hold.
constexpr std::uint64_t kTomlIntegerMax = 9223372036854775807ULL;

// A TOML basic string. Control characters must be escaped in TOML (tab may not
// need it, but escaping it keeps every line a single physical line).
void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += support::hex_digit(c >> 4, support::HexCase::Upper);
          out += support::hex_digit(c & 0xF, support::HexCase::Upper);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes the value text as given, so callers must already have formatted or quoted it.
void append_line(std::string& out, std::string_view key, std::string_view raw_value) {
  out += key;
  out += " = ";
  out += raw_value;
  out += '\n';
}

void append_string_line(std::string& out, std::string_view key, std::string_view value) {
  std::string v;
  append_toml_string(v, value);
  append_line(out, key, v);
}

void append_uint_line(std::string& out, std::string_view key, std::uint64_t value) {
  // A 64-bit unsigned value has at most 20 digits, so 24 bytes hold any of them.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  append_line(out, key, std::string_view(buf, end - buf));
}

}  // namespace

// Both checks run before any text is built, so a config that cannot be written yields no partial
// text. u64 fields above the TOML integer maximum are refused, and paths must be UTF-8 because the
// written form is UTF-8 text.
std::expected<std::string, DaemonError> Config::to_toml() const {
  auto fail = [](std::string_view reason) {
    return std::unexpected(DaemonError::config("serialize config: " + std::string(reason)));
  };
  for (std::uint64_t v : {heartbeat_interval_secs, update_check_interval_secs, per_ws_mem_bytes})
    if (v > kTomlIntegerMax) return fail("out-of-range value for u64 type");
  for (const auto* p : {&data_dir, &identity_path, &audit_log_path})
    if (!support::is_valid_utf8(p->native())) return fail("path contains invalid UTF-8 characters");

  std::string out;
  // org and daemon_id are written only when set, and dev only when true. Every other field is
  // always written, in this fixed order.
  if (org) append_string_line(out, "org", org->as_str());
  if (daemon_id) append_string_line(out, "daemon_id", daemon_id->to_string());
  append_string_line(out, "mode", support::text_name(mode));
  append_string_line(out, "relay_url", relay_url);
  append_string_line(out, "control_plane_url", control_plane_url);
  if (dev) append_line(out, "dev", "true");
  append_uint_line(out, "heartbeat_interval_secs", heartbeat_interval_secs);
  append_line(out, "auto_update", auto_update ? "true" : "false");
  append_string_line(out, "update_manifest_url", update_manifest_url);
  append_uint_line(out, "update_check_interval_secs", update_check_interval_secs);
  append_string_line(out, "data_dir", data_dir.native());
  append_string_line(out, "identity_path", identity_path.native());
  append_string_line(out, "audit_log_path", audit_log_path.native());
  append_uint_line(out, "max_workspaces", max_workspaces);
  append_uint_line(out, "per_ws_cpus", per_ws_cpus);
  append_uint_line(out, "per_ws_mem_bytes", per_ws_mem_bytes);
  return out;
}

}  // namespace corvind
