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
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // Touched only on the slot's own thread.
  asio::steady_timer idle_timer{ctx};
  std::thread thread;
  // Guarded by IoThreads::mu_.
  std::size_t leases = 0;
  std::uint64_t gen = 0;
  bool running = false;  // started and not yet told to end
};

IoThreads::IoThreads(std::size_t count, std::chrono::steady_clock::duration idle) : idle_(idle) {
  CORVIND_CHECK(count > 0, "IoThreads needs at least one thread");
  slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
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
    if (s->thread.joinable()) s->thread.join();
}

std::size_t IoThreads::running_threads() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) n += s->running ? 1 : 0;
  return n;
}

IoThreads::Lease IoThreads::acquire() {
  std::lock_guard start(start_mu_);
  std::size_t pick = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Lease();
    for (std::size_t i = 1; i < slots_.size(); ++i)
      if (slots_[i]->leases < slots_[pick]->leases) pick = i;
    Slot& s = *slots_[pick];
    ++s.leases;
    ++s.gen;  // a pending retirement no longer applies
    if (s.running) return Lease(this, pick);
  }
  Slot& s = *slots_[pick];
  // A retired thread has no lease and no guard left: it is finishing what
  // was queued before it retired, and the join waits only for that.
  if (s.thread.joinable()) s.thread.join();
  s.ctx.restart();
  {
    std::lock_guard lock(mu_);
    s.guard.emplace(s.ctx.get_executor());
    s.running = true;
  }
  try {
    s.thread = std::thread([&s] { s.ctx.run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the caller runs the work where it would have
    // without this pool.
    std::lock_guard lock(mu_);
    s.running = false;
    s.guard.reset();
    --s.leases;
    return Lease();
  }
  return Lease(this, pick);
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
// its guard goes and the thread ends when the queued work is done.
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
