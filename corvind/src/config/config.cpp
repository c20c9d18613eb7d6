// The configuration record's defaults and validation.
#include "corvind/config/config.hpp"

#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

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
  // The first slash after the scheme separates host from path. A base with no path cannot name the
  // API path.
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  return url.substr(slash).find("api") != std::string_view::npos;
}

// Wraps a config-kind DaemonError as an unexpected value, so validate can return it directly.
std::unexpected<DaemonError> invalid(std::string message) {
  return std::unexpected(DaemonError::config(std::move(message)));
}

}  // namespace

// Fields not assigned here keep the values Config's own member defaults give them. The memory size
// is 4294967296 bytes, which is 2^32 or 4 GiB.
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

// Checks run in a fixed order and the first failure is returned, so a config with several problems
// reports one at a time. Each blank check comes before its scheme check, so an empty URL gets its
// own message.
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
  // An absent org passes; an org that is present but blank is refused.
  if (org && support::is_blank(org->as_str())) return invalid("org, if set, must not be empty");
  return {};
}

}  // namespace corvind
