// A task started on a strand of its own and stopped by cancellation: stop()
// asks it to end at its next wait; nobody waits for it to finish. The
// cancellation signal is kept alive by the task's completion handler, so the
// task may outlive this handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>

#include "support/runtime.hpp"

namespace corvind::supervisor {

// Tasks a session starts run on the runtime's workers (tests without a runtime:
// on the caller's own executor).
inline boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& own) {
  if (auto* rt = support::Runtime::current()) return rt->workers();
  return own;
}

class CancellableTask {
 public:
  explicit CancellableTask(const boost::asio::any_io_executor& ex)
      : strand_(boost::asio::make_strand(ex)),
        signal_(std::make_shared<boost::asio::cancellation_signal>()) {}

  template <class Awaitable>
  void spawn(Awaitable body) {
    boost::asio::co_spawn(strand_, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              signal_->slot(), [keep = signal_](std::exception_ptr) { (void)keep; }));
  }

  // The emit may hand the cancellation on through the strand's queue, to a
  // handler that lives in the signal: a second turn on the same strand keeps
  // the signal until that has run, whenever this handle and the task end.
  void stop() {
    boost::asio::post(strand_, [strand = strand_, signal = signal_] {
      signal->emit(boost::asio::cancellation_type::terminal);
      boost::asio::post(strand, [signal] { (void)signal; });
    });
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace corvind::supervisor
