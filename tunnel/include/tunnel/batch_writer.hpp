// The write side of a byte-stream layer: what the owner queues while a write
// is under way leaves together in the next write, so many small frames or
// records go out as one large write. It holds the queued bytes, the batch
// being written, the first write error (it sticks: later runs report it, and
// what was queued behind it is dropped) and the wait for a run to end.
//
// The owner appends to queued() and starts a run(); the write itself is the
// owner's, passed in as a callable (inlined, no type erasure). run() is the
// coroutine that writes: an owner returns it as its own send routine rather
// than awaiting it inside another coroutine, so batching costs no coroutine
// frame beyond the one the loop needs. One run at a time; wait_idle() waits
// for it to end.
//
// A writer that takes its batches under a lock and writes them outside it
// uses the steps run() is made of instead:
//
//     { lock; if (writer.has_queued()) { batch = writer.take(); wake senders; } }
//     ec = co_await transport->write_all(batch);
//     writer.release();
//     if (ec) { lock; writer.fail(ec); }
//
// queued(), has_queued(), error() and fail() then fall under that lock, and
// take() too (it swaps the queued bytes out); release() touches only the
// batch, which belongs to the writing coroutine. Such a writer waits for work
// its own way and has no use for busy() or wait_idle(). The multiplexer's
// writer goes one step further: its protocol core keeps the queued output,
// which it swaps into batch_buffer() under the lock.
//
// Otherwise used from one strand or thread, like the layer that owns it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "support/byte_buffer.hpp"
#include "support/check.hpp"

namespace tunnel {

namespace asio = boost::asio;

template <class Buffer = support::ByteBuffer>
class BatchWriter {
 public:
  // A batch whose buffer grew beyond `kept_capacity` gives it back once
  // written: a rare huge write must not pin its memory for the life of the
  // connection, while the usual sizes reuse theirs without reallocating.
  BatchWriter(const asio::any_io_executor& ex, std::size_t kept_capacity)
      : idle_(ex, asio::steady_timer::time_point::max()), kept_capacity_(kept_capacity) {}
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Bytes waiting for the next batch; the owner appends here.
  Buffer& queued() { return queued_; }
  bool has_queued() const { return !queued_.empty(); }
  // A run is under way.
  bool busy() const { return busy_; }
  // The first write error, or none.
  const boost::system::error_code& error() const { return error_; }

  // Records a failure (the first one sticks) and drops what is queued: bytes
  // behind a failed write would reach the peer out of order, if at all.
  void fail(boost::system::error_code ec) {
    if (!error_) error_ = ec;
    queued_.clear();
  }

  // Makes the queued bytes the batch; the queue starts again empty (holding
  // the previous batch's buffer, so its capacity is reused). The batch stays
  // valid until release().
  asio::const_buffer take() {
    std::swap(queued_, batch_);
    return asio::const_buffer(batch_.data(), batch_.size());
  }

  // For an owner that keeps its queued bytes itself and swaps them in (the
  // multiplexer, whose protocol core holds its output): the empty buffer to
  // swap them into, then the batch as it is to be written.
  Buffer& batch_buffer() {
    CORVIND_CHECK(batch_.empty(), "a batch taken before the last one was released");
    return batch_;
  }
  asio::const_buffer batch() const { return asio::const_buffer(batch_.data(), batch_.size()); }

  // The batch has been written (or failed): its buffer is emptied for reuse,
  // or freed if it grew too large.
  void release() {
    batch_.clear();
    if (batch_.capacity() > kept_capacity_) Buffer().swap(batch_);
  }

  // Writes what is queued, batch after batch until nothing is left, or
  // (`one_batch`) only what is queued now. `write` takes a
  // std::span<const asio::const_buffer> (valid until its awaitable completes)
  // and returns asio::awaitable<boost::system::error_code>. Reports the
  // sticky error without writing if there is one; ends by waking wait_idle().
  template <class Write>
  asio::awaitable<boost::system::error_code> run(Write write, bool one_batch = false) {
    CORVIND_CHECK(!busy_, "two batch writes at once");
    busy_ = true;
    boost::system::error_code ec = error_;
    for (bool more = true; more && !ec && !queued_.empty(); more = !one_batch) {
      const std::array<asio::const_buffer, 1> batch{take()};
      auto writing = write(std::span<const asio::const_buffer>(batch));
      ec = co_await std::move(writing);
      release();
    }
    if (ec) fail(ec);
    busy_ = false;
    idle_.cancel();
    co_return ec;
  }

  // Waits until no run is under way; a cancelled wait ends at once with
  // operation_aborted (the run goes on).
  asio::awaitable<boost::system::error_code> wait_idle() {
    // The timer never expires: cancel() wakes every wait and leaves it set.
    // Setting it again here would cancel the other waiters' waits, and two
    // waiters would wake each other for ever.
    while (busy_) {
      (void)co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
  }

  // Wakes the waiters to look again (the owner is closing).
  void wake() { idle_.cancel(); }

 private:
  Buffer queued_;
  Buffer batch_;  // being written
  bool busy_ = false;
  boost::system::error_code error_;
  asio::steady_timer idle_;  // cancelled whenever a run ends
  std::size_t kept_capacity_;
};

}  // namespace tunnel
