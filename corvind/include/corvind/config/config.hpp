// Config: the configuration record kept in the TOML file (by default
// "/etc/daemon/config.toml"): isolation mode, relay and control-plane URLs,
// heartbeat and self-update cadence, state/key/audit paths, workspace capacity
// and, once enrolled, the daemon id and organisation.
//
// A Config is a plain value owned by whoever loaded or built it; load, save and
// validate are synchronous, touch no shared state and may run on any thread.
// Only setup and enroll write the file; every save rewrites it whole, through a
// temporary file in the same directory that is synced and renamed over the old
// one, so a crash or a full disk never leaves a truncated configuration behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvind/error.hpp"
#include "support/isolation_mode.hpp"
#include "wsproto/ids.hpp"

namespace corvind {

// Build-time settings: where a fresh configuration points by default (the
// CMake cache variables of the same names).
#if !defined(CORVIND_DEFAULT_CONTROL_PLANE_URL) || !defined(CORVIND_DEFAULT_UPDATE_MANIFEST_URL) || \
    !defined(CORVIND_DEFAULT_RELAY_URL)
#error "the default URLs come from the build: link against corvind_lib"
#endif

// The control plane's API base: scheme and host, no path, no trailing "/".
inline constexpr std::string_view kDefaultControlPlaneUrl = CORVIND_DEFAULT_CONTROL_PLANE_URL;
// The download host's update manifest.
inline constexpr std::string_view kDefaultUpdateManifestUrl = CORVIND_DEFAULT_UPDATE_MANIFEST_URL;
// The production relay that setup writes unless told otherwise.
inline constexpr std::string_view kDefaultRelayUrl = CORVIND_DEFAULT_RELAY_URL;

inline constexpr std::uint64_t kDefaultHeartbeatIntervalSecs = 15;
inline constexpr std::uint64_t kDefaultUpdateCheckIntervalSecs = 21600;

struct Config {
  // Fields in file order; the defaults are those used for absent keys.
  std::optional<wsproto::OrgId> org;
  std::optional<wsproto::DaemonId> daemon_id;
  support::IsolationMode mode = support::IsolationMode::Userspace;
  std::string relay_url;
  std::string control_plane_url{kDefaultControlPlaneUrl};
  bool dev = false;
  std::uint64_t heartbeat_interval_secs = kDefaultHeartbeatIntervalSecs;
  bool auto_update = true;
  std::string update_manifest_url{kDefaultUpdateManifestUrl};
  std::uint64_t update_check_interval_secs = kDefaultUpdateCheckIntervalSecs;
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;
  std::filesystem::path audit_log_path;
  std::uint32_t max_workspaces = 0;
  std::uint32_t per_ws_cpus = 0;
  std::uint64_t per_ws_mem_bytes = 0;

  bool operator==(const Config&) const = default;

  // The record setup writes before it sizes capacity to the host: "/var/lib/daemon"
  // for state and the audit log, "/etc/daemon/identity.pem", 4 workspaces of
  // 2 CPUs and 4 GiB each, default URLs and cadence, not enrolled.
  static Config setup_default(support::IsolationMode mode,
                              std::string relay_url = std::string(kDefaultRelayUrl));

  // Reads, parses, decodes and validates the file at `path`. Every failure is
  // DaemonError::Config: "read {path}: ...", "parse {path}: TOML parse error ...",
  // or the validation message.
  static std::expected<Config, DaemonError> load(const std::filesystem::path& path);

  // Parses and decodes TOML text (no validation). The error is the TOML error
  // text: positioned frame plus message, ending in a line feed. `text` must be
  // valid UTF-8; a leading byte-order mark is skipped.
  static std::expected<Config, std::string> from_toml(std::string_view text);

  // The fixed written form: one "key = value" line per key in field order,
  // org/daemon_id only when set, dev only when true. Fails with "serialize
  // config: ..." for a u64 above the TOML integer range or a non-UTF-8 path.
  std::expected<std::string, DaemonError> to_toml() const;

  // Writes the whole record to `path`, creating missing parent directories.
  // Does not validate. A refused permission is DaemonError::Other with the
  // "permission denied writing ..." text; other file errors DaemonError::Io.
  std::expected<void, DaemonError> save(const std::filesystem::path& path) const;

  // The first failing rule as DaemonError::Config; nothing is changed.
  std::expected<void, DaemonError> validate() const;
};

}  // namespace corvind
