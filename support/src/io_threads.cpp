#include "support/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "support/check.hpp"

namespace support {

namespace asio = boost::asio;

struct IoThreads::Slot {
  // One thread runs it: the scheduler may then keep its own posts in a
  // thread-private queue.
  asio::io_context ctx{1};
  // Touched only on the slot's own thread.
  asio::steady_timer idle_timer{ctx};
  // Guarded by IoThreads::start_mu_.
  std::thread thread;
  // Guarded by IoThreads::mu_.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::size_t leases = 0;
  std::uint64_t gen = 0;
  bool running = false;  // holds its guard: wanted until it has been idle
  bool alive = false;    // the thread is in its loop (it may be finishing work)
};

IoThreads::IoThreads(std::size_t count, std::chrono::steady_clock::duration idle) : idle_(idle) {
  CORVIND_CHECK(count > 0, "IoThreads needs at least one thread");
  slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  std::vector<std::thread> ending;
  {
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& s : slots_) {
        s->running = false;
        s->guard.reset();
        s->ctx.stop();
      }
    }
    for (auto& s : slots_)
      if (s->thread.joinable()) ending.push_back(std::move(s->thread));
  }
  for (auto& t : ending) t.join();
}

std::size_t IoThreads::running_threads() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) n += s->running ? 1 : 0;
  return n;
}

// A retired thread runs on until its context has no work left (timers still
// pending, handlers still queued): nothing placed on it is dropped. When its
// run ends it looks once more whether a lease came meanwhile and, if so, runs
// on instead of ending.
void IoThreads::thread_main(Slot* s) {
  for (;;) {
    s->ctx.run();
    std::lock_guard lock(mu_);
    if (!s->running || stopped_) {
      s->alive = false;
      return;
    }
    s->ctx.restart();
  }
}

IoThreads::Lease IoThreads::acquire() {
  std::thread ended;
  Lease lease;
  {
    std::lock_guard start(start_mu_);
    std::size_t pick = 0;
    Slot* s = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Lease();
      for (std::size_t i = 1; i < slots_.size(); ++i)
        if (slots_[i]->leases < slots_[pick]->leases) pick = i;
      s = slots_[pick].get();
      ++s->leases;
      ++s->gen;  // a pending retirement no longer applies
      if (!s->running) {
        s->running = true;
        s->guard.emplace(s->ctx.get_executor());
      }
      // A thread still in its loop (running, or retired and finishing its
      // work) carries the lease: it is never waited for here.
      if (s->alive) return Lease(this, pick);
      s->alive = true;
    }
    // The slot's last thread has left its loop (or there was none): it only
    // has to return, so it is joined outside the locks below.
    ended = std::move(s->thread);
    s->ctx.restart();
    try {
      s->thread = std::thread([this, s] { thread_main(s); });
      lease = Lease(this, pick);
    } catch (const std::system_error&) {
      // No thread to be had: the caller runs the work where it would have
      // without this pool.
      std::lock_guard lock(mu_);
      s->running = false;
      s->alive = false;
      s->guard.reset();
      --s->leases;
    }
  }
  if (ended.joinable()) ended.join();
  return lease;
}

void IoThreads::release(std::size_t slot) {
  std::lock_guard lock(mu_);
  Slot& s = *slots_[slot];
  CORVIND_CHECK(s.leases > 0, "IoThreads lease count underflow");
  if (--s.leases > 0 || stopped_ || !s.running) return;
  const std::uint64_t gen = ++s.gen;
  asio::post(s.ctx, [this, slot, gen] { retire_after_idle(slot, gen); });
}

// On the slot's thread: once the slot has had no lease for the idle period,
// its guard goes and the thread ends when the queued work is done (a timer
// still pending keeps it until it has run).
void IoThreads::retire_after_idle(std::size_t slot, std::uint64_t gen) {
  Slot& s = *slots_[slot];
  s.idle_timer.expires_after(idle_);
  s.idle_timer.async_wait([this, slot, gen](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mu_);
    Slot& s = *slots_[slot];
    if (s.gen != gen || s.leases > 0 || !s.running) return;
    s.running = false;
    s.guard.reset();
  });
}

IoThreads::Lease& IoThreads::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    slot_ = o.slot_;
    o.pool_ = nullptr;
  }
  return *this;
}

boost::asio::any_io_executor IoThreads::Lease::executor() const {
  CORVIND_CHECK(pool_ != nullptr, "executor of an empty IoThreads lease");
  return pool_->slots_[slot_]->ctx.get_executor();
}

void IoThreads::Lease::release() {
  if (pool_ == nullptr) return;
  auto* pool = pool_;
  pool_ = nullptr;
  pool->release(slot_);
}

}  // namespace support
