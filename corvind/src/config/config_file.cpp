// Reading the configuration file, and replacing it atomically.
#include <cerrno>

#include "corvind/config/config.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

namespace fs = std::filesystem;

// A configuration is a few hundred bytes; the cap only stops a runaway read.
constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// A path shown in a message: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const fs::path& p) { return support::utf8_lossy(p.native()); }

DaemonError permission_refused(const fs::path& what) {
  return DaemonError::other("permission denied writing " + display_path(what) +
                            " - that path needs root. Re-run with sudo (e.g. `sudo corvind setup`), "
                            "or point `--config` at a path you own.");
}

// The file a save replaces: a symbolic link at the configured path is followed,
// so the link stays and its target gets the new content, as with a write in place.
fs::path resolve_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string read_failure_text(const std::error_code& ec) {
  if (ec == support::FileErrc::not_regular_file) return "not a regular file";
  if (ec == support::FileErrc::too_large) return "configuration file is larger than 1 MiB";
  return support::error_code_text(ec);
}

}  // namespace

std::expected<Config, DaemonError> Config::load(const fs::path& path) {
  auto read_error = [&](const std::string& what) {
    return std::unexpected(DaemonError::config("read " + display_path(path) + ": " + what));
  };
  auto text = support::read_file(path, kMaxConfigFileSize);
  if (!text) return read_error(read_failure_text(text.error()));
  if (!support::is_valid_utf8(*text)) return read_error("stream did not contain valid UTF-8");

  auto config = from_toml(*text);
  if (!config)
    return std::unexpected(DaemonError::config("parse " + display_path(path) + ": " + config.error()));
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<void, DaemonError> Config::save(const fs::path& path) const {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Missing directories get 0777 less the umask.
    fs::create_directories(parent, ec);
    if (ec) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return std::unexpected(permission_refused(parent));
      return std::unexpected(DaemonError::io(ec));
    }
  }
  auto text = to_toml();
  if (!text) return std::unexpected(text.error());
  // A refused permission names the path asked for, even when the file replaced
  // is where a symbolic link there leads.
  auto replaced = support::replace_file(resolve_target(path), *text);
  if (!replaced) {
    const auto& ec = replaced.error();
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      return std::unexpected(permission_refused(path));
    return std::unexpected(DaemonError::io(ec));
  }
  return {};
}

}  // namespace corvind
