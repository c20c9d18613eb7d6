// Pre-flight checks of the host and the `doctor` command: eight checks (kernel,
// cgroup v2, KVM, user namespaces, init system, relay egress, SecureBoot, disk)
// with a verdict and, where the operator can act, a fix; the check report; the
// glyphs that setup and doctor draw with; the byte-size formatter.
//
// Everything here is plain blocking code for the calling task: a few small file
// reads, one file-system query, one name resolution and a TCP connect bounded by
// three seconds. Results are values owned by the caller; nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvind/error.hpp"

namespace corvind::doctor {

enum class Verdict : std::uint8_t { Ok = 0, Warn = 1, Fail = 2, NotChecked = 3 };

struct Check {
  std::string name;
  std::string detail;
  std::optional<std::string> fix;
  Verdict verdict = Verdict::Ok;

  bool operator==(const Check&) const = default;
};

struct PreflightReport {
  std::vector<Check> checks;  // always eight, in report order
  bool kvm_usable = false;
  bool userns_usable = false;
};

// The glyphs of command output, fancy (Unicode) or plain (ASCII).
struct GlyphTheme {
  std::string_view diamond, bar, dash, middle_dot, fix_arrow, prompt;
  std::string_view ok, warn, fail, not_checked;

  static const GlyphTheme& get(bool plain);
  std::string_view verdict(Verdict v) const;
};

// The built-in relay that the egress check reaches: a TCP connect, no TLS.
struct RelayTarget {
  std::string host;
  std::uint16_t port = 443;
  // "host:port", as the report shows it.
  std::string text() const;
};

// Where the probes look. The defaults are this host's own files and the built-in
// relay; tests point them at fixtures and local listeners.
struct ProbeSetup {
  // Prepended to every probed file and to the disk check's directory.
  std::filesystem::path root = "/";
  RelayTarget relay;
  // DAEMON_SKIP_RELAY_CHECK present.
  bool skip_relay = false;
  // Stands in for uname's release field when set.
  std::optional<std::string> uname_release;

  // The real host: DAEMON_SKIP_RELAY_CHECK from the environment, the built-in relay.
  static ProbeSetup from_environment();
};

PreflightReport run_checks();
PreflightReport run_checks(const ProbeSetup& setup);

// The check report: a header line, one line per check and a line per fix.
std::string render_report(const std::vector<Check>& checks, bool plain);

// 1023 B, 1 KiB, 1.5 KiB, 4.0 GiB, 1024 TiB.
std::string format_bytes(std::uint64_t n);

// The worst verdict of the checks; NotChecked counts as Ok.
Verdict worst_verdict(const std::vector<Check>& checks);

// TCP connect to the first address `host` resolves to, within `limit`. The
// elapsed time on success, nothing on any failure.
std::optional<std::chrono::milliseconds> probe_tcp(const std::string& host, std::uint16_t port,
                                                   std::chrono::milliseconds limit);

// Available bytes on the file system holding `dir`; 0 when it cannot be queried.
std::uint64_t free_bytes(const std::filesystem::path& dir);

// The disk check's verdict for a free-space figure: Warn below 20 GiB.
Verdict disk_verdict(std::uint64_t free);

}  // namespace corvind::doctor

namespace corvind::commands {

// Prints the check report and the configuration, identity and tunnel lines on
// standard output; fails when a check fails, the configuration does not load or
// the identity file is missing.
std::expected<void, DaemonError> doctor(const std::filesystem::path& config_path);

// The same, with the probes pointed elsewhere; the text goes to `out`.
std::expected<void, DaemonError> doctor(const std::filesystem::path& config_path,
                                        const doctor::ProbeSetup& setup, bool plain,
                                        std::string& out);

}  // namespace corvind::commands
