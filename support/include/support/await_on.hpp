// Running a coroutine on another executor and waiting for its result where
// one stands: `co_await support::await_on(ex, work())` runs `work` on `ex`
// (one thread, or a strand: the work's state is touched there only) and
// resumes the caller on its own executor with the result or the exception.
//
// A cancellation of the waiting side is handed to the work through a signal
// the two share, and only while the work still runs: Asio's own hand-off
// between executors (co_spawn into the waiting coroutine's slot) can reach
// the work's state after it has ended and the waiting side has moved on. The
// shared state is owned jointly by the work, the waiting side and any
// cancellation still on its way, so none of them outlives what it touches.
// `ex` must outlive the wait and any cancellation posted to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace support {

namespace asio = boost::asio;

namespace detail {

struct AwaitOnShared {
  asio::cancellation_signal signal;
  bool done = false;  // touched on the work's executor only
};

// However the work ends (a result or an exception), it is marked done on its
// executor, and the waiting side's slot is cleared as it leaves.
struct MarkDone {
  std::shared_ptr<AwaitOnShared> shared;
  ~MarkDone() { shared->done = true; }
};

struct ClearSlot {
  asio::cancellation_slot slot;
  ~ClearSlot() {
    if (slot.is_connected()) slot.clear();
  }
};

template <class T>
asio::awaitable<T> run_marking_done(std::shared_ptr<AwaitOnShared> shared, asio::awaitable<T> work) {
  MarkDone mark{std::move(shared)};
  co_return co_await std::move(work);
}

}  // namespace detail

template <class T>
asio::awaitable<T> await_on(asio::any_io_executor ex, asio::awaitable<T> work) {
  auto shared = std::make_shared<detail::AwaitOnShared>();
  auto state = co_await asio::this_coro::cancellation_state;
  detail::ClearSlot waiting{state.slot()};
  if (waiting.slot.is_connected()) {
    waiting.slot.assign([shared, ex](asio::cancellation_type type) {
      asio::post(ex, [shared, type] {
        if (!shared->done) shared->signal.emit(type);
      });
    });
  }
  auto running = asio::co_spawn(ex, detail::run_marking_done(shared, std::move(work)),
                                asio::bind_cancellation_slot(shared->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(running);
}

}  // namespace support
