/*
 * Turns SIGTERM or SIGINT into a one-time, process-wide shutdown wake-up for every coroutine
 * waiting on it. shutdown_signal installs the signal listeners once, on the runtime's workers when
 * a runtime is current, then waits on the latch. Each wait registers its own one-slot channel
 * under the latch's lock; trigger sets the flag once and sends to every registered channel outside
 * the lock. A wait that starts after the trigger returns at once, and failing to add either signal
 * triggers the latch immediately.
 */
#include "corvind/supervisor/shutdown.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/runtime.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

// One pending wait: a one-slot channel, so a wake-up sent before the waiter
// reaches its receive is kept rather than lost.
struct ShutdownLatch::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

asio::awaitable<void> ShutdownLatch::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  bool already = false;
  {
    std::lock_guard lock(mu_);
    already = triggered_;
    // Checking the flag and registering under the same lock that trigger holds while swapping the
    // list means a trigger is either seen here or finds this waiter, so no wake-up is lost.
    if (!already) waiters_.push_back(waiter);
  }
  if (already) co_return;
  // Removes the waiter however the wait ends, cancellation included; after a trigger the list has
  // been swapped out, so the erase finds nothing.
  struct Deregister {
    ShutdownLatch* latch;
    const Waiter* waiter;
    ~Deregister() { latch->remove(waiter); }
  } deregister{this, waiter.get()};
  // The error code is ignored: a wake-up and an aborted receive both end the wait.
  auto [ec] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void ShutdownLatch::trigger() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (triggered_) return;
    triggered_ = true;
    // Sending happens after the lock is released, so no channel operation runs while the lock is
    // held.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->channel.try_send(boost::system::error_code{});
}

bool ShutdownLatch::triggered() const {
  std::lock_guard lock(mu_);
  return triggered_;
}

void ShutdownLatch::remove(const Waiter* waiter) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.get() == waiter; });
}

ShutdownLatch& process_shutdown_latch() {
  static ShutdownLatch latch;
  return latch;
}

namespace {

// Installed once; never destroyed (the runtime's io_context may be gone by the
// time static destructors run).
std::once_flag g_install_once;
asio::signal_set* g_signals = nullptr;

void arm(asio::signal_set* signals) {
  signals->async_wait([signals](const boost::system::error_code& ec, int) {
    // Only an aborted wait stops the re-arming; each other completion triggers the latch, whose
    // repeat triggers do nothing.
    if (ec == asio::error::operation_aborted) return;
    process_shutdown_latch().trigger();
    arm(signals);
  });
}

void install_listeners(const asio::any_io_executor& fallback) {
  asio::any_io_executor ex = fallback;
  if (auto* rt = support::Runtime::current()) ex = rt->workers();
  auto* signals = g_signals = new asio::signal_set(ex);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    support::log::error("corvind::supervisor", "failed to install SIGTERM handler; treating as shutdown",
                        {{"error", support::error_code_text(ec)}});
    process_shutdown_latch().trigger();
    return;
  }
  signals->add(SIGINT, ec);
  // A failed SIGINT add also counts as shutdown; SIGTERM stays added but the set is never armed.
  if (ec) {
    process_shutdown_latch().trigger();
    return;
  }
  arm(signals);
}

}  // namespace

asio::awaitable<void> shutdown_signal() {
  auto ex = co_await asio::this_coro::executor;
  std::call_once(g_install_once, [&] { install_listeners(ex); });
  co_await process_shutdown_latch().wait();
}

}  // namespace corvind::supervisor
