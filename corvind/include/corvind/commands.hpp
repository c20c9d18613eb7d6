// The command dispatcher: runs one subcommand and writes its text result to
// standard output. Driven by the main body on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "corvind/cli.hpp"
#include "corvind/error.hpp"

namespace corvind::commands {

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(Commands command,
                                                                  std::filesystem::path config_path);

// The `run` command: loads the configuration, applies --relay-url and --dev,
// takes the single-instance lock, builds the supervisor and serves until SIGTERM
// or SIGINT. The lock is released (the pid file stays) on success and on error.
boost::asio::awaitable<std::expected<void, DaemonError>> run(std::filesystem::path config_path,
                                                             RunArgs args);

// True when command output should be plain text: NO_COLOR present (any value), or
// standard output is not a terminal. Separate from the log colour rule.
bool plain_output_wanted();

}  // namespace corvind::commands
