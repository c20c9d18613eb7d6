// The command line: `corvind [--config <CONFIG>] <COMMAND> [command options]`.
//
// `Cli::parse` is called once by the main body; help, version and every refused
// command line are answered here and end the process (0 or 2). `parse_command_line`
// is the same parse as plain code over given arguments, for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/isolation_mode.hpp"
#include "support/secret.hpp"

namespace corvind {

using support::IsolationMode;

struct SetupArgs {
  bool yes = false;
  std::optional<IsolationMode> mode;
  std::optional<support::SecretBytes> token;
  std::optional<std::string> relay_url;
  std::optional<std::string> control_plane_url;
  bool plain = false;
  bool json = false;
};
struct EnrollArgs {
  std::optional<support::SecretBytes> token;
};
struct StatusArgs {};
struct DoctorArgs {};
struct RunArgs {
  std::optional<std::string> relay_url;
  bool dev = false;
};
struct UninstallArgs {
  bool yes = false;
  bool dry_run = false;
};
struct UpdateArgs {
  bool check = false;
  bool force = false;
};

// Alternatives in the order of the subcommands.
using Commands =
    std::variant<SetupArgs, EnrollArgs, StatusArgs, DoctorArgs, RunArgs, UninstallArgs, UpdateArgs>;

struct Cli {
  std::filesystem::path config;
  Commands command;

  // Parses the process arguments; returns only for a command to run.
  static Cli parse(int argc, char** argv);
};

// The outcome of a parse: either a Cli to run, or text for one stream and an exit status.
struct ParseOutcome {
  std::optional<Cli> cli;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (refusals)
  int status = 0;
};

// `args` holds the arguments after the program's name. `daemon_config` is the value
// of DAEMON_CONFIG (nullopt: unset). `program` names the program in usage lines.
ParseOutcome parse_command_line(std::string_view program, const std::vector<std::string>& args,
                                std::optional<std::string> daemon_config);

// The value parser of `--mode`.
std::expected<IsolationMode, std::string> parse_mode(std::string_view value);

// "/etc/daemon/config.toml", computed once per process.
const std::filesystem::path& default_config_path();

}  // namespace corvind
