// Blocking work that an asynchronous caller may stop waiting for.
//
// `support::run_blocking` ties the work to the awaiting coroutine: cancelling the
// coroutine while the work runs leaves the work's coroutine frame pointing at
// cancellation state that is gone. `run_blocking_detached` posts the work to the
// pool on its own and hands the result back through a channel that the awaiting
// side owns; when the awaiting side is cancelled (or loses a race) it drops the
// channel under a lock, and the work, which runs on to its end, drops its result.
// The work must therefore own everything it touches (capture by value or
// shared_ptr).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/runtime.hpp"

namespace support {

namespace detail {

template <class R>
struct BlockingHandover {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
  std::mutex mutex;
  std::unique_ptr<Channel> channel;

  void deliver(R value) {
    std::lock_guard lock(mutex);
    if (channel) channel->try_send(boost::system::error_code{}, std::move(value));
  }
  void abandon() {
    std::lock_guard lock(mutex);
    channel.reset();
  }
};

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_detached(BlockingPool* pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto handover = std::make_shared<BlockingHandover<R>>();
  handover->channel =
      std::make_unique<typename BlockingHandover<R>::Channel>(co_await boost::asio::this_coro::executor, 1);
  auto& channel = *handover->channel;
  boost::asio::post(pool->get_executor(), [handover, f = std::move(f)]() mutable { handover->deliver(f()); });
  auto receive = channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec, value] = co_await std::move(receive);
  handover->abandon();
  if (ec) co_return std::nullopt;
  co_return std::optional<R>(std::move(value));
}

}  // namespace detail

// Runs `f` on `pool`, which must outlive the operation. The result, or nullopt
// when the awaiting coroutine was cancelled first (the work then finishes
// unobserved).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_detached(BlockingPool& pool, F f) {
  return detail::run_detached(&pool, std::move(f));
}

}  // namespace support
