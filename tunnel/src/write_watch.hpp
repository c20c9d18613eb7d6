// WriteWatch: how far the peer of a socket has got with the bytes the host
// wrote to it, read off the kernel's send queue; the bound on a peer that
// stops acknowledging them. Owned by the socket's transport (tls_transport.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tunnel/transport.hpp"

namespace tunnel::detail {

namespace asio = boost::asio;

// How long a relay may acknowledge nothing of what the host has for it, while
// the connection runs and while the host closes it: 45 s, or what the test
// build sets.
std::chrono::milliseconds stall_bound();

// The failure of a connection whose peer acknowledged no byte for the bound; its
// message names the bound.
boost::system::error_code write_stall_error(std::chrono::milliseconds bound);

// The bound on a peer that acknowledges none of the bytes the host has for
// it: bytes of a write waiting for room, or bytes the kernel holds that the
// peer has not acknowledged. Progress is what the peer acknowledged, never
// what the local kernel copied: a kernel with room in its send buffer takes
// every write at once, so writes that keep coming into a connection whose
// peer has stopped would otherwise look like progress until the buffer
// (megabytes) is full. The peer's acknowledgements are read off the kernel's
// send queue (sent and unsent bytes not yet acknowledged): the bytes the
// socket took minus the bytes still queued only grows when the peer
// acknowledges, the same for one large write as for many small ones, and a
// peer that reads at all is never cut. Where the send queue cannot be read, a
// byte the socket takes counts instead.
//
// The data path only counts what the socket takes: a write starts the timer
// if it is not running, and the timer reads the send queue every quarter of
// the bound, running on while there are bytes to send. A socket whose peer
// acknowledges nothing for the bound is closed under its transport, whose
// every operation then fails with write_stall_error. With nothing to send,
// nothing is watched: a quiet peer is fine.
//
// The watch is also the one count of what the peer has acknowledged: the
// host's close of the connection reads it (delivery()) to tell whether the
// peer still takes bytes and when it has them all.
//
// Used from the transport's strand, like the transport; the timer is made on
// the executor of the first write after enable(), which is the strand of the
// multiplexer that owns the connection by then. delivery() alone may also be
// called from another thread, provided the socket is not being closed meanwhile
// (the connection holds its close lock around both).
class WriteWatch {
 public:
  WriteWatch(asio::ip::tcp::socket* socket, Transport* owner) : socket_(socket), owner_(owner) {}
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  void enable(std::chrono::milliseconds bound) { bound_ = bound; }
  // A write is about to start and the timer must be started first.
  bool needs_start() const { return bound_.count() != 0 && !armed_ && !stalled_; }
  // Starts the timer on `ex`, the writer's executor.
  void start(const asio::any_io_executor& ex);
  // The socket took `n` bytes.
  void took(std::size_t n) { taken_.store(taken_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // A write waits for the socket to take the rest, until done().
  void waiting() { waiting_ = true; }
  void done() { waiting_ = false; }
  // `ec`, or the stall that caused it.
  boost::system::error_code reason(boost::system::error_code ec) const;
  // The bytes the socket took less those the peer has not acknowledged yet.
  std::optional<Transport::Delivery> delivery() const;

 private:
  using Clock = std::chrono::steady_clock;
  void arm();
  void check();
  // Whether the peer acknowledged a byte (or, with no send queue to read,
  // the socket took one) since the last look; `queue` is send_queue().
  bool progressed(std::optional<int> queue);
  // The kernel's count of bytes not yet acknowledged by the peer (sent or not).
  std::optional<int> send_queue() const;

  asio::ip::tcp::socket* socket_;
  Transport* owner_;
  std::chrono::milliseconds bound_{0};  // 0: not watched
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  bool waiting_ = false;
  bool stalled_ = false;
  // Written on the strand only; atomic so that delivery() may be read from elsewhere.
  std::atomic<std::uint64_t> taken_{0};
  std::uint64_t seen_taken_ = 0;  // taken_ at the last look
  // The most the peer has been seen to acknowledge: taken_ minus the send
  // queue. A write's bytes are counted once its system call has returned, so
  // at a look the count may lag the queue, never lead it: the difference can
  // fall short of what was acknowledged, never exceed it, and only a new
  // highest value is an acknowledgement.
  std::optional<std::int64_t> acknowledged_;
  Clock::time_point last_progress_;
  // A timer's completion already queued when the watch goes finds it gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tunnel::detail
