// The command dispatcher: runs one subcommand and writes its text result to
// standard output. Driven by the main body on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "corvind/cli/cli.hpp"
#include "corvind/error.hpp"

namespace corvind::commands {

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(Commands command,
                                                                  std::filesystem::path config_path);

}  // namespace corvind::commands
