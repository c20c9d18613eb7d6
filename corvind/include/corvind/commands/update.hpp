// The `update` subcommand: runs on the main body; its network steps run on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "corvind/cli/cli.hpp"
#include "corvind/error.hpp"

namespace corvind::commands {

// Loads the configuration for its manifest URL (any failure: the built-in
// default, silently), then checks or installs; prints the outcome.
boost::asio::awaitable<std::expected<void, DaemonError>> update(std::filesystem::path config_path,
                                                                UpdateArgs args);

}  // namespace corvind::commands
