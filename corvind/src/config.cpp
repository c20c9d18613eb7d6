// The configuration record's defaults, validation and written form.
#include "corvind/config.hpp"

#include <charconv>

#include "config_ids.hpp"
#include "support/hex.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

// The largest value a TOML integer can hold, since TOML integers are signed 64-bit; a larger u64
// field is refused instead of written.
constexpr std::uint64_t kTomlIntegerMax = 9223372036854775807ULL;

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// A control-plane base must not carry the API path itself: enrollment appends it.
// Only what follows the first "/" after the scheme(s) is examined, case-sensitively.
bool names_api_path(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  return url.substr(slash).find("api") != std::string_view::npos;
}

std::unexpected<DaemonError> invalid(std::string message) {
  return std::unexpected(DaemonError::config(std::move(message)));
}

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

// The value goes in exactly as given, so strings must already be quoted; booleans and numbers are
// passed bare.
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
  // 24 bytes hold the 20 digits of the largest u64, so to_chars cannot run out of room and its
  // error is not checked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  append_line(out, key, std::string_view(buf, end - buf));
}

}  // namespace

// Starting values for setup; fields not set here keep the record's own defaults, and validate()
// still checks the result.
Config Config::setup_default(support::IsolationMode mode, std::string relay_url) {
  Config c;
  c.mode = mode;
  c.relay_url = std::move(relay_url);
  c.data_dir = "/var/lib/daemon";
  c.identity_path = std::filesystem::path("/etc/daemon") / "identity.pem";
  c.audit_log_path = std::filesystem::path("/var/lib/daemon") / "audit.jsonl";
  c.max_workspaces = 4;
  c.per_ws_cpus = 2;
  c.per_ws_mem_bytes = 4294967296ULL;
  return c;
}

// Checks the fields in a fixed order and reports only the first problem. URLs are checked by
// scheme prefix alone, and numeric limits only need to be nonzero.
std::expected<void, DaemonError> Config::validate() const {
  if (support::is_blank(relay_url)) return invalid("relay_url must not be empty");
  if (!starts_with_any(relay_url, {"wss://", "ws://", "mock://"}))
    return invalid("relay_url must be ws://, wss://, or mock://, got " +
                   support::quoted(relay_url));
  if (support::is_blank(control_plane_url))
    return invalid("control_plane_url must not be empty");
  if (!starts_with_any(control_plane_url, {"http://", "https://"}))
    return invalid("control_plane_url must be http:// or https://, got " +
                   support::quoted(control_plane_url));
  if (names_api_path(control_plane_url))
    return invalid("control_plane_url should be the API base (e.g. " +
                   std::string(kDefaultControlPlaneUrl) +
                   "), not an /api/... endpoint \xE2\x80\x94 the daemon appends the enroll "
                   "path itself. got " +
                   support::quoted(control_plane_url));
  if (data_dir.empty()) return invalid("data_dir must not be empty");
  if (identity_path.empty()) return invalid("identity_path must not be empty");
  if (audit_log_path.empty()) return invalid("audit_log_path must not be empty");
  if (max_workspaces == 0) return invalid("max_workspaces must be > 0");
  if (per_ws_cpus == 0) return invalid("per_ws_cpus must be > 0");
  if (per_ws_mem_bytes == 0) return invalid("per_ws_mem_bytes must be > 0");
  if (heartbeat_interval_secs == 0) return invalid("heartbeat_interval_secs must be > 0");
  if (support::is_blank(update_manifest_url))
    return invalid("update_manifest_url must not be empty");
  if (!starts_with_any(update_manifest_url, {"http://", "https://"}))
    return invalid("update_manifest_url must be http:// or https://, got " +
                   support::quoted(update_manifest_url));
  if (update_check_interval_secs == 0) return invalid("update_check_interval_secs must be > 0");
  // An org is optional, but one that is set must have non-blank text.
  if (org && support::is_blank(org_text(*org))) return invalid("org, if set, must not be empty");
  return {};
}

// Serializes the record as TOML lines in a fixed key order. Values TOML cannot hold are refused
// before anything is built: integers above kTomlIntegerMax, and paths whose bytes are not valid
// UTF-8, since TOML strings are UTF-8. org and daemon_id are written only when set, and dev only
// when true.
std::expected<std::string, DaemonError> Config::to_toml() const {
  auto fail = [](std::string_view reason) {
    return std::unexpected(DaemonError::config("serialize config: " + std::string(reason)));
  };
  for (std::uint64_t v : {heartbeat_interval_secs, update_check_interval_secs, per_ws_mem_bytes})
    if (v > kTomlIntegerMax) return fail("out-of-range value for u64 type");
  for (const auto* p : {&data_dir, &identity_path, &audit_log_path})
    if (!support::is_valid_utf8(p->native())) return fail("path contains invalid UTF-8 characters");

  std::string out;
  if (org) append_string_line(out, "org", org_text(*org));
  if (daemon_id) append_string_line(out, "daemon_id", daemon_id_text(*daemon_id));
  append_string_line(out, "mode", support::text_name(mode));
  append_string_line(out, "relay_url", relay_url);
  append_string_line(out, "control_plane_url", control_plane_url);
  if (dev) append_line(out, "dev", "true");
  append_uint_line(out, "heartbeat_interval_secs", heartbeat_interval_secs);
  append_line(out, "auto_update", auto_update ? "true" : "false");
  append_string_line(out, "update_manifest_url", update_manifest_url);
  append_uint_line(out, "update_check_interval_secs", update_check_interval_secs);
  // Paths are written from their native bytes, which have already passed the UTF-8 check above.
  append_string_line(out, "data_dir", data_dir.native());
  append_string_line(out, "identity_path", identity_path.native());
  append_string_line(out, "audit_log_path", audit_log_path.native());
  append_uint_line(out, "max_workspaces", max_workspaces);
  append_uint_line(out, "per_ws_cpus", per_ws_cpus);
  append_uint_line(out, "per_ws_mem_bytes", per_ws_mem_bytes);
  return out;
}

}  // namespace corvind
