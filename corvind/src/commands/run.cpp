#include "corvind/commands/run.hpp"

#include "corvind/config/config.hpp"
#include "corvind/service/instance_lock.hpp"
#include "corvind/supervisor/supervisor.hpp"

namespace corvind::commands {

boost::asio::awaitable<std::expected<void, DaemonError>> run(std::filesystem::path config_path,
                                                             RunArgs args) {
  auto config = Config::load(config_path);
  if (!config) co_return std::unexpected(config.error());
  if (args.relay_url || args.dev) {
    if (args.relay_url) config->relay_url = std::move(*args.relay_url);
    if (args.dev) config->dev = true;
    if (auto valid = config->validate(); !valid) co_return std::unexpected(valid.error());
  }

  auto lock = acquire_instance_lock(config->data_dir);
  if (!lock) co_return std::unexpected(lock.error());

  auto supervisor = supervisor::Supervisor::create(std::move(*config));
  if (!supervisor) {
    lock->release();
    co_return std::unexpected(supervisor.error());
  }
  co_await supervisor::run(std::move(*supervisor));
  lock->release();
  co_return std::expected<void, DaemonError>{};
}

}  // namespace corvind::commands
