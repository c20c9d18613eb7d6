// The `update` subcommand and the periodic auto-update task that `run` starts.
//
// `update` runs on the main body; its network steps run on the blocking pool.
// The auto-update task runs on its own strand of the worker pool and shares
// nothing with the serving loop; the handle's `stop` may be called from any
// thread and does not wait for the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// A running auto-update task. Stopping cancels it at whatever it waits for (the
// timer or a transfer, which gives up within about a second); it never stops
// between a swap and its restart request, which do not wait on the runtime.
class AutoUpdateHandle {
 public:
  struct State;
  explicit AutoUpdateHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts the periodic self-update task on `executor` unless `auto_update` is off
// or the relay is in-process, logging which (target corvind::supervisor).
std::optional<AutoUpdateHandle> spawn_auto_update(const Config& config,
                                                  boost::asio::any_io_executor executor);

// The task body: checks one full period after it starts, then every period;
// ticks missed during a long check are delivered at once afterwards.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                              std::shared_ptr<AutoUpdateHandle::State> state);

}  // namespace supervisor
}  // namespace corvind
