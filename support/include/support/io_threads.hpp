// A few event-loop threads for work that should run beside the runtime's own:
// each thread runs an io_context of its own (one thread per context, so what
// runs there needs no strand), and its sockets' readiness is handled on that
// same thread.
//
// Work goes in through a Lease: acquire() picks the context with the fewest
// leases (the lowest-numbered on a tie, so light use stays on one thread) and
// starts its thread if it is not running; the thread keeps running while any
// lease on it is held. A context whose last lease was released ends its
// thread once it has stayed without a lease for the idle period and has run
// everything placed on it (a pending timer keeps the thread until it fires),
// so an idle process holds none of these threads and no work is stranded on
// a context without one. Work is placed on a context only under a lease.
// acquire() never waits for a thread to finish: a lease that finds its
// thread retiring keeps it. A lease may be acquired and released from any
// thread.
//
// The IoThreads must outlive everything that uses its executors (sockets,
// timers, handlers posted to them). Destroying it stops and joins the
// threads and then destroys the contexts with whatever they still hold.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace support {

class IoThreads {
  struct Slot;

 public:
  explicit IoThreads(std::size_t count, std::chrono::steady_clock::duration idle = std::chrono::seconds(10));
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // A hold on one context: its thread runs while the lease exists. Movable;
  // an empty (moved-from or default) lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(o.slot_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    boost::asio::any_io_executor executor() const;
    explicit operator bool() const { return pool_ != nullptr; }
    void release();

   private:
    friend class IoThreads;
    Lease(IoThreads* pool, std::size_t slot) : pool_(pool), slot_(slot) {}
    IoThreads* pool_ = nullptr;
    std::size_t slot_ = 0;
  };

  Lease acquire();

  // Stops and joins every thread; work still queued stays queued and is
  // never run. Leases may still be released afterwards; none may be acquired.
  void stop();

  // Diagnostics: how many of the threads are running now.
  std::size_t running_threads() const;
  std::size_t size() const { return slots_.size(); }

 private:
  void release(std::size_t slot);
  void thread_main(Slot* s);
  void retire_after_idle(std::size_t slot, std::uint64_t gen);

  const std::chrono::steady_clock::duration idle_;
  // Serialises thread starts; the threads themselves never take it, and no
  // thread is joined while it is held.
  std::mutex start_mu_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace support
