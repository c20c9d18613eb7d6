// The `update` subcommand and the periodic auto-update task that `run` starts.
//
// `update` runs on the main body; its network steps run on the blocking pool.
// The auto-update task runs on a strand of the worker pool and shares nothing
// with the serving loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvind/cli.hpp"
#include "corvind/config.hpp"
#include "corvind/error.hpp"

namespace corvind {

namespace commands {
// Loads the configuration for its manifest URL (any failure: the built-in
// default, silently), then checks or installs; prints the outcome.
boost::asio::awaitable<std::expected<void, DaemonError>> update(std::filesystem::path config_path,
                                                                UpdateArgs args);
}  // namespace commands

namespace supervisor {

// How the auto-update task is told to stop: `requested` is set (a transfer in
// progress sees it within about a second), then `wake` is cancelled on the
// task's strand. No cancellation slot is involved, so nothing the task waits on
// can outlive what stops it; the flag is shared on its own because a check may
// outlive the task.
struct AutoUpdateStop {
  explicit AutoUpdateStop(boost::asio::any_io_executor strand) : wake(std::move(strand)) {}
  std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer wake;
};

// The periodic self-update task: checks one full period after it starts, then
// every period; ticks missed during a long check are delivered at once after it.
// Run it on the strand of `stop->wake`. When stopped it ends at its timer at
// once, or within about a second of a transfer in progress; a swap and its
// restart request never wait on the runtime, so a stop never falls between them.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                              std::shared_ptr<AutoUpdateStop> stop);

}  // namespace supervisor
}  // namespace corvind
