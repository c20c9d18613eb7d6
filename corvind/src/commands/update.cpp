// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvind/commands/update.hpp"

#include <cerrno>
#include <string>
#include <type_traits>

#include "corvind/config/config.hpp"
#include "corvind/service/systemd.hpp"
#include "corvind/update/update.hpp"
#include "support/blocking.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace corvind {
namespace asio = boost::asio;

namespace {

// Runs `*f` on the blocking pool when the process has a runtime (it always has one
// outside unit tests), else in place; `f` is the caller's and outlives the call.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F* f) {
  if (auto* rt = support::Runtime::current()) co_return co_await support::run_blocking(rt->blocking_pool(), *f);
  co_return (*f)();
}

}  // namespace

namespace commands {

asio::awaitable<std::expected<void, DaemonError>> update(std::filesystem::path config_path, UpdateArgs args) {
  std::string manifest_url(kDefaultUpdateManifestUrl);
  if (auto config = Config::load(config_path)) manifest_url = config->update_manifest_url;

  auto updater = update::Updater::create(std::move(manifest_url));
  if (!updater) co_return std::unexpected(DaemonError::other(updater.error().message()));

  const std::string prefix = args.check ? "update check failed: " : "update failed: ";
  auto fetch = [&] { return updater->fetch_manifest(); };
  auto manifest = co_await blocking(&fetch);
  if (!manifest) co_return std::unexpected(DaemonError::other(prefix + manifest.error().message()));

  const std::string& current = updater->current_version();
  update::UpdateOutcome outcome{update::UpdateOutcome::Kind::UpToDate, current, {}};
  const bool newer = update::is_newer_version(manifest->latest, current);
  if (args.check) {
    if (newer) outcome = {update::UpdateOutcome::Kind::Available, current, manifest->latest};
  } else if (newer || args.force) {
    systemd::Systemd manager;
    auto install = [&] { return update::install_release(*updater, *manifest, manager); };
    auto installed = co_await blocking(&install);
    if (!installed) co_return std::unexpected(DaemonError::other(prefix + installed.error().message()));
    outcome = {update::UpdateOutcome::Kind::Updated, current, manifest->latest};
  }
  std::string text;
  outcome.render(text);
  if (auto written = support::write_stdout(text); !written) co_return std::unexpected(DaemonError::io(written.error()));
  co_return std::expected<void, DaemonError>{};
}

}  // namespace commands

}  // namespace corvind
