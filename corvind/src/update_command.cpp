// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvind/update_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>

#include "corvind/update.hpp"
#include "support/blocking.hpp"
#include "support/check.hpp"
#include "support/log.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace corvind {
namespace asio = boost::asio;
using support::log::Level;

namespace {

constexpr std::string_view kSupervisorTarget = "corvind::supervisor";
// Longer periods would overflow the clock; thirty years is "never" for a daemon.
constexpr std::uint64_t kMaxPeriodSecs = 30ull * 365 * 24 * 3600;

// Runs `f` on the blocking pool when the process has a runtime (it always has one
// outside unit tests), else in place.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F& f) {
  if (auto* rt = support::Runtime::current()) co_return co_await support::run_blocking(rt->blocking_pool(), f);
  co_return f();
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
  auto manifest = co_await blocking(fetch);
  if (!manifest) co_return std::unexpected(DaemonError::other(prefix + manifest.error().message()));

  const std::string& current = updater->current_version();
  update::UpdateOutcome outcome{update::UpdateOutcome::Kind::UpToDate, current, {}};
  const bool newer = update::is_newer_version(manifest->latest, current);
  if (args.check) {
    if (newer) outcome = {update::UpdateOutcome::Kind::Available, current, manifest->latest};
  } else if (newer || args.force) {
    systemd::Systemd manager;
    auto install = [&] { return update::install_release(*updater, *manifest, manager); };
    auto installed = co_await blocking(install);
    if (!installed) co_return std::unexpected(DaemonError::other(prefix + installed.error().message()));
    outcome = {update::UpdateOutcome::Kind::Updated, current, manifest->latest};
  }
  std::string text;
  outcome.render(text);
  if (auto written = support::write_stdout(text); !written) co_return std::unexpected(DaemonError::io(written.error()));
  co_return std::expected<void, DaemonError>{};
}

}  // namespace commands

namespace supervisor {

asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                       std::shared_ptr<std::atomic<bool>> cancel) {
  auto created = update::Updater::create(std::move(manifest_url));
  if (!created) {
    support::log::event(Level::Warn, kSupervisorTarget, "auto-update: cannot resolve current exe; task exiting",
                        {{"error", created.error().message()}});
    co_return;
  }
  // The check runs on the blocking pool and may outlive this task when it is
  // stopped mid-transfer: it owns what it uses.
  auto updater = std::make_shared<update::Updater>(std::move(*created));
  updater->set_cancel_flag(cancel);
  auto manager = std::make_shared<systemd::Systemd>();
  auto* rt = support::Runtime::current();
  CORVIND_CHECK(rt != nullptr, "the auto-update task runs inside the runtime");

  const auto period = std::chrono::seconds(std::min(std::max<std::uint64_t>(period_secs, 1), kMaxPeriodSecs));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once and consumed: the first check comes one full
  // period after the start. Later deadlines keep the schedule, so ticks missed
  // during a long check fall due at once afterwards.
  auto deadline = std::chrono::steady_clock::now() + period;
  auto stopping = [&] { return cancel->load(); };
  while (!stopping()) {
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopping()) co_return;
    deadline += period;

    auto check = [updater, manager, cancel]() -> std::expected<std::optional<std::string>, update::UpdateError> {
      auto manifest = updater->fetch_manifest();
      if (!manifest) return std::unexpected(manifest.error());
      if (!update::is_newer_version(manifest->latest, updater->current_version())) return std::nullopt;
      // Stopped while fetching: install nothing. Past this point the swap and the
      // restart request run to their end.
      if (cancel->load()) return std::nullopt;
      auto installed = update::install_release(*updater, *manifest, *manager);
      if (!installed) return std::unexpected(installed.error());
      return manifest->latest;
    };
    auto checking = support::run_blocking_detached(rt->blocking_pool(), std::move(check));
    auto result = co_await std::move(checking);
    if (!result || stopping()) co_return;
    if (!*result) {
      support::log::event(Level::Warn, kSupervisorTarget, "auto-update check failed; will retry next interval",
                          {{"error", result->error().message()}});
    } else if (!**result) {
      support::log::event(Level::Debug, kSupervisorTarget, "auto-update: up to date",
                          {{"version", updater->current_version()}});
    } else {
      support::log::event(Level::Info, kSupervisorTarget, "auto-update: swapped binary + restart issued",
                          {{"from", updater->current_version()}, {"to", ***result}});
    }
  }
}

}  // namespace supervisor
}  // namespace corvind
