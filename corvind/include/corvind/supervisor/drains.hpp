// Connections that drain beside the live one. When a session ends, its
// connection's close goes on in the background (what was queued for the relay
// still leaves, then the GoAway) while the serving loop connects again at once,
// so the host stays reachable. A relay chooses when to say GoAway and how
// slowly to read, so the number of such drains is bounded: at most
// kMostDrains drain beside the live connection, and a further one cuts the
// oldest (WARN "too many connections draining; cutting the oldest" with the
// bytes it had not delivered).
//
// The Supervisor owns the one Drains of a run; sessions hand it their
// connection once its close has begun. A drain is seen only through a
// DrainingConnection, so the registry knows nothing of the multiplexer. Any
// thread; the lock is never held while a connection is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace corvind::supervisor {

// The most connections that drain beside the live one.
inline constexpr std::size_t kMostDrains = 2;

// What the registry asks of a connection whose close has begun.
struct DrainingConnection {
  // Bytes queued for the relay that it has not acknowledged yet.
  std::function<std::uint64_t()> undelivered;
  // Whether the close is over (delivered, cut, or ended any other way).
  std::function<bool()> transport_closed;
  // Ends it now, dropping what is still queued.
  std::function<void()> cut;
};

class Drains {
 public:
  explicit Drains(std::size_t most = kMostDrains) : most_(most) {}
  Drains(const Drains&) = delete;
  Drains& operator=(const Drains&) = delete;

  // Takes a connection whose close has begun. Those whose close is over are
  // forgotten first; if more than `most` then remain, the oldest are cut.
  void add(DrainingConnection connection);

  // Connections still draining (those whose close is over are forgotten).
  std::size_t draining();

 private:
  void forget_closed_locked();

  const std::size_t most_;
  std::mutex mu_;
  std::deque<DrainingConnection> drains_;  // oldest first; under mu_
};

}  // namespace corvind::supervisor
