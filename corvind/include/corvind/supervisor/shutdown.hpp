// The shutdown request of `run`: SIGTERM or SIGINT.
//
// ShutdownLatch is a one-way latch that any number of coroutines may wait on,
// from any executor and thread. Once triggered it stays triggered: every wait
// pending at that moment completes, and every later wait completes at once, so a
// signal that arrives while nobody waits (a back-off sleep, a connecting session,
// between two heartbeats) is never lost.
//
// `shutdown_signal()` waits on the process-wide latch. Its first call installs
// the SIGTERM and SIGINT listeners, which trigger the latch; until then both
// signals keep their default action and end the process at once (this covers
// the whole start-up). The listeners stay installed for the rest of the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace corvind::supervisor {

class ShutdownLatch {
 public:
  ShutdownLatch() = default;
  ShutdownLatch(const ShutdownLatch&) = delete;
  ShutdownLatch& operator=(const ShutdownLatch&) = delete;

  // Completes once the latch is triggered, at once when it already is. A wait
  // cancelled by its caller (e.g. the losing side of a race) completes too; the
  // caller then ignores it.
  boost::asio::awaitable<void> wait();
  // Triggers the latch and wakes every pending wait. Thread-safe; idempotent.
  void trigger();
  bool triggered() const;

  struct Waiter;

 private:
  void remove(const Waiter* waiter);

  mutable std::mutex mu_;
  bool triggered_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The process-wide latch behind `shutdown_signal`.
ShutdownLatch& process_shutdown_latch();

// Waits for SIGTERM or SIGINT (see above). When the SIGTERM listener cannot be
// installed it logs ERROR "failed to install SIGTERM handler; treating as
// shutdown" and completes at once; a SIGINT listener that cannot be installed
// completes it at once without a log. Both failures count as a shutdown request.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace corvind::supervisor
