/*
 * Parses the command line from a fixed table of seven subcommands and their long options into a
 * Cli, or into an outcome that carries stdout text, stderr text and an exit status. Parser::run
 * reads top-level options (help, version, --config) until the first other argument, which names a
 * subcommand or `help`, then parse_subcommand reads that subcommand's options and builds the
 * matching Commands value. Errors print a message, an optional near-miss tip from an edit-distance
 * search, the usage line and status 2. Option values and the raw arguments are wiped once parsed,
 * since one of them may be an enrollment token.
 */
#include "corvind/cli/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "support/output.hpp"
#include "support/text.hpp"
#include "support/version.hpp"

namespace corvind {
namespace {

constexpr std::string_view kAbout = "Velmora customer-hosted compute daemon";

constexpr std::string_view kConfigHelp =
    "Path to the config file. The default is per-OS (Linux: `/etc/daemon/config.toml`; macOS: "
    "under `~/Library/Application Support/daemon`; Windows: under `%PROGRAMDATA%\\daemon`). The "
    "`DAEMON_CONFIG` env var overrides the default when this flag is absent";

// Tags each option with its meaning, so parse_subcommand picks values by tag rather than by
// position; one tag such as Yes, Token or RelayUrl serves several subcommands.
enum class Field {
  Yes, Mode, Token, RelayUrl, ControlPlaneUrl, Plain, Json, Dev, DryRun, Check, Force,
};

// An empty value_name makes the option a flag, whose presence alone counts and which refuses an
// "=value".
struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  Field field;
};

struct SubcommandDef {
  std::string_view name;
  std::string_view help;
  std::vector<OptionDef> options;
};

// Built once on first use; its order is the order of the help listing and of the list in the
// missing-subcommand error, and each name selects the Commands alternative at the end of
// parse_subcommand.
const std::vector<SubcommandDef>& subcommands() {
  static const std::vector<SubcommandDef> defs = {
      {"setup",
       "Interactive setup TUI (PLAN.md §7); flags give non-interactive parity",
       {
           {"yes", "", "Assume \"yes\" to every confirmation (Ansible/Terraform path)", Field::Yes},
           {"mode", "MODE",
            "Isolation mode (`userspace` | `kernel`). See the module note on `--mode`",
            Field::Mode},
           {"token", "TOKEN",
            "Single-use enrollment token (your account's token prefix followed by `enroll_…`) for "
            "the headless / infrastructure-as-code path (PLAN.md §5a)",
            Field::Token},
           {"relay-url", "RELAY_URL",
            "Relay URL to write into the config (`ws://`, `wss://` or `mock://`). Defaults to the "
            "production relay; override it for a self-hosted or staging control plane, e.g. "
            "`corvind setup --relay-url wss://<relay-host>/<path>`. Validated before the config "
            "is written",
            Field::RelayUrl},
           {"control-plane-url", "CONTROL_PLANE_URL",
            "Control-plane HTTP base URL this daemon enrolls against (it POSTs under "
            "`/api/byoi/enroll/`). Defaults to the production control plane; override it for "
            "self-hosted, staging or local use, e.g. `corvind setup --control-plane-url "
            "https://<control-plane-host>`. Distinct from `--relay-url`",
            Field::ControlPlaneUrl},
           {"plain", "", "ASCII-only, no-color rendering (`--plain` / screen-reader mode, PLAN.md §7.2)",
            Field::Plain},
           {"json", "", "Emit JSON progress instead of the rich TUI (PLAN.md §7.2 `--json`)",
            Field::Json},
       }},
      {"enroll",
       "Run only the enrollment flow (re-link / token path)",
       {
           {"token", "TOKEN",
            "Single-use enrollment token (your account's token prefix followed by `enroll_…`), "
            "the supported path today. Tokenless device-link enrollment (PLAN.md §5a) is not "
            "wired yet: without `--token`, `enroll` says so and points at the token flow",
            Field::Token},
       }},
      {"status", "Print daemon status (reads local config + identity state)", {}},
      {"doctor",
       "Re-run preflight + tunnel/auth/module checks (PLAN.md §7.2: doctor IS the setup tool)",
       {}},
      {"run",
       "Serve/supervise: bring up the tunnel + sandboxes + heartbeats (PLAN.md §11 M0). "
       "`--relay-url mock://…` selects the in-process dev relay",
       {
           {"relay-url", "RELAY_URL",
            "Override the relay URL from config. `mock://…` selects the in-process "
            "[`daemon_tunnel::MockRelay`] so `corvind run` comes up with no real infra (PLAN.md "
            "§11 M0)",
            Field::RelayUrl},
           {"dev", "",
            "Run an in-process relay (seeded with this daemon's identity) so `corvind run --dev` "
            "connects, authenticates, and heartbeats end-to-end locally with no external infra "
            "(PLAN.md §11 M1, §8.1). Forces the dev path regardless of the configured relay url",
            Field::Dev},
       }},
      {"uninstall",
       "Clean, reversible uninstall (also unloads the kmod in kernel mode, PLAN.md §6); `--yes` "
       "skips the confirmation, `--dry-run` only describes the plan",
       {
           {"yes", "", "Skip the interactive confirmation", Field::Yes},
           {"dry-run", "",
            "Only print the teardown plan; change nothing (PLAN.md §6 \"clean, reversible\")",
            Field::DryRun},
       }},
      {"update",
       "Self-update from the maker's download host: fetch the manifest, verify the downloaded "
       "executable (size + sha256 over TLS), atomically swap this executable and restart the "
       "service. `--check` only reports; `--force` re-installs the manifest's `latest` even when "
       "the running version already matches",
       {
           {"check", "",
            "Report whether a newer build exists, without downloading or installing anything. "
            "Fetches + parses the manifest only — safe to run anywhere",
            Field::Check},
           {"force", "",
            "Re-install the manifest's `latest` even if the running version already matches "
            "(repair a corrupt binary / forced rollout). The integrity gate (size + sha256) is "
            "**never** bypassed; only the already-up-to-date short-circuit is",
            Field::Force},
       }},
  };
  return defs;
}

// Exact, case-sensitive match; nullptr when no subcommand has that name.
const SubcommandDef* find_subcommand(std::string_view name) {
  for (const auto& s : subcommands())
    if (s.name == name) return &s;
  return nullptr;
}

// Levenshtein distance over two rolling rows, each edit costing 1; "updat" to "update" is 1, and
// "stauts" to "status" is 2, since a swap of neighbours counts as two substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // After the swap `prev` holds the row just finished, which is why the result is read from
    // `prev`; with an empty `a` the loop never runs and the result is b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The candidate nearest to `word`, when it is within two edits.
std::optional<std::string_view> closest(std::string_view word,
                                        const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  // Starting at 3 admits only distances 0 to 2; the strict comparison keeps the earlier candidate
  // on a tie.
  std::size_t best_d = 3;
  for (auto c : candidates) {
    std::size_t d = edit_distance(word, c);
    if (d < best_d) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

// Holds the arguments by reference, so the caller's vector must outlive the parser; `config_`
// records a top-level --config, which any subcommand then uses.
class Parser {
 public:
  Parser(std::string_view program, const std::vector<std::string>& args,
         std::optional<std::string> daemon_config)
      : program_(program), args_(args), daemon_config_(std::move(daemon_config)) {}

  ParseOutcome run();

 private:
  // Help and usage rendering.
  std::string top_usage() const { return "Usage: " + program_ + " [OPTIONS] <COMMAND>"; }
  std::string sub_usage(const SubcommandDef& s) const {
    std::string u = "Usage: " + program_ + " " + std::string(s.name);
    if (!s.options.empty()) u += " [OPTIONS]";
    return u;
  }
  std::string top_help() const;
  std::string sub_help(const SubcommandDef& s) const;

  // Every error goes to stderr with status 2 and nothing on stdout; the tip, when given, sits
  // between the message and the usage line.
  ParseOutcome fail(std::string message, const std::string& usage, std::string tip = {}) const {
    std::string err = "error: " + message + "\n";
    if (!tip.empty()) err += "\n  tip: " + tip + "\n";
    err += "\n" + usage + "\n\nFor more information, try '--help'.\n";
    return ParseOutcome{std::nullopt, "", std::move(err), 2};
  }
  // Help and version texts go to stdout with status 0 and produce no Cli, so the caller exits.
  static ParseOutcome print(std::string out) { return ParseOutcome{std::nullopt, std::move(out), "", 0}; }

  ParseOutcome parse_subcommand(const SubcommandDef& def, std::size_t index);
  ParseOutcome unexpected_top(std::string_view arg) const;
  ParseOutcome unrecognized_subcommand(std::string_view arg) const;

  std::string program_;
  const std::vector<std::string>& args_;
  std::optional<std::string> daemon_config_;
  std::optional<std::string> config_;  // from the command line
};

// Aligns help texts in one column: a spec of width 5 beside a widest spec of 9 gets 9 - 5 + 2 = 6
// spaces; a row with empty help gets no padding.
std::string render_options(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [spec, help] : rows) width = std::max(width, spec.size());
  std::string out;
  for (const auto& [spec, help] : rows) {
    out += "  " + spec;
    if (!help.empty()) out += std::string(width - spec.size() + 2, ' ') + help;
    out += '\n';
  }
  return out;
}

std::string Parser::top_help() const {
  std::string out = std::string(kAbout) + "\n\n" + top_usage() + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& s : subcommands()) cmds.emplace_back(std::string(s.name), std::string(s.help));
  cmds.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  out += render_options(cmds);
  // Shows DAEMON_CONFIG as read, converted lossily to UTF-8; when unset the bracket reads "[env:
  // DAEMON_CONFIG=]".
  std::string config_help = std::string(kConfigHelp) + " [env: DAEMON_CONFIG=" +
                            support::utf8_lossy(daemon_config_.value_or("")) + "] [default: " +
                            default_config_path().string() + "]";
  out += "\nOptions:\n";
  out += render_options({{"    --config <CONFIG>", config_help},
                         {"-h, --help", "Print help"},
                         {"-V, --version", "Print version"}});
  return out;
}

std::string Parser::sub_help(const SubcommandDef& s) const {
  std::string out = std::string(s.help) + "\n\n" + sub_usage(s) + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : s.options) {
    std::string spec = "    --" + std::string(o.name);
    if (!o.value_name.empty()) spec += " <" + std::string(o.value_name) + ">";
    rows.emplace_back(std::move(spec), std::string(o.help));
  }
  rows.emplace_back("-h, --help", "Print help");
  out += render_options(rows);
  return out;
}

ParseOutcome Parser::unexpected_top(std::string_view arg) const {
  std::string tip;
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    // Drops any "=value" so "--confg=x" is compared as "confg"; without '=' find gives npos and
    // the whole name is kept.
    name = name.substr(0, name.find('='));
    // "--confg" is one edit from "config" and gets that tip; a name three or more edits from all
    // three gets none.
    if (auto c = closest(name, {"config", "help", "version"}))
      tip = "a similar argument exists: '--" + std::string(*c) + "'";
  }
  return fail("unexpected argument '" + support::utf8_lossy(arg) + "' found", top_usage(), tip);
}

ParseOutcome Parser::unrecognized_subcommand(std::string_view arg) const {
  std::vector<std::string_view> names;
  for (const auto& s : subcommands()) names.push_back(s.name);
  names.push_back("help");
  std::string tip;
  if (auto c = closest(arg, names)) tip = "a similar subcommand exists: '" + std::string(*c) + "'";
  return fail("unrecognized subcommand '" + support::utf8_lossy(arg) + "'", top_usage(), tip);
}

ParseOutcome Parser::run() {
  // With no arguments at all the full help goes to stderr with status 2, unlike an explicit
  // --help.
  if (args_.empty()) {
    ParseOutcome o = print(top_help());
    o.err = std::move(o.out);
    o.out.clear();
    o.status = 2;
    return o;
  }
  // Top-level options may come in any order before the subcommand; -h or -V returns at once, even
  // after a --config.
  for (std::size_t i = 0; i < args_.size(); ++i) {
    std::string_view a = args_[i];
    if (a == "-h" || a == "--help") return print(top_help());
    if (a == "-V" || a == "--version")
      return print(std::string(support::kProgramName) + " " + std::string(support::kVersion) + "\n");
    // Both "--config PATH" and "--config=PATH" are taken; substr(9) skips the nine characters of
    // "--config=".
    if (a == "--config" || a.starts_with("--config=")) {
      if (config_) return fail("the argument '--config <CONFIG>' cannot be used multiple times", top_usage());
      std::string value;
      if (a == "--config") {
        // A following argument longer than one character that starts with '-' is read as an
        // option, not a value, so a lone "-" is still accepted as a path.
        if (i + 1 >= args_.size() || (args_[i + 1].size() > 1 && args_[i + 1][0] == '-'))
          return fail("a value is required for '--config <CONFIG>' but none was supplied", top_usage());
        value = args_[++i];
      } else {
        value = std::string(a.substr(9));
      }
      // Rejects "--config=" and an empty following argument alike.
      if (value.empty())
        return fail("a value is required for '--config <CONFIG>' but none was supplied", top_usage());
      config_ = std::move(value);
      continue;
    }
    // A lone "-" falls through to the subcommand lookup and is reported as an unrecognized
    // subcommand.
    if (a.starts_with("-") && a != "-") return unexpected_top(a);
    // `help` takes at most one target; "help help" and a bare "help" both print the top help to
    // stdout.
    if (a == "help") {
      if (i + 1 >= args_.size()) return print(top_help());
      std::string_view target = args_[i + 1];
      if (i + 2 < args_.size()) return fail("unexpected argument '" + support::utf8_lossy(args_[i + 2]) + "' found", "Usage: " + program_ + " help [COMMAND]...");
      if (target == "help") return print(top_help());
      if (const auto* def = find_subcommand(target)) return print(sub_help(*def));
      return unrecognized_subcommand(target);
    }
    if (const auto* def = find_subcommand(a)) return parse_subcommand(*def, i + 1);
    return unrecognized_subcommand(a);
  }
  // Reached only when every argument was a --config option, so no subcommand was named.
  std::string list;
  for (const auto& s : subcommands()) {
    if (!list.empty()) list += ", ";
    list += s.name;
  }
  list += ", help";
  return fail("'" + program_ + "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]",
              top_usage());
}

// `index` is the first argument after the subcommand's name; every remaining argument belongs to
// this subcommand.
ParseOutcome Parser::parse_subcommand(const SubcommandDef& def, std::size_t index) {
  std::vector<std::optional<std::string>> values(def.options.size());
  // The token is among the values: none outlives the parse unwiped.
  struct WipeValues {
    std::vector<std::optional<std::string>>& values;
    ~WipeValues() {
      for (auto& v : values) {
        if (v) support::wipe(*v);
      }
    }
  } wipe_values{values};
  std::vector<bool> seen(def.options.size(), false);
  const std::string usage = sub_usage(def);

  for (std::size_t i = index; i < args_.size(); ++i) {
    std::string_view a = args_[i];
    if (a == "-h" || a == "--help") return print(sub_help(def));
    // Only long options are accepted here: short options, positional words and a bare "--" are all
    // errors.
    if (!a.starts_with("--") || a == "--") {
      return fail("unexpected argument '" + support::utf8_lossy(a) + "' found", usage);
    }
    std::string_view body = a.substr(2);
    std::optional<std::string> inline_value;
    // The value is everything after the first '=': "--token=a=b" gives the name "token" and the
    // value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    std::size_t k = 0;
    while (k < def.options.size() && def.options[k].name != body) ++k;
    if (k == def.options.size()) {
      std::vector<std::string_view> names;
      for (const auto& o : def.options) names.push_back(o.name);
      names.push_back("help");
      std::string tip;
      if (auto c = closest(body, names)) tip = "a similar argument exists: '--" + std::string(*c) + "'";
      return fail("unexpected argument '" + support::utf8_lossy(a) + "' found", usage, tip);
    }
    const OptionDef& opt = def.options[k];
    std::string spec = "--" + std::string(opt.name);
    if (!opt.value_name.empty()) spec += " <" + std::string(opt.value_name) + ">";
    // Repeating an option is an error for flags and valued options alike; `seen` also serves later
    // as the flag's value.
    if (seen[k]) return fail("the argument '" + spec + "' cannot be used multiple times", usage);
    seen[k] = true;
    if (opt.value_name.empty()) {
      if (inline_value)
        return fail("unexpected value '" + support::utf8_lossy(*inline_value) + "' for '" + spec +
                        "' found; no more were expected",
                    usage);
      continue;
    }
    if (!inline_value) {
      // The same dash rule as for --config decides whether the next argument may be the value.
      if (i + 1 >= args_.size() || (args_[i + 1].size() > 1 && args_[i + 1][0] == '-'))
        return fail("a value is required for '" + spec + "' but none was supplied", usage);
      inline_value = args_[++i];
    }
    if (!support::is_valid_utf8(*inline_value))
      return fail("invalid UTF-8 was detected in one or more arguments", usage);
    // The mode is checked here, so the later `*parse_mode` for setup cannot meet an error.
    if (opt.field == Field::Mode) {
      if (auto m = parse_mode(*inline_value); !m)
        return fail("invalid value '" + *inline_value + "' for '" + spec + "': " + m.error(), usage);
    }
    values[k] = std::move(inline_value);
    support::wipe(*inline_value);  // a short value is copied, not moved
  }

  // Precedence: a command-line --config, then DAEMON_CONFIG, then the default path; a
  // DAEMON_CONFIG that is set but empty is an error reported with the top-level usage.
  std::string config;
  if (config_) {
    config = *config_;
  } else if (daemon_config_) {
    if (daemon_config_->empty())
      return fail("a value is required for '--config <CONFIG>' but none was supplied", top_usage());
    config = *daemon_config_;
  } else {
    config = default_config_path().string();
  }

  // Returns a copy of the value of the first option with that tag; nullopt when it was not given
  // or the subcommand has no such option.
  auto value_of = [&](Field f) -> std::optional<std::string> {
    for (std::size_t k = 0; k < def.options.size(); ++k)
      if (def.options[k].field == f) return values[k];
    return std::nullopt;
  };
  // The token leaves the parser in a buffer that wipes itself.
  auto secret_of = [&](Field f) -> std::optional<support::SecretBytes> {
    for (std::size_t k = 0; k < def.options.size(); ++k)
      if (def.options[k].field == f && values[k]) return support::SecretBytes::take(*values[k]);
    return std::nullopt;
  };
  // True only when the flag was given; false for a tag the subcommand lacks, such as Dev under
  // setup.
  auto flag = [&](Field f) {
    for (std::size_t k = 0; k < def.options.size(); ++k)
      if (def.options[k].field == f) return static_cast<bool>(seen[k]);
    return false;
  };

  Commands command;
  if (def.name == "setup") {
    SetupArgs s;
    s.yes = flag(Field::Yes);
    if (auto m = value_of(Field::Mode)) s.mode = *parse_mode(*m);
    s.token = secret_of(Field::Token);
    s.relay_url = value_of(Field::RelayUrl);
    s.control_plane_url = value_of(Field::ControlPlaneUrl);
    s.plain = flag(Field::Plain);
    s.json = flag(Field::Json);
    command = std::move(s);
  } else if (def.name == "enroll") {
    command = EnrollArgs{secret_of(Field::Token)};
  } else if (def.name == "status") {
    command = StatusArgs{};
  } else if (def.name == "doctor") {
    command = DoctorArgs{};
  } else if (def.name == "run") {
    command = RunArgs{value_of(Field::RelayUrl), flag(Field::Dev)};
  } else if (def.name == "uninstall") {
    command = UninstallArgs{flag(Field::Yes), flag(Field::DryRun)};
  } else {
    // The final branch takes whatever name the earlier tests did not match; with the table's seven
    // names that is only "update".
    command = UpdateArgs{flag(Field::Check), flag(Field::Force)};
  }
  // Status 0 with empty texts; the caller tells success by the Cli being set.
  return ParseOutcome{Cli{std::filesystem::path(config), std::move(command)}, "", "", 0};
}

}  // namespace

const std::filesystem::path& default_config_path() {
  static const std::filesystem::path p = std::filesystem::path("/etc/daemon") / "config.toml";
  return p;
}

std::expected<IsolationMode, std::string> parse_mode(std::string_view value) {
  const std::string lower = support::ascii_lower(value);
  if (lower == "kernel") return IsolationMode::Kernel;
  if (lower == "userspace") return IsolationMode::Userspace;
  return std::unexpected("unknown mode " + lower + " (expected 'userspace' or 'kernel')");
}

ParseOutcome parse_command_line(std::string_view program, const std::vector<std::string>& args,
                                std::optional<std::string> daemon_config) {
  return Parser(program, args, std::move(daemon_config)).run();
}

// The program name shown in usage and error texts is argv[0]'s file name when that is non-empty
// valid UTF-8, else kProgramName.
Cli Cli::parse(int argc, char** argv) {
  std::string program(support::kProgramName);
  if (argc > 0 && argv[0] != nullptr) {
    std::string first = std::filesystem::path(argv[0]).filename().string();
    if (!first.empty() && support::is_valid_utf8(first)) program = first;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string> env;
  if (const char* v = std::getenv("DAEMON_CONFIG")) env = v;
  auto outcome = parse_command_line(program, args, env);
  // The raw arguments are wiped right after parsing, before a return or an exit, since one of them
  // may hold the token.
  for (auto& a : args) support::wipe(a);  // one of them may be the token
  if (outcome.cli) return std::move(*outcome.cli);
  support::write_stdout(outcome.out);
  support::write_stderr(outcome.err);
  // Reached only for help, version or an error; _Exit skips destructors, so both texts are written
  // first.
  std::_Exit(outcome.status);
}

}  // namespace corvind
