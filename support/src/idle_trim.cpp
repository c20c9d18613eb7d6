#include "support/idle_trim.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace support {

IdleTrim::IdleTrim(std::chrono::steady_clock::duration idle, std::function<void()> trim)
    : state_(std::make_shared<State>()) {
  state_->idle = idle;
  state_->trim = trim ? std::move(trim) : [] { ::malloc_trim(0); };
}

void IdleTrim::started() { ++state_->running; }

void IdleTrim::ended(const boost::asio::any_io_executor& ex) {
  if (--state_->running != 0) return;
  const std::uint64_t gen = ++state_->gen;
  // The timer owns itself through its handler: it goes with the handler,
  // also when its executor's context is destroyed first.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, state_->idle);
  timer->async_wait([timer, state = state_, gen](const boost::system::error_code& ec) {
    if (ec || state->running.load() != 0 || state->gen.load() != gen) return;
    state->trim();
  });
}

}  // namespace support
