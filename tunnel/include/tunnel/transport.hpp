// Transport: the byte stream a multiplexed connection runs over, type-erased
// once so the multiplexer is one compiled routine for every carrier: the relay
// WebSocket byte stream, the in-process pipe of the development session, and
// Unix or TCP sockets in tests and benchmarks.
//
// The multiplexer owns its Transport outright and calls it only from its own
// strand: at most one read_some and one write_all are outstanding at a time
// (one of each may be outstanding together, as on a socket), and close() is
// called on that strand too. An implementation therefore needs no locking of
// its own, but must allow one read and one write in flight at once.
//
// Adapting a carrier:
// - Anything with Asio's AsyncReadStream/AsyncWriteStream shape
//   (async_read_some, async_write_some, get_executor) is wrapped with
//   make_transport(std::move(stream)); close() calls the stream's close(ec),
//   else lowest_layer().close(ec), else next_layer().close(ec), else nothing.
//   That covers sockets, SSL/WebSocket layers that expose async_*_some, and
//   an in-memory pipe end with that shape.
// - A carrier without that shape (e.g. one whose writes are whole messages)
//   derives from Transport directly. The multiplexer already coalesces its
//   output: each write_all carries many frames at once (up to a few hundred
//   KiB), so a message-oriented carrier may send one message per write_all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace tunnel {

namespace asio = boost::asio;

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at least one byte into `buf` (non-empty), or fails. The end of the
  // stream is reported as asio::error::eof.
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) = 0;

  // Writes every byte of `bufs`, in order, or fails.
  virtual asio::awaitable<boost::system::error_code> write_all(
      std::span<const asio::const_buffer> bufs) = 0;

  // Ends both directions. Outstanding operations complete (with an error).
  // Called once, when the connection ends.
  virtual void close() = 0;

  // From now on, a write that the carrier's socket takes no byte of for
  // `bound` ends the transport: the write and any read fail, and they stay
  // failed. Called once, by the connection's owner before the multiplexer
  // starts. Carriers without a socket of their own ignore it.
  virtual void bound_write_stalls(std::chrono::milliseconds bound) { (void)bound; }

  // How far the peer has got with this transport's writes, where the carrier
  // can tell: `delivered` only grows (bytes the peer acknowledged, or where
  // the carrier sees no acknowledgement, bytes it took), and `held` is what
  // the carrier still holds for the peer. Without it (nullopt), only a
  // write's completion shows that the peer takes bytes. The host's close
  // measures progress by it and closes once nothing is held. Besides the
  // strand, the multiplexer may call it from another thread (never together
  // with close()), so an implementation reads its counts atomically.
  struct Delivery {
    std::uint64_t delivered = 0;
    std::uint64_t held = 0;
    bool acknowledged = false;  // `delivered` counts what the peer acknowledged
  };
  virtual std::optional<Delivery> delivery() const { return std::nullopt; }
};

// Wraps any Asio async stream (moved in) as a Transport.
template <class Stream>
class AsioTransport final : public Transport {
 public:
  explicit AsioTransport(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  // Counts what the stream takes as it goes (each piece at most 64 KiB, as
  // with transfer_all), so a long write shows its progress before it ends.
  asio::awaitable<boost::system::error_code> write_all(
      std::span<const asio::const_buffer> bufs) override {
    const CountTaken count{&taken_, taken_.load(std::memory_order_relaxed)};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, count, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  std::optional<Delivery> delivery() const override {
    return Delivery{.delivered = taken_.load(std::memory_order_relaxed), .held = 0};
  }

  void close() override {
    boost::system::error_code ignored;
    if constexpr (requires { stream_.close(ignored); }) {
      stream_.close(ignored);
    } else if constexpr (requires { stream_.lowest_layer().close(ignored); }) {
      stream_.lowest_layer().close(ignored);
    } else if constexpr (requires { stream_.next_layer().close(ignored); }) {
      stream_.next_layer().close(ignored);
    }
  }

 private:
  static constexpr std::size_t kWritePiece = 64 * 1024;
  // The write's completion condition (a type of its own: a closure made
  // inside the coroutine would read to the coroutine check as a reference
  // parameter).
  struct CountTaken {
    std::atomic<std::uint64_t>* taken;
    std::uint64_t base;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t n) const {
      taken->store(base + n, std::memory_order_relaxed);
      return ec ? 0 : kWritePiece;
    }
  };
  Stream stream_;
  // Bytes the stream has taken: written on the strand, read by delivery(),
  // which the connection's owner may call from another thread.
  std::atomic<std::uint64_t> taken_{0};
};

template <class Stream>
std::unique_ptr<Transport> make_transport(Stream stream) {
  return std::make_unique<AsioTransport<Stream>>(std::move(stream));
}

}  // namespace tunnel
