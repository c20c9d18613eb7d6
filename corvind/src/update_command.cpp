#include "corvind/update_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "corvind/update.hpp"
#include "support/log.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"
#include "support/url_text.hpp"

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
  if (!support::write_stdout(text)) co_return std::unexpected(DaemonError::io(errno));
  co_return std::expected<void, DaemonError>{};
}

}  // namespace commands

namespace supervisor {

struct AutoUpdateHandle::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

void AutoUpdateHandle::stop() {
  if (!state_) return;
  state_->cancel->store(true);
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                       std::shared_ptr<AutoUpdateHandle::State> state) {
  auto updater = update::Updater::create(std::move(manifest_url));
  if (!updater) {
    support::log::event(Level::Warn, kSupervisorTarget, "auto-update: cannot resolve current exe; task exiting",
                        {{"error", updater.error().message()}});
    co_return;
  }
  updater->set_cancel_flag(state->cancel);
  systemd::Systemd manager;
  const auto period = std::chrono::seconds(std::min(std::max<std::uint64_t>(period_secs, 1), kMaxPeriodSecs));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once and consumed: the first check comes one full
  // period after the start. Later deadlines keep the schedule, so ticks missed
  // during a long check fall due at once afterwards.
  auto deadline = std::chrono::steady_clock::now() + period;
  while (!state->cancel->load()) {
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->cancel->load()) co_return;
    deadline += period;

    auto check = [&]() -> std::expected<std::optional<std::string>, update::UpdateError> {
      auto manifest = updater->fetch_manifest();
      if (!manifest) return std::unexpected(manifest.error());
      if (!update::is_newer_version(manifest->latest, updater->current_version())) return std::nullopt;
      if (state->cancel->load()) return std::nullopt;
      auto installed = update::install_release(*updater, *manifest, manager);
      if (!installed) return std::unexpected(installed.error());
      return manifest->latest;
    };
    auto result = co_await blocking(check);
    if (state->cancel->load()) co_return;
    if (!result) {
      support::log::event(Level::Warn, kSupervisorTarget, "auto-update check failed; will retry next interval",
                          {{"error", result.error().message()}});
    } else if (!*result) {
      support::log::event(Level::Debug, kSupervisorTarget, "auto-update: up to date",
                          {{"version", updater->current_version()}});
    } else {
      support::log::event(Level::Info, kSupervisorTarget, "auto-update: swapped binary + restart issued",
                          {{"from", updater->current_version()}, {"to", **result}});
    }
  }
}

std::optional<AutoUpdateHandle> spawn_auto_update(const Config& config, asio::any_io_executor executor) {
  if (!config.auto_update) {
    support::log::event(Level::Info, kSupervisorTarget, "auto-update disabled (config.auto_update = false)");
    return std::nullopt;
  }
  if (config.dev || config.relay_url.starts_with("mock://")) {
    support::log::event(Level::Info, kSupervisorTarget, "auto-update skipped in dev (mock/--dev relay)");
    return std::nullopt;
  }
  auto state = std::make_shared<AutoUpdateHandle::State>(executor);
  asio::co_spawn(state->strand, auto_update_task(config.update_manifest_url, config.update_check_interval_secs, state),
                 asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  support::log::event(Level::Info, kSupervisorTarget, "auto-update enabled; periodic self-update task started",
                      {{"manifest", support::url_without_userinfo(config.update_manifest_url)},
                       {"interval_secs", config.update_check_interval_secs}});
  return AutoUpdateHandle(std::move(state));
}

}  // namespace supervisor
}  // namespace corvind
