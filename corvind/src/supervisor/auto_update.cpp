// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvind/supervisor/auto_update.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>

#include "corvind/service/systemd.hpp"
#include "corvind/update/update.hpp"
#include "support/blocking.hpp"
#include "support/check.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvind {
namespace asio = boost::asio;
using support::log::Level;

namespace {

constexpr std::string_view kSupervisorTarget = "corvind::supervisor";
// Longer periods would overflow the clock; thirty years is "never" for a daemon.
constexpr std::uint64_t kMaxPeriodSecs = 30ull * 365 * 24 * 3600;

// One check and, when newer, the install. It runs on the blocking pool and may
// outlive the task when that is stopped mid-transfer: it owns what it uses.
auto update_check(std::shared_ptr<update::Updater> updater, std::shared_ptr<systemd::Systemd> manager,
                  std::shared_ptr<std::atomic<bool>> cancel) {
  return [updater, manager, cancel]() -> std::expected<std::optional<std::string>, update::UpdateError> {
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
}

}  // namespace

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

    auto check = update_check(updater, manager, cancel);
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
