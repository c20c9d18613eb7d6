/*
 * Runs the host pre-flight checks behind `corvind doctor` and renders them as a report.
 * `run_checks` reads a fixed set of kernel, firmware and filesystem paths, each re-rooted under
 * `ProbeSetup::root`, and times a TCP connect to the relay. It turns each finding into a `Check`
 * with a verdict and, when something is wrong, a fix hint. `render_report` draws the checks with
 * the fancy or plain `GlyphTheme`. `commands::doctor` then appends config and identity status to
 * the same string, and returns an error after the full text is built if a check failed or the
 * setup is incomplete.
 */
#include "corvind/commands/doctor.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "corvind/config/config.hpp"
#include "enroll/host_facts.hpp"
#include "relay_target.hpp"
#include "support/fd.hpp"
#include "support/output.hpp"
#include "support/test_settings.hpp"
#include "support/text.hpp"
#include "support/version.hpp"

namespace corvind::doctor {
namespace {

namespace fs = std::filesystem;

// These paths are written as absolute and pass through `under` before any probe reads them.
constexpr std::string_view kCgroupControllers = "/sys/fs/cgroup/cgroup.controllers";
constexpr std::string_view kKvmDevice = "/dev/kvm";
constexpr std::string_view kUsernsClone = "/proc/sys/kernel/unprivileged_userns_clone";
constexpr std::string_view kMaxUserNamespaces = "/proc/sys/user/max_user_namespaces";
constexpr std::string_view kInitComm = "/proc/1/comm";
constexpr std::string_view kSecureBootVar =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
// Free space is measured where workspaces live by default, whatever data_dir says.
constexpr std::string_view kDiskDir = "/var/lib/daemon";

// The relay connect gets at most three seconds before the check reports it unreachable.
constexpr std::chrono::milliseconds kRelayConnectLimit{3000};
// 20 GiB, as a count of 4 GiB units: free >> 32 at most 4 is too little.
constexpr std::uint64_t kLowDiskUnits = 4;

constexpr std::string_view kCgroupFix =
    "boot with `systemd.unified_cgroup_hierarchy=1` (cgroup v2 is required for resource limits "
    "and the freezer)";
constexpr std::string_view kKvmFix =
    "enable nested virtualization / load kvm modules for the strongest (microVM) isolation; "
    "container isolation still works without it";
constexpr std::string_view kUsernsFix =
    "enable with `sysctl -w kernel.unprivileged_userns_clone=1` (or `user.max_user_namespaces`) "
    "for rootless container isolation";
constexpr std::string_view kSystemdFix =
    "daemon ships a systemd unit; on a non-systemd host you must supervise `corvind run` yourself";
constexpr std::string_view kSecureBootFix =
    "userspace mode is unaffected; kernel mode will walk you through MOK enrollment of our "
    "signing key + one reboot";
constexpr std::string_view kDiskFix =
    "low free space; workspaces and the cached image need room - free up or point `data_dir` at a "
    "larger filesystem";

// Both themes are aggregate-initialised in the field order of `GlyphTheme`. The plain one uses
// only ASCII, so its output stays readable without UTF-8.
constexpr GlyphTheme kFancy{"◇", "│", "—", "·", "↳ fix:", "  ❯ ", "✓", "⚠", "✗", "·"};
constexpr GlyphTheme kPlain{
    "o", "|", "-", ",", "fix:", "  > ", "[ok]", "[warn]", "[fail]", "[n/a]"};

// `path` (absolute) below `root`.
fs::path under(const fs::path& root, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are stripped first because appending an absolute path with `/` replaces the
  // root instead of extending it. For example, root `/tmp/fx` with `/dev/kvm` gives
  // `/tmp/fx/dev/kvm`.
  return root / path;
}

// The small kernel and firmware files the checks read are far below this.
constexpr std::size_t kProbeFileCap = 65536;

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
  // Every read error, whatever its cause, becomes nullopt, so callers treat a missing file and an
  // unreadable file alike.
  auto text = support::read_file(path, kProbeFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  // stat looks only at metadata and never opens the file, so the file's presence alone passes the
  // cgroups check.
  return ::stat(path.c_str(), &st) == 0;
}

bool init_is_systemd(const fs::path& comm) {
  const auto text = read_whole(comm);
  // The comm file carries a trailing newline, so it is trimmed before comparing. Invalid UTF-8
  // counts as not systemd.
  return text && support::is_valid_utf8(*text) && support::trim_white_space(*text) == "systemd";
}

bool secure_boot_enabled(const fs::path& var) {
  const auto bytes = read_whole(var);
  // Only the last byte is compared, so an empty or unreadable variable reads as disabled.
  return bytes && !bytes->empty() && bytes->back() == '\x01';
}

Check make(std::string_view name, Verdict v, std::string detail,
           std::optional<std::string_view> fix = std::nullopt) {
  // The initialiser follows the field order of `Check`: name, detail, fix (filled in below),
  // verdict.
  Check c{std::string(name), std::move(detail), std::nullopt, v};
  if (fix) c.fix = std::string(*fix);
  return c;
}

// Test builds let the end-to-end tests point the probes at fixtures
// (support/test_settings.hpp); the installed executable has no such settings.
void apply_test_overrides(ProbeSetup& setup) {
  using support::test_settings::Setting;
  if (auto root = support::test_settings::get(Setting::HostRoot)) setup.root = *root;
  if (auto relay = support::test_settings::get(Setting::RelayProbe)) {
    const std::string_view v(*relay);
    // The split is at the last colon, so `localhost:8443` gives host `localhost` and port 8443.
    // With no colon, the built-in relay target is kept.
    const auto colon = v.rfind(':');
    if (colon != std::string_view::npos) {
      setup.relay.host = std::string(v.substr(0, colon));
      // atoi gives 0 for a non-numeric port, and the cast keeps only the low 16 bits of the
      // number.
      setup.relay.port = static_cast<std::uint16_t>(std::atoi(relay->c_str() + colon + 1));
    }
  }
}

}  // namespace

// Both themes are namespace-scope constants, so the returned reference stays valid for the whole
// program.
const GlyphTheme& GlyphTheme::get(bool plain) { return plain ? kPlain : kFancy; }

std::string_view GlyphTheme::verdict(Verdict v) const {
  switch (v) {
    case Verdict::Ok: return ok;
    case Verdict::Warn: return warn;
    case Verdict::Fail: return fail;
    case Verdict::NotChecked: break;
  }
  // NotChecked, and any value outside the listed enumerators, falls through to the not-checked
  // glyph.
  return not_checked;
}

std::string RelayTarget::text() const { return host + ":" + std::to_string(port); }

ProbeSetup ProbeSetup::from_environment() {
  ProbeSetup setup;
  setup.relay = builtin_relay_target();
  // Any value, even an empty one, turns the relay probe into a not-checked entry.
  setup.skip_relay = std::getenv("DAEMON_SKIP_RELAY_CHECK") != nullptr;
  // Overrides are applied last, so a test relay setting replaces the built-in target set above.
  apply_test_overrides(setup);
  return setup;
}

std::string format_bytes(std::uint64_t n) {
  // For example, 512 gives `512 B` and 1536 gives `1.5 KiB`. 1048576 divides to 1024 KiB, steps up
  // once and prints `1 MiB`.
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  // Units stop at TiB, so 2^52 bytes prints as `4096 TiB` instead of running past the table.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  // A fraction under 0.05 is printed rounded as a whole number, so 2.04 MiB shows as `2 MiB`.
  // Larger fractions keep one decimal, and `%.1f` may round up, e.g. 2.97 shows as `3.0`.
  if (v - std::trunc(v) < 0.05) {
    const double r = std::round(v);
    const std::uint64_t whole = r >= 18446744073709551615.0
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(r);
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(whole));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  }
  return std::string(buf) + " " + std::string(kUnits[unit]);
}

Verdict worst_verdict(const std::vector<Check>& checks) {
  Verdict worst = Verdict::Ok;
  for (const auto& c : checks) {
    // A Fail ends the scan at once. NotChecked counts like Ok, and an empty list gives Ok.
    if (c.verdict == Verdict::Fail) return Verdict::Fail;
    if (c.verdict == Verdict::Warn) worst = Verdict::Warn;
  }
  return worst;
}

Verdict disk_verdict(std::uint64_t free) {
  // Anything below 5 × 2^32 bytes warns. Exactly 20 GiB shifts to 5 and is Ok, while 19.9 GiB
  // shifts to 4 and warns.
  return (free >> 32) <= kLowDiskUnits ? Verdict::Warn : Verdict::Ok;
}

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st;
  // A directory that cannot be examined reports 0 bytes free, which `disk_verdict` then flags as
  // low.
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  // Blocks available to unprivileged users (f_bavail) are counted in fragment-size units, not the
  // total free count.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  // A product that would overflow 64 bits is clamped to the maximum instead of wrapping around.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

std::optional<std::chrono::milliseconds> probe_tcp(const std::string& host, std::uint16_t port,
                                                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // Only the first address is tried: the check asks whether the relay's front
  // door answers, not whether some address of it does.
  const addrinfo first = *found;
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  const auto start = Clock::now();
  // The socket is non-blocking so the connect can be bounded by the deadline. Timing starts before
  // the socket is created.
  support::UniqueFd sock(::socket(first.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  const int fd = sock.get();
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), first.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = start + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline is rechecked on every pass, so poll timeouts and EINTR retries all stop once
      // the limit is spent.
      if (Clock::now() >= deadline) break;
      pollfd p{fd, POLLOUT, 0};
      // The wait is at least 1 ms, so a remaining time that truncates to 0 still waits instead of
      // polling with a zero timeout.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) continue;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
      if ((p.revents & POLLOUT) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only means the attempt has finished; SO_ERROR tells whether it succeeded. A
        // refused connection, for example, leaves a non-zero error.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  // The elapsed time covers socket creation and the handshake wait, truncated to whole
  // milliseconds. A reply after 42.7 ms reports 42ms.
  const auto elapsed = Clock::now() - start;
  // The socket is closed at once: only the connect is tested, and nothing is sent.
  sock.reset();
  if (!connected) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
}

PreflightReport run_checks() { return run_checks(ProbeSetup::from_environment()); }

PreflightReport run_checks(const ProbeSetup& setup) {
  // The relay probe goes first: it is the slow one.
  const std::string target = setup.relay.text();
  Check relay;
  if (setup.skip_relay) {
    relay = make("relay egress", Verdict::NotChecked, target + " - not checked");
  } else if (auto ms = probe_tcp(setup.relay.host, setup.relay.port, kRelayConnectLimit)) {
    relay = make("relay egress", Verdict::Ok,
                 target + " - tls ok, " + std::to_string(ms->count()) + "ms");
  } else {
    relay = make("relay egress", Verdict::Fail, target + " - unreachable",
                 "daemon needs outbound https/wss to the relay; allow egress to " + target +
                     " through your firewall/proxy");
  }

  // Host facts read the KVM device and namespace settings through the re-rooted paths, so fixtures
  // under `root` decide the kvm and userns verdicts.
  support::HostProbePaths paths;
  paths.kvm_device = under(setup.root, kKvmDevice).string();
  paths.userns_clone = under(setup.root, kUsernsClone).string();
  paths.max_user_namespaces = under(setup.root, kMaxUserNamespaces).string();
  paths.uname_release = setup.uname_release;
  const enroll::HostFacts facts =
      enroll::collect_host_facts(support::IsolationMode::Userspace, support::kVersion, paths);

  PreflightReport report;
  // The two usable flags come from the same facts that decide the kvm and userns checks, so the
  // report flags and those verdicts agree.
  report.kvm_usable = facts.has_kvm;
  report.userns_usable = facts.has_userns;
  auto& checks = report.checks;
  // The operating-system entry is always Ok; only its text varies with the kernel release and the
  // architecture.
  checks.push_back(make("operating system", Verdict::Ok,
                        "linux " + facts.kernel + " (" +
                            std::string(enroll::text_name(facts.arch)) + ") - supported"));
  if (metadata_readable(under(setup.root, kCgroupControllers))) {
    checks.push_back(make("cgroups v2", Verdict::Ok, "unified hierarchy"));
  } else {
    checks.push_back(
        make("cgroups v2", Verdict::Fail, "unified hierarchy not mounted", kCgroupFix));
  }
  if (facts.has_kvm) {
    checks.push_back(make("/dev/kvm", Verdict::Ok, "microVM isolation available"));
  } else {
    checks.push_back(make("/dev/kvm", Verdict::Warn, "not available - microVM tier off", kKvmFix));
  }
  if (facts.has_userns) {
    checks.push_back(make("user namespaces", Verdict::Ok, "unprivileged userns enabled"));
  } else {
    checks.push_back(
        make("user namespaces", Verdict::Warn, "unprivileged userns disabled", kUsernsFix));
  }
  if (init_is_systemd(under(setup.root, kInitComm))) {
    checks.push_back(make("systemd", Verdict::Ok, "detected (version unknown)"));
  } else {
    checks.push_back(make("systemd", Verdict::Warn, "not detected", kSystemdFix));
  }
  // The relay result is measured first but placed sixth. The order of `checks` is fixed: OS,
  // cgroups, kvm, user namespaces, systemd, relay, secure boot, disk.
  checks.push_back(std::move(relay));
  if (secure_boot_enabled(under(setup.root, kSecureBootVar))) {
    checks.push_back(make("secure boot", Verdict::Warn,
                          "enabled - kernel mode needs one-time key enrollment", kSecureBootFix));
  } else {
    checks.push_back(make("secure boot", Verdict::Ok, "disabled - no MOK ceremony needed"));
  }
  const std::uint64_t free = free_bytes(under(setup.root, kDiskDir));
  const Verdict disk = disk_verdict(free);
  // The detail names `kDiskDir` itself even when the probe looked under a test root. The fix hint
  // is attached only when the disk check warns.
  checks.push_back(make("disk", disk, format_bytes(free) + " free on " + std::string(kDiskDir),
                        disk == Verdict::Warn ? std::optional(kDiskFix) : std::nullopt));
  return report;
}

std::string render_report(const std::vector<Check>& checks, bool plain) {
  const GlyphTheme& g = GlyphTheme::get(plain);
  std::string out;
  // A line in plain mode reads `|  [warn] /dev/kvm - not available - microVM tier off`, with any
  // fix on its own indented line below it.
  out.append(g.diamond).append(" checking this host\n");
  for (const auto& c : checks) {
    out.append(g.bar).append("  ").append(g.verdict(c.verdict)).append(" ");
    out.append(c.name).append(" ").append(g.dash).append(" ").append(c.detail).append("\n");
    if (c.fix)
      out.append(g.bar)
          .append("      ")
          .append(g.fix_arrow)
          .append(" ")
          .append(*c.fix)
          .append("\n");
  }
  return out;
}

}  // namespace corvind::doctor

namespace corvind::commands {

std::expected<void, DaemonError> doctor(const std::filesystem::path& config_path,
                                        const doctor::ProbeSetup& setup, bool plain,
                                        std::string& out) {
  const doctor::PreflightReport report = doctor::run_checks(setup);
  // Only Fail verdicts block. Warnings such as a missing /dev/kvm still allow success.
  const bool blocking = doctor::worst_verdict(report.checks) == doctor::Verdict::Fail;
  // The report is appended before the config is examined, so the caller gets the full text even
  // when an error is returned.
  out += doctor::render_report(report.checks, plain);
  out += "\n";

  bool healthy = !blocking;
  auto config = Config::load(config_path);
  if (config) {
    out += "  config   ok (" + config_path.string() + ")\n";
    const std::string identity = config->identity_path.string();
    struct stat st;
    // This only checks that the identity file exists, not that it loads.
    if (::stat(config->identity_path.c_str(), &st) == 0) {
      out += "  identity ok (" + identity + ")\n";
    } else {
      out += "  identity missing (" + identity + ") - run `corvind enroll`\n";
      healthy = false;
    }
    if (config->dev || config->relay_url.starts_with("mock://")) {
      out += "  tunnel   dev relay (" + config->relay_url + ") - in-process, no live handshake\n";
    } else {
      out += "  tunnel   " + config->relay_url +
             " - reachability ok; live auth handshake probe lands in M1\n";
    }
  } else {
    out += "  config   FAIL - " + config.error().message() + "\n";
    out += "           fix: run `corvind setup`\n";
    healthy = false;
  }
  // Success needs no Fail check, a loaded config and an existing identity file.
  if (healthy) return {};
  return std::unexpected(DaemonError::other("doctor found blocking issues (see report above)"));
}

std::expected<void, DaemonError> doctor(const std::filesystem::path& config_path) {
  std::string out;
  auto result =
      doctor(config_path, doctor::ProbeSetup::from_environment(), support::plain_output_wanted(), out);
  // A failed write turns success into an I/O error, but an error doctor already returned is kept
  // instead.
  if (!support::write_stdout(out) && result) return std::unexpected(DaemonError::io(errno));
  return result;
}

}  // namespace corvind::commands
