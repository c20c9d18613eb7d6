#include "support/idle_trim.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace support {

using Clock = std::chrono::steady_clock;

struct IdleTrim::State : std::enable_shared_from_this<State> {
  std::atomic<std::size_t> running{0};
  Clock::duration idle{};
  std::function<void()> trim;
  std::mutex mu;
  bool armed = false;        // guarded by mu
  Clock::time_point last_end;  // guarded by mu

  // The timer owns itself through its handler: it goes with the handler,
  // also when its executor's context is destroyed first.
  void wait(std::shared_ptr<boost::asio::steady_timer> timer, Clock::time_point when) {
    timer->expires_at(when);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
      {
        std::lock_guard lock(self->mu);
        if (ec || self->running.load() != 0) {
          self->armed = false;
          return;
        }
        const auto due = self->last_end + self->idle;
        if (Clock::now() < due) {
          self->wait(timer, due);
          return;
        }
        self->armed = false;
      }
      self->trim();
    });
  }
};

IdleTrim::IdleTrim(Clock::duration idle, std::function<void()> trim) : state_(std::make_shared<State>()) {
  state_->idle = idle;
  state_->trim = trim ? std::move(trim) : [] { ::malloc_trim(0); };
}

void IdleTrim::started() { ++state_->running; }

void IdleTrim::ended(const boost::asio::any_io_executor& ex) {
  if (--state_->running != 0) return;
  std::lock_guard lock(state_->mu);
  state_->last_end = Clock::now();
  if (state_->armed) return;  // the pending timer waits on from this end
  state_->armed = true;
  state_->wait(std::make_shared<boost::asio::steady_timer>(ex), state_->last_end + state_->idle);
}

}  // namespace support
