/*
 * Plans and applies first-time setup of the daemon. The command runs the preflight checks and
 * derives a plan from them and the CPU count with build_plan. It then either returns that plan as
 * JSON or prints it as a review. Without --yes, a terminal is asked to confirm and any other input
 * gets a dry run. A confirmed plan writes the config, and an identity key when none exists,
 * through write_initial_config; a token from the arguments or from a prompt is then handed to the
 * enroll command, whose text or error is appended to the output.
 */
#include "corvind/commands/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvind/config/config.hpp"
#include "corvind/commands/enroll.hpp"
#include "enroll/flow.hpp"
#include "enroll/identity.hpp"
#include "support/fd.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"
#include "support/version.hpp"
#include "wsproto/json.hpp"

namespace corvind::setup {
namespace {

namespace fs = std::filesystem;
using doctor::Verdict;

// Upper bound for capacity(): a host with more CPUs still gets at most this many per workspace.
constexpr std::uint32_t kMaxCapacity = 8;

// Returned instead of a prompt when standard input is not a terminal and --yes is absent; nothing
// is applied.
constexpr std::string_view kDryRunText =
    "\n  dry run - nothing written. apply with `corvind setup --yes [--mode MODE]`,\n"
    "  or run `corvind setup` on a terminal to do it interactively.\n";
// Returned when the confirmation is answered no or input ends before an answer; the config is not
// written.
constexpr std::string_view kCancelledText =
    "\n  cancelled - nothing written. re-run `corvind setup` any time.\n";
// Appended after a successful config write; setup itself installs no unit.
constexpr std::string_view kServiceText =
    "  service: systemd unit `corvind.service` - installed + started on `corvind enroll`\n";

// Step verdict as named in the JSON document; Blocked and any value outside the listed ones fall
// through to "blocked".
std::string_view verdict_json(StepVerdict v) {
  switch (v) {
    case StepVerdict::Ok: return "ok";
    case StepVerdict::Skipped: return "skipped";
    case StepVerdict::Blocked: break;
  }
  return "blocked";
}

// Tier label for the review; Process and any unlisted value fall through to the process text,
// which states that it is not isolation.
std::string_view tier_display(wsproto::IsolationTier tier) {
  switch (tier) {
    case wsproto::IsolationTier::MicroVm: return "microVM (KVM)";
    case wsproto::IsolationTier::Container: return "container (OCI)";
    case wsproto::IsolationTier::Process: break;
  }
  return "process (dev - NOT isolation)";
}

SetupStep step(std::string_view id, std::string_view label, std::string detail, StepVerdict v) {
  return SetupStep{std::string(id), std::string(label), std::move(detail), v};
}

// One line from standard input, read a byte at a time so that nothing after the
// line is consumed (the token prompt may read the next one). Nothing at end of
// input with no bytes read; the errno of a read failure. The line may be a
// token, so it grows in a buffer that leaves no copy behind.
std::expected<std::optional<support::SecretBytes>, int> read_stdin_line() {
  support::SecretBytes line;
  bool any = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    any = true;
    // The newline ends the line and is not stored; a last line without one is still returned once
    // input ends.
    if (c == '\n') break;
    line.push_back(static_cast<std::uint8_t>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

// The line without surrounding white space; the intermediate copy is wiped, as
// the line may be a token.
std::string trimmed(std::string_view line) {
  std::string text = support::utf8_lossy(line);
  std::string out(support::trim_white_space(text));
  support::wipe(text);
  return out;
}

void write_prompt(bool plain) { support::write_stdout(doctor::GlyphTheme::get(plain).prompt); }

// Asks the confirmation question; true for yes.
std::expected<bool, DaemonError> confirm(bool plain) {
  write_prompt(plain);
  auto line = read_stdin_line();
  if (!line) return std::unexpected(DaemonError::io(line.error()));
  // End of input with nothing read answers no, so a closed standard input never confirms.
  if (!*line) return false;
  const std::string answer = support::ascii_lower(trimmed((*line)->view()));
  // An empty answer counts as yes, matching the capital Y of the (Y/n) question; "  YES " trims
  // and lowers to "yes" and confirms, while "yep" does not.
  return answer.empty() || answer == "y" || answer == "yes";
}

std::string enrollment_hint() {
  return "\n  next - link this daemon to your Velmora account or org (mint a single-use token in "
         "the dashboard):\n    sudo corvind enroll --token " +
         std::string(enroll::kEnrollTokenPrefix) + "...\n";
}

}  // namespace

// The available CPUs clamped to 1..kMaxCapacity, so a count of 0 gives 1, 4 gives 4 and 16 gives
// 8; build_plan uses it as the CPUs per workspace.
std::uint32_t capacity() {
  const std::size_t cpus = support::available_cpus();
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(cpus, 1, kMaxCapacity));
}

// Builds the plan without side effects. The first step records the preflight result, and a Fail
// verdict ends the plan there as Blocked. Otherwise steps follow for mode, tier, resources, the
// kernel module (kernel mode only), the config write and enrollment, and --yes decides whether the
// outcome is Completed or DryRun. The kernel-module and enroll steps are always Skipped here,
// since other code performs them.
SetupPlan build_plan(const SetupArgs& args, const doctor::PreflightReport& report,
                     std::uint32_t capacity) {
  SetupPlan plan;
  plan.token_supplied = args.token.has_value();
  // Without --mode, userspace is the mode used.
  plan.mode = args.mode.value_or(IsolationMode::Userspace);
  // The strongest tier the host supports: KVM gives microVM, else user namespaces give container,
  // else the process tier.
  plan.tier = report.kvm_usable      ? wsproto::IsolationTier::MicroVm
              : report.userns_usable ? wsproto::IsolationTier::Container
                                     : wsproto::IsolationTier::Process;

  const Verdict worst = doctor::worst_verdict(report.checks);
  std::string detail = std::to_string(report.checks.size()) + " checks, worst verdict " +
                       std::string(doctor::GlyphTheme::get(true).verdict(worst));
  if (worst == Verdict::Warn) detail += " (proceeding; warnings are non-blocking)";
  // The step verdict is taken from the worst check verdict by its numeric value, so both enums
  // must keep the same values in the same order.
  plan.steps.push_back(step("preflight", "preflight probe", std::move(detail),
                            static_cast<StepVerdict>(static_cast<std::uint8_t>(worst))));

  // The first failing check supplies the reason: its suggested fix when it has one, otherwise
  // "name: detail". No further steps are added and the check list is not copied into the plan.
  if (worst == Verdict::Fail) {
    const auto failing = std::find_if(report.checks.begin(), report.checks.end(),
                                      [](const auto& c) { return c.verdict == Verdict::Fail; });
    plan.outcome.kind = SetupOutcome::Kind::Blocked;
    plan.outcome.reason = failing->fix ? *failing->fix : failing->name + ": " + failing->detail;
    return plan;
  }

  plan.report = report.checks;
  const std::string mode_name(support::text_name(plan.mode));
  plan.steps.push_back(step("resolve_mode", "resolve isolation mode",
                            mode_name + (args.mode ? " (from --mode)" : " (recommended default)"),
                            StepVerdict::Ok));
  plan.steps.push_back(step("resolve_tier", "derive isolation tier",
                            std::string(wsproto::wire_name(plan.tier)), StepVerdict::Ok));
  // Only the CPUs per workspace are set here; the workspace count and memory keep the values the
  // plan's resources start with.
  plan.resources.cpus_per_workspace = capacity;
  plan.steps.push_back(step("detect_resources", "detect workspace resources",
                            std::to_string(plan.resources.workspaces) + " workspaces, " +
                                std::to_string(plan.resources.cpus_per_workspace) + " cpus/ws",
                            StepVerdict::Ok));
  if (plan.mode == IsolationMode::Kernel) {
    plan.steps.push_back(step("kernel_module", "build + load qz_guard.ko (DKMS)",
                              "performed by the packaged installer (M4)", StepVerdict::Skipped));
  }
  // With --yes the step reads as done, though the file is actually written later by
  // write_initial_config in the setup command.
  if (args.yes) {
    plan.steps.push_back(step("write_config", "write /etc/daemon/config.toml",
                              "committed by the daemon binary", StepVerdict::Ok));
    plan.outcome.kind = SetupOutcome::Kind::Completed;
  } else {
    plan.steps.push_back(step("write_config", "write /etc/daemon/config.toml",
                              "not written - pass --yes to apply, or run interactively",
                              StepVerdict::Skipped));
    plan.outcome.kind = SetupOutcome::Kind::DryRun;
  }
  plan.steps.push_back(step("enroll", "link this daemon to your Velmora account or org",
                            args.token
                                ? "token path - run by the daemon binary (burned on first use)"
                                : "device-link - run `corvind enroll` to approve in the dashboard",
                            StepVerdict::Skipped));
  return plan;
}

// Pretty-printed JSON of the plan: version, mode, tier, token_supplied, one object per step, and
// an outcome whose detail key appears only when blocked.
std::string render_json(const SetupPlan& plan) {
  std::string out;
  wsproto::json::Writer w(out, wsproto::json::Layout::Pretty);
  w.begin_object();
  w.key("version").string(support::kVersion);
  w.key("mode").string(support::text_name(plan.mode));
  w.key("tier").string(wsproto::wire_name(plan.tier));
  w.key("token_supplied").boolean(plan.token_supplied);
  w.key("steps").begin_array();
  for (const auto& s : plan.steps) {
    w.begin_object();
    w.key("id").string(s.id);
    w.key("label").string(s.label);
    w.key("verdict").string(verdict_json(s.verdict));
    w.key("detail").string(s.detail);
    w.end_object();
  }
  w.end_array();
  w.key("outcome").begin_object();
  switch (plan.outcome.kind) {
    case SetupOutcome::Kind::Completed: w.key("result").string("completed"); break;
    case SetupOutcome::Kind::DryRun: w.key("result").string("dry_run"); break;
    case SetupOutcome::Kind::Blocked:
      w.key("result").string("blocked");
      w.key("detail").string(plan.outcome.reason);
      break;
  }
  w.end_object();
  w.end_object();
  return out;
}

// Review text for the terminal, with glyphs chosen by plain. Each row is bar, padded label and
// value; rows with no separate value carry their text in the label, and the last row is the
// question that confirm() answers.
std::string render_plan_lines(const SetupPlan& plan, bool plain) {
  const doctor::GlyphTheme& g = doctor::GlyphTheme::get(plain);
  std::string out;
  out.append(g.diamond).append(" ready to set up ").append(g.dash).append(" review\n");
  auto line = [&](std::string_view label, std::string_view value = {}) {
    out.append(g.bar).append(label).append(value).append("\n");
  };
  const auto& r = plan.resources;
  std::string capacity_text = std::to_string(r.workspaces) + " workspaces ";
  capacity_text.append(g.middle_dot).append(" ").append(std::to_string(r.cpus_per_workspace));
  capacity_text.append(" cpus ").append(g.middle_dot).append(" ");
  capacity_text.append(doctor::format_bytes(r.memory_per_workspace)).append(" each");

  line("  owner          ", "-");
  line("  mode           ", plan.mode == IsolationMode::Kernel ? "kernel-enforced" : "userspace");
  line("  isolation tier ", tier_display(plan.tier));
  line("  data dir       ", r.data_dir.string());
  line("  capacity       ", capacity_text);
  line("  will create    ", "system user `daemon` (no shell, no home)");
  line("  will write     ", "/etc/daemon/config.toml");
  line("  will install   ", "systemd unit corvind.service");
  line("  identity       ed25519 keypair (never leaves this host)");
  if (plan.mode == IsolationMode::Kernel)
    line("  kernel mode    builds + loads qz_guard.ko (DKMS)");
  line("  proceed? (Y/n)");
  return out;
}

// Generates a new key and writes it as PEM to a file that must not already exist. The chmod,
// write, sync and close steps each run only if the one before succeeded, and the first error is
// the one returned; on any error the file is closed and removed. The directory is then synced so
// the new entry itself reaches the disk.
std::expected<void, enroll::IdentityError> create_key_file(const std::string& path) {
  const enroll::IdentityKey key = enroll::identity::generate();
  const support::SecretBytes pem = enroll::identity::encode_pem(key);
  // O_EXCL with O_NOFOLLOW: a file or link that is already there, even a
  // dangling link, fails the create instead of being written through.
  auto file = support::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return std::unexpected(enroll::IdentityError::io(file.error().value()));
  std::expected<void, std::error_code> done;
  // The create mode passes through the umask, so the mode is set again to exactly owner read and
  // write.
  if (::fchmod(file->get(), 0600) != 0) done = std::unexpected(support::errno_code(errno));
  if (done) done = support::write_all(file->get(), pem.view());
  if (done) done = support::sync_fd(file->get());
  if (done) done = file->close();
  if (!done) {
    // A half-written key would be taken for a real one by the next run.
    file->reset();
    ::unlink(path.c_str());
    return std::unexpected(enroll::IdentityError::io(done.error().value()));
  }
  fs::path dir = fs::path(path).parent_path();
  // A bare file name lives in the working directory, which is synced instead.
  if (dir.empty()) dir = ".";
  if (auto synced = support::sync_directory(dir); !synced)
    return std::unexpected(enroll::IdentityError::io(synced.error().value()));
  return {};
}

// Writes the starting config and, only when none exists, the identity key, appending progress
// lines to out. The key sits beside the config when the config path has a directory, so
// /etc/daemon/config.toml gives /etc/daemon/identity.pem. Validation runs before the save, so a
// bad relay or control-plane URL from the arguments leaves nothing written.
std::expected<void, DaemonError> write_initial_config(const fs::path& config_path,
                                                      const SetupArgs& args, IsolationMode mode,
                                                      std::string& out) {
  Config config = Config::setup_default(mode);
  if (args.relay_url) config.relay_url = *args.relay_url;
  if (args.control_plane_url) config.control_plane_url = *args.control_plane_url;
  if (const fs::path dir = config_path.parent_path(); !dir.empty())
    config.identity_path = dir / "identity.pem";
  if (auto valid = config.validate(); !valid) return valid;
  if (auto saved = config.save(config_path); !saved) return saved;
  out += "\n  wrote " + config_path.string() + " (mode " + std::string(support::debug_name(mode)) +
         ", " + std::to_string(config.max_workspaces) + " workspaces)\n";

  const fs::path& key_path = config.identity_path;
  struct stat st;
  // Any stat failure counts as no key; an existing key is kept and never regenerated, so a second
  // setup leaves an enrolled identity as it was.
  if (::stat(key_path.c_str(), &st) != 0) {
    if (const fs::path dir = key_path.parent_path(); !dir.empty()) {
      std::error_code ec;
      // Missing parent directories are created first, since create_key_file makes only the file
      // itself.
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(DaemonError::io(ec));
    }
    if (auto created = create_key_file(key_path.string()); !created)
      return std::unexpected(DaemonError::other("save identity: " + created.error().message()));
    out += "  generated identity: " + key_path.string() + "\n";
  }
  out += kServiceText;
  return {};
}

// Asks for an enrollment token. End of input, an empty line or a line of only white space all mean
// skip and give nullopt; a read failure becomes an io error.
std::expected<std::optional<support::SecretBytes>, DaemonError> prompt_token(bool plain) {
  support::write_stdout(
      "\n  link this daemon to your Velmora account or org? paste a single-use token (" +
      std::string(enroll::kEnrollTokenPrefix) + "...) or Enter to skip\n");
  write_prompt(plain);
  auto line = read_stdin_line();
  if (!line) return std::unexpected(DaemonError::io(line.error()));
  if (!*line) return std::nullopt;
  std::string token = trimmed((*line)->view());
  if (token.empty()) return std::nullopt;
  return support::SecretBytes::take(token);
}

// Empties the buffer after writing it, so text already shown is not repeated in the string the
// command returns.
void flush_output(std::string& out) {
  support::write_stdout(out);  // a failed write of progress text is not fatal
  out.clear();
}

}  // namespace corvind::setup

namespace corvind::commands {

// Runs setup end to end and returns the text to print. Blocking preflight failures are an error in
// both output forms. JSON mode returns the plan document and applies nothing, even with --yes. A
// failed enrollment is reported inside the returned text rather than as an error, because the
// config has already been written by then.
boost::asio::awaitable<std::expected<std::string, DaemonError>> setup(
    SetupArgs args, std::filesystem::path config_path, bool plain) {
  using ::corvind::setup::SetupOutcome;
  const std::uint32_t cap = ::corvind::setup::capacity();
  const doctor::PreflightReport report = doctor::run_checks();
  const ::corvind::setup::SetupPlan plan = ::corvind::setup::build_plan(args, report, cap);
  const bool blocked = plan.outcome.kind == SetupOutcome::Kind::Blocked;

  if (args.json) {
    // The document describes the plan; nothing is applied in this mode.
    std::string doc = ::corvind::setup::render_json(plan);
    // The error carries the document as well, so a JSON caller still receives the plan.
    if (blocked) {
      co_return std::unexpected(DaemonError::other(
          "preflight has blocking failures: " + plan.outcome.reason + "\n" + doc));
    }
    co_return doc;
  }
  if (blocked) {
    co_return std::unexpected(
        DaemonError::other("preflight has blocking failures: " + plan.outcome.reason));
  }

  std::string out = doctor::render_report(report.checks, plain);
  out += "\n";
  out += ::corvind::setup::render_plan_lines(plan, plain);

  if (!args.yes) {
    // Without --yes and with no terminal on standard input, nothing is asked and the run ends as a
    // dry run.
    if (::isatty(0) == 0) {
      out += ::corvind::setup::kDryRunText;
      co_return out;
    }
    ::corvind::setup::flush_output(out);
    auto yes = ::corvind::setup::confirm(plain);
    if (!yes) co_return std::unexpected(yes.error());
    if (!*yes) {
      out += ::corvind::setup::kCancelledText;
      co_return out;
    }
  }

  if (auto written = ::corvind::setup::write_initial_config(config_path, args, plan.mode, out);
      !written)
    co_return std::unexpected(written.error());

  std::optional<support::SecretBytes> token = std::move(args.token);
  // A token is asked for only on the interactive path; with --yes and no token the enrollment hint
  // is returned instead.
  if (!token && !args.yes) {
    ::corvind::setup::flush_output(out);
    auto asked = ::corvind::setup::prompt_token(plain);
    if (!asked) co_return std::unexpected(asked.error());
    token = std::move(*asked);
  }
  if (!token) {
    out += ::corvind::setup::enrollment_hint();
    co_return out;
  }
  ::corvind::setup::flush_output(out);
  out += "\n";
  EnrollArgs enroll_args{std::move(token)};
  auto enrolling = cmd_enroll(std::move(enroll_args), config_path);
  auto enrolled = co_await std::move(enrolling);
  if (enrolled) {
    out += *enrolled;
  } else {
    out += "  " + enrolled.error().message() + "\n";
  }
  co_return out;
}

}  // namespace corvind::commands
