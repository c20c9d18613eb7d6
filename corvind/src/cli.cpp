/*
 * Supplies the default configuration path, the isolation-mode parse and the process entry that
 * passes the arguments after argv[0], with the DAEMON_CONFIG variable, to parse_command_line, then
 * returns its Cli or prints its texts and exits with its status.
 */
#include "corvind/cli.hpp"

#include <cstdlib>

#include "support/output.hpp"

namespace corvind {

const std::filesystem::path& default_config_path() {
  static const std::filesystem::path p = std::filesystem::path("/etc/daemon") / "config.toml";
  return p;
}

std::expected<IsolationMode, std::string> parse_mode(std::string_view value) {
  std::string lower(value);
  // Only ASCII capitals are lowered, so "KERNEL" matches and any other byte passes unchanged into
  // the error text.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "kernel") return IsolationMode::Kernel;
  if (lower == "userspace") return IsolationMode::Userspace;
  return std::unexpected("unknown mode " + lower + " (expected 'userspace' or 'kernel')");
}

ParseOutcome parse_command_line(std::string_view, const std::vector<std::string>&,
                                std::optional<std::string>) {
  return ParseOutcome{std::nullopt, "", "error: command line not built yet\n", 2};
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string> env;
  if (const char* v = std::getenv("DAEMON_CONFIG")) env = v;
  auto outcome = parse_command_line("corvind", args, env);
  if (outcome.cli) return std::move(*outcome.cli);
  support::write_stdout(outcome.out);
  support::write_stderr(outcome.err);
  // Both texts are written first, because _Exit skips destructors and atexit handlers.
  std::_Exit(outcome.status);
}

}  // namespace corvind
