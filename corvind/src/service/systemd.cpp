/*
 * Installs, removes and restarts corvind as a systemd service. `Systemd` keeps the unit directory
 * and the unit file path built from it. `install` renders the unit text, writes it, then drives
 * `systemctl` through `run_systemctl`. Paths placed in ExecStart must pass `is_plain_unit_word`,
 * so systemd reads each back unchanged. `uninstall` and `restart` reuse the same unit name and
 * `systemctl` runner.
 */
#include "corvind/service/systemd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/fd.hpp"
#include "support/quote.hpp"
#include "support/spawn.hpp"
#include "support/text.hpp"

namespace corvind::systemd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManagerName = "systemd";
constexpr std::string_view kControlProgram = "systemctl";

// True when systemd reads `text` back as exactly this one word of ExecStart:
// nothing it splits at, unquotes, unescapes or expands ("%" specifiers, "$"
// variables), and nothing that could end the line.
bool is_plain_unit_word(std::string_view text) {
  // Checks UTF-8 validity first because `decode_utf8` below walks the text by code point.
  if (text.empty() || !support::is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `decode_utf8` advances `pos` past the whole sequence, so the loop ends at the text's end.
    char32_t cp = support::decode_utf8(text, pos);
    // Control and formatting characters and any Unicode white space would split the word or end
    // the line.
    if (support::is_escaped_in_quoted_form(cp) || support::is_unicode_white_space(cp)) return false;
    switch (cp) {
      case '"': case '\'': case '\\': case '%': case '$':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::expected<std::string, DaemonError> unit_word(const fs::path& path, std::string_view what) {
  const std::string& text = path.native();
  // The path goes in as its raw native bytes; nothing is quoted or escaped, so anything unsafe is
  // refused outright.
  if (is_plain_unit_word(text)) return text;
  return std::unexpected(DaemonError::other(
      "refusing to write the " + std::string(what) + " path " + support::quoted(text) +
      " into the service unit: systemd would split, expand or misread a path that is empty, "
      "is not UTF-8, or holds whitespace, quotes, backslashes, '%', '$' or control characters"));
}

// Creates or truncates the unit file and writes `text` in place. The mode is set
// after creation so that a permissive umask cannot leave a root unit writable by
// others, and an existing file with a loose mode is tightened too.
std::expected<void, DaemonError> write_unit_file(const fs::path& path, std::string_view text) {
  auto fd = support::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(DaemonError::io(fd.error()));
  // `fchmod` on the open descriptor also applies to a file that already existed, which O_CREAT's
  // mode would not touch.
  if (::fchmod(fd->get(), 0644) != 0) return std::unexpected(DaemonError::io(errno));
  if (auto r = support::write_all(fd->get(), text); !r) return std::unexpected(DaemonError::io(r.error()));
  // Closing is checked because a write error can surface only at close.
  if (auto r = fd->close(); !r) return std::unexpected(DaemonError::io(r.error()));
  return {};
}

std::string service_unit() { return std::string(kServiceName) + ".service"; }

}  // namespace

// Used only in error text: {"enable", "x"} becomes "[" + quoted("enable") + ", " + quoted("x") +
// "]".
std::string render_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += support::quoted(args[i]);
  }
  out += ']';
  return out;
}

// `systemctl` is argv[0], followed by the caller's arguments. A spawn failure and a non-zero exit
// produce separate messages.
std::expected<void, DaemonError> run_systemctl(const std::vector<std::string>& args) {
  support::SpawnOptions options;
  options.argv.emplace_back(kControlProgram);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto status = support::run_and_wait(options);
  if (!status) {
    return std::unexpected(DaemonError::other("failed to run systemctl " + render_arg_list(args) + ": " +
                                              DaemonError::io(status.error()).detail()));
  }
  if (!status->success()) {
    return std::unexpected(DaemonError::other("systemctl " + render_arg_list(args) + " exited with " +
                                              status->to_string()));
  }
  return {};
}

// `unit_path_` is built from the already-moved `unit_dir_`, which requires `unit_dir_` to be
// declared before `unit_path_`.
Systemd::Systemd(fs::path unit_dir) : unit_dir_(std::move(unit_dir)), unit_path_(unit_dir_ / kUnitFileName) {}

std::string Systemd::name() const { return std::string(kManagerName); }

std::expected<std::string, DaemonError> Systemd::render_unit(const fs::path& exe, const fs::path& config) const {
  // Both paths are validated before any text is built, so a refused path leaves nothing written.
  auto exe_word = unit_word(exe, "executable");
  if (!exe_word) return std::unexpected(exe_word.error());
  auto config_word = unit_word(config, "configuration");
  if (!config_word) return std::unexpected(config_word.error());

  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=Velmora customer-hosted compute daemon (corvind)\n";
  unit += "Documentation=";
  unit += kDocumentationUrl;
  unit += "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n";
  unit += "[Service]\n";
  // With Type=notify, systemd sets NOTIFY_SOCKET for the daemon, which `notify` reads to report
  // its state.
  unit += "Type=notify\n";
  // For example, /usr/bin/corvind with /etc/corvind.toml gives "ExecStart=/usr/bin/corvind
  // --config /etc/corvind.toml run".
  unit += "ExecStart=" + *exe_word + " --config " + *config_word + " run\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=5\n";
  unit += "# The daemon manages its own state under the data dir; it runs as root in\n";
  unit += "# v1 (kernel mode needs it). Hardening directives land with the packaged\n";
  unit += "# unit (M4).\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

std::expected<std::string, DaemonError> Systemd::install(const fs::path& exe, const fs::path& config) {
  auto unit = render_unit(exe, config);
  if (!unit) return std::unexpected(unit.error());

  std::error_code ec;
  // Creating an already existing directory is not an error here.
  fs::create_directories(unit_dir_, ec);
  if (ec) return std::unexpected(DaemonError::io(ec));
  if (auto written = write_unit_file(unit_path_, *unit); !written) return std::unexpected(written.error());

  // The reload must come before enabling, or systemd would act on its older copy of the unit.
  if (auto r = run_systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = run_systemctl({"enable", "--now", service_unit()}); !r) return std::unexpected(r.error());
  return "wrote " + unit_path_.string() + " and ran `systemctl enable --now " + service_unit() + "`";
}

std::expected<std::string, DaemonError> Systemd::uninstall() {
  // Best effort: the service may never have been installed or may already be stopped.
  (void)run_systemctl({"disable", "--now", service_unit()});

  std::string prefix;
  // Metadata that cannot be read counts as absent.
  struct stat st;
  // Only an unlink failure on a file that exists is reported; a missing file skips straight to the
  // reload.
  if (::stat(unit_path_.c_str(), &st) == 0) {
    if (::unlink(unit_path_.c_str()) != 0) return std::unexpected(DaemonError::io(errno));
    prefix = "removed " + unit_path_.string() + "; ";
  }

  (void)run_systemctl({"daemon-reload"});
  // The "disabled" wording appears even when the best-effort disable above failed.
  return prefix + "disabled " + service_unit();
}

std::expected<std::string, DaemonError> Systemd::restart() {
  // Unlike `uninstall`, a failed restart is returned to the caller.
  if (auto r = run_systemctl({"restart", service_unit()}); !r) return std::unexpected(r.error());
  return "ran `systemctl restart " + service_unit() + "`";
}

}  // namespace corvind::systemd
