/*
 * Builds a Supervisor from a validated config, an identity key (loaded from disk, or generated for
 * this run when none is there), a sandbox backend chosen from the detected isolation capabilities,
 * and an opened audit log. `run` then reports readiness to systemd, starts the optional
 * self-update task and awaits `serve_loop`. `serve_loop` races each relay session against the
 * shutdown signal, sharing a SessionProgress between the session and `shutdown_while_connecting`
 * to decide who ends it. Between sessions it sleeps with a doubling back-off that shutdown can
 * interrupt.
 */
#include "corvind/supervisor/supervisor.hpp"
#include "log_target.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cancellable_task.hpp"
#include "corvind/service/notify.hpp"
#include "corvind/supervisor/auto_update.hpp"
#include "corvind/supervisor/shutdown.hpp"
#include "sandbox/factory.hpp"
#include "sandbox/probe.hpp"
#include "support/check.hpp"
#include "support/log.hpp"
#include "support/quote.hpp"
#include "support/runtime.hpp"
#include "support/test_settings.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kEphemeralIdentityWarning =
    "no identity key on disk; generating an ephemeral dev identity (run `corvind enroll` to persist a "
    "real one)";

asio::awaitable<void> sleep_for(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // The error is ignored, so a cancelled wait ends the sleep early like an expired one.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Completes with the shutdown signal while the session is still connecting.
// Once the session runs it sees the signal itself and finishes its teardown, so
// this side then waits until the session's completion cancels it.
asio::awaitable<void> shutdown_while_connecting(ServeHooks* hooks, SessionProgress* progress) {
  auto signal = hooks->shutdown();
  co_await std::move(signal);
  // Before the session marks itself running, nothing else will answer the signal, so this side
  // wins the race and records that the attempt was given up.
  if (!progress->running) {
    progress->abandoned = true;
    co_return;
  }
  // A timer at the maximum time point never fires; only cancellation by the `||` race, when the
  // session completes, ends this wait.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Test builds can sleep a fixed number of milliseconds instead of each
// back-off (support/test_settings.hpp), so a test can drop the relay many times
// in seconds; the back-off still grows and is logged as in the product.
asio::awaitable<void> backoff_sleep(std::chrono::seconds duration) {
  // When the setting is present, its milliseconds replace `duration`, whatever that is.
  if (auto ms = support::test_settings::milliseconds(support::test_settings::Setting::BackoffMs)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return;
  }
  auto sleeping = sleep_for(duration);
  co_await std::move(sleeping);
}

}  // namespace

std::string url_for_log(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority = url.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_start);
  // The last `@` is used, so user-info that itself contains `@` is still removed whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += url.substr(authority_start + at + 1);
  return out;
}

bool uses_in_process_relay(const Config& config) {
  return config.dev || std::string_view(config.relay_url).starts_with("mock://");
}

std::chrono::seconds next_backoff(std::chrono::seconds current) {
  // Doubles the delay but never past kMaxBackoff: once `current * 2` would exceed it, the result
  // stays at kMaxBackoff.
  return current * 2 <= kMaxBackoff ? current * 2 : kMaxBackoff;
}

wsproto::IsolationTier Supervisor::tier() const { return daemon_sandbox::isolation_tier(backend_->kind()); }

std::expected<Supervisor, DaemonError> Supervisor::create(Config config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());

  std::optional<enroll::IdentityKey> identity;
  struct stat st{};
  // A failing stat for any reason, not only a missing file, leads to the ephemeral identity; a
  // file that exists but cannot be loaded is an error.
  if (::stat(config.identity_path.c_str(), &st) == 0) {
    auto loaded = enroll::identity::load(config.identity_path.string());
    if (!loaded) return std::unexpected(DaemonError::other("load identity: " + loaded.error().message()));
    identity.emplace(std::move(*loaded));
  } else {
    support::log::warn(kTarget, kEphemeralIdentityWarning,
                       {{"path", support::quoted(config.identity_path.string())}});
    identity.emplace(enroll::identity::generate());
  }

  auto backend = daemon_sandbox::build_sandbox_backend(daemon_sandbox::detect_isolation_caps());

  // Opened last, so an unopenable audit log fails creation after the identity and backend are
  // already built.
  auto audit = audit::AuditLog::open(config.audit_log_path);
  if (!audit) return std::unexpected(DaemonError::other("open audit log: " + audit.error().message()));

  Supervisor sup(std::move(config), std::move(*identity), std::move(backend), std::move(*audit));
  support::log::info(kTarget, "supervisor initialized",
                     {{"tier", wsproto::log_name(sup.tier())},
                      {"relay", url_for_log(sup.config_.relay_url)},
                      {"mode", support::debug_name(sup.config_.mode)}});
  return sup;
}

asio::awaitable<void> serve_loop(ServeHooks hooks) {
  // The back-off carries over from one session to the next; nothing in the loop resets it.
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    SessionProgress progress;
    auto session = hooks.session(&progress);
    auto stop = shutdown_while_connecting(&hooks, &progress);
    // The `||` operator cancels whichever side has not finished once the other completes.
    auto race = std::move(session) || std::move(stop);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return;  // abandoned while connecting
    const SessionResult& result = std::get<0>(outcome);
    // A successful result holding false means the session itself ended on shutdown; true means the
    // tunnel dropped.
    if (result && !*result) co_return;  // the session saw the shutdown signal
    if (result) {
      support::log::warn(kTarget, "tunnel down; reconnecting", {{"backoff_secs", backoff.count()}});
    } else {
      support::log::error(kTarget, "session error; retrying",
                          {{"error", result.error().message()}, {"backoff_secs", backoff.count()}});
    }
    auto sleep = hooks.sleep(backoff);
    auto signal = hooks.shutdown();
    auto wait = std::move(sleep) || std::move(signal);
    auto woke = co_await std::move(wait);
    // A shutdown during the back-off sleep ends the loop without another attempt.
    if (woke.index() == 1) co_return;
    backoff = next_backoff(backoff);
  }
}

namespace {
class AutoUpdateTask final : public AutoUpdateHandle {
 public:
  explicit AutoUpdateTask(const asio::any_io_executor& ex) : task(ex) {}
  void stop() override {
    // The flag makes a transfer in progress give up; the cancellation ends
    // whatever the task waits for.
    cancel->store(true);
    task.stop();
  }
  CancellableTask task;
  // Shared with the running task so the flag stays valid even after this handle is destroyed.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};
}  // namespace

std::unique_ptr<AutoUpdateHandle> spawn_auto_update(const Config& config) {
  if (!config.auto_update) {
    support::log::info(kTarget, "auto-update disabled (config.auto_update = false)");
    return nullptr;
  }
  // Returns null when there is nothing to stop: disabled by config, or the relay is in-process.
  if (uses_in_process_relay(config)) {
    support::log::info(kTarget, "auto-update skipped in dev (mock/--dev relay)");
    return nullptr;
  }
  support::log::info(kTarget, "auto-update enabled; periodic self-update task started",
                     {{"manifest", url_for_log(config.update_manifest_url)},
                      {"interval_secs", config.update_check_interval_secs}});
  auto* rt = support::Runtime::current();
  // The task runs on the runtime's worker executor, so a runtime must be current.
  CORVIND_CHECK(rt != nullptr, "run has a runtime");
  auto handle = std::make_unique<AutoUpdateTask>(rt->workers());
  handle->task.spawn(
      auto_update_task(config.update_manifest_url, config.update_check_interval_secs, handle->cancel));
  return handle;
}

asio::awaitable<void> run(Supervisor supervisor) {
  systemd::notify(systemd::NotifyState::ready());
  systemd::notify(systemd::NotifyState::status("serving"));
  // The self-update task lives for the whole run, beside the sessions.
  std::unique_ptr<AutoUpdateHandle> auto_update = spawn_auto_update(supervisor.config());

  // The session hook captures `supervisor` by reference; it lives in this coroutine's frame, which
  // outlasts the awaited `serve_loop`.
  ServeHooks hooks{
      .session = [&supervisor](SessionProgress* p) { return run_session(&supervisor, p); },
      .sleep = &backoff_sleep,
      .shutdown = &shutdown_signal,
  };
  auto serving = serve_loop(std::move(hooks));
  co_await std::move(serving);

  // Stopped only after serving ends, so self-update runs beside every session and reconnect.
  if (auto_update) auto_update->stop();
  systemd::notify(systemd::NotifyState::stopping());
  support::log::info(kTarget, "supervisor shut down cleanly");
}

}  // namespace corvind::supervisor
