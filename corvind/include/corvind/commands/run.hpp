// The `run` command: loads the configuration, applies --relay-url and --dev,
// takes the single-instance lock, builds the supervisor and serves until SIGTERM
// or SIGINT. The lock is released (the pid file stays) on success and on error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "corvind/cli/cli.hpp"
#include "corvind/error.hpp"

namespace corvind::commands {

boost::asio::awaitable<std::expected<void, DaemonError>> run(std::filesystem::path config_path,
                                                             RunArgs args);

}  // namespace corvind::commands
