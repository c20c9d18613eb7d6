// The write side of a byte-stream layer (the WebSocket adapter, the TLS
// transport): what the owner queues while a write is under way goes out
// together in the next one, so many small frames or records leave in one
// large write. The owner appends to out(); send() writes what has gathered,
// batch after batch, through the owner's sink. One send runs at a time;
// others wait for it with wait_idle(). The first write error sticks: later
// sends report it and queued bytes are dropped.
//
// Owned by one layer object and used only from the executor its coroutines
// run on; the executor given is the one of the layer's socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "support/byte_buffer.hpp"

namespace tunnel {

namespace asio = boost::asio;

class BatchWriter {
 public:
  // A batch that grew beyond `kept_capacity` gives its buffer back once
  // written: a rare huge one must not pin memory for the life of the stream.
  BatchWriter(const asio::any_io_executor& ex, std::size_t kept_capacity)
      : done_(ex, asio::steady_timer::time_point::max()), kept_capacity_(kept_capacity) {}

  support::ByteBuffer& out() { return out_; }
  bool sending() const { return sending_; }
  const boost::system::error_code& error() const { return error_; }
  void fail(boost::system::error_code ec) { error_ = ec; }

  // Writes what is queued through `sink` (a callable taking the batch as a
  // span of buffers that stays valid until its awaitable completes, and giving
  // an awaitable error code): everything, until nothing is left, or
  // (`one_batch`) only what is queued now.
  template <class Sink>
  asio::awaitable<boost::system::error_code> send(Sink sink, bool one_batch = false) {
    sending_ = true;
    boost::system::error_code ec = error_;
    for (bool more = true; more && !ec && !out_.empty(); more = !one_batch) {
      std::swap(out_, inflight_);
      const std::array<asio::const_buffer, 1> batch{asio::const_buffer(inflight_.data(), inflight_.size())};
      auto writing = sink(std::span<const asio::const_buffer>(batch));
      ec = co_await std::move(writing);
      inflight_.clear();
      if (inflight_.capacity() > kept_capacity_) support::ByteBuffer().swap(inflight_);
    }
    if (ec) {
      error_ = ec;
      out_.clear();
    }
    sending_ = false;
    done_.cancel();
    co_return ec;
  }

  // Waits until no send is under way. With `cancellable`, a cancelled wait
  // ends at once with operation_aborted; otherwise it waits on.
  asio::awaitable<boost::system::error_code> wait_idle(bool cancellable) {
    while (sending_) {
      done_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!cancellable) continue;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
  }

  // Wakes whoever waits (the owner is closing).
  void wake() { done_.cancel(); }

 private:
  support::ByteBuffer out_;       // queued, waiting for the next batch
  support::ByteBuffer inflight_;  // the batch being written
  bool sending_ = false;
  boost::system::error_code error_;
  asio::steady_timer done_;  // cancelled whenever a send ends
  std::size_t kept_capacity_;
};

}  // namespace tunnel
