#include "corvind/commands/run.hpp"

#include "corvind/config/config.hpp"
#include "corvind/service/instance_lock.hpp"
#include "corvind/supervisor/supervisor.hpp"
#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/spawn.hpp"

namespace corvind::commands {

namespace {

// Every data stream holds a descriptor, so the soft limit (often 1,024) would
// cap the streams of all workspaces together; the hard limit is what the host
// allows this service. Children (workloads, crun, nft) get the soft limit back.
void raise_open_file_limit() {
  auto limits = support::raise_nofile_limit();
  if (!limits) {
    support::log::warn("corvind::commands", "could not raise the open-file limit",
                       {{"error", support::error_code_text(limits.error())}});
    return;
  }
  support::log::debug("corvind::commands", "open-file limit",
                      {{"soft", limits->soft_now}, {"hard", limits->hard}, {"children", limits->soft_before}});
}

// The process backend opens each workspace below data_dir only when every
// directory from "/" down is one that no one else can change, and refuses the
// open otherwise; the daemon still starts and serves, so the operator is told
// now, not at the first refused workspace.
void warn_if_workspaces_refused(supervisor::Supervisor& supervisor, const std::filesystem::path& data_dir) {
  if (supervisor.backend().kind() != daemon_sandbox::SandboxKind::Process) return;
  auto opened = support::open_trusted_directory(data_dir, false);
  if (opened) return;
  support::log::warn("corvind::commands", "data_dir is not safe for workspaces; every workspace open will be refused",
                     {{"data_dir", data_dir.string()}, {"error", support::refusal_text(opened.error(), "data_dir")}});
}

}  // namespace

boost::asio::awaitable<std::expected<void, DaemonError>> run(std::filesystem::path config_path,
                                                             RunArgs args) {
  raise_open_file_limit();
  auto config = Config::load(config_path);
  if (!config) co_return std::unexpected(config.error());
  if (args.relay_url || args.dev) {
    if (args.relay_url) config->relay_url = std::move(*args.relay_url);
    if (args.dev) config->dev = true;
    if (auto valid = config->validate(); !valid) co_return std::unexpected(valid.error());
  }

  auto lock = acquire_instance_lock(config->data_dir);
  if (!lock) co_return std::unexpected(lock.error());

  const std::filesystem::path data_dir = config->data_dir;
  auto supervisor = supervisor::Supervisor::create(std::move(*config));
  if (!supervisor) {
    lock->release();
    co_return std::unexpected(supervisor.error());
  }
  warn_if_workspaces_refused(*supervisor, data_dir);
  co_await supervisor::run(std::move(*supervisor));
  lock->release();
  co_return std::expected<void, DaemonError>{};
}

}  // namespace corvind::commands
