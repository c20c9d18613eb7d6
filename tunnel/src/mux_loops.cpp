#include "mux_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "mux_driver.hpp"
#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"

namespace tunnel::mux {

using boost::system::error_code;

namespace {

// The transport is read in pieces of this size.
constexpr std::size_t kReadChunk = 256 * 1024;
// Input is parsed under the connection's lock in pieces of this size.
constexpr std::size_t kFeedPiece = 32 * 1024;
// How long a connection that ends on an error waits for its GoAway to leave.
constexpr auto kGoAwayGrace = std::chrono::seconds(1);

}  // namespace

Loops::Loops(Conn* conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport)
    : conn_(conn),
      strand_(asio::make_strand(ex)),
      transport_(std::move(transport)),
      writer_timer_(strand_),
      reader_timer_(strand_),
      grace_timer_(strand_),
      close_timer_(strand_) {}

Loops::Abandon::~Abandon() {
  if (armed) conn->abandon();
}

std::shared_ptr<Conn> Loops::keep() const { return conn_->shared_from_this(); }

// The loops take a plain pointer; the completion handlers own the connection
// until each loop's frame is gone (GCC 12 mishandles the lifetime of
// shared_ptr parameters of coroutines).
void Loops::start() {
  auto self = keep();
  asio::co_spawn(strand_, reader_loop(this), [self](std::exception_ptr) {});
  asio::co_spawn(strand_, writer_loop(this), [self](std::exception_ptr) {});
}

// On the strand (the reader queuing a window update or an answer) the
// writer's wait is cancelled at once: posting the cancel first would put one
// more turn of the event loop, often a whole transport read, before the
// writer, and the peer's sender may be waiting for that update.
void Loops::wake_writer_locked() {
  writer_idle_ = false;
  if (strand_.running_in_this_thread()) {
    writer_timer_.cancel();
  } else {
    asio::post(strand_, [keep = keep(), this] { writer_timer_.cancel(); });
  }
}

void Loops::arm_close_timer_locked(Clock::time_point when) {
  close_timer_armed_ = true;
  asio::post(strand_, [keep = keep(), this, when] {
    {
      std::lock_guard lk(conn_->mu_);
      if (conn_->core_.ended()) {
        close_timer_armed_ = false;
        return;
      }
    }
    close_timer_.expires_at(when);
    close_timer_.async_wait([keep, this](error_code) {
      conn_->locked([&](std::vector<Ready>&) {
        close_timer_armed_ = false;
        conn_->core_.on_timer(Clock::now());
      });
    });
  });
}

// The writer sends what is queued (a GoAway) and closes the transport; if the
// transport does not take it within the grace, the transport is closed under
// the writer, which then ends.
void Loops::close_after_grace() {
  asio::post(strand_, [keep = keep(), this] {
    if (writer_done_) return;  // already closed
    grace_timer_.expires_after(kGoAwayGrace);
    grace_timer_.async_wait([keep, this](error_code ec) {
      if (!ec) {
        std::lock_guard lk(conn_->mu_);
        write_failed_ = true;
        close_transport_locked();
      }
    });
  });
}

// The one place the transport is closed: the grace timer and the writer's end
// may both get here, and a Transport is closed once.
void Loops::close_transport_locked() {
  if (transport_closed_) return;
  transport_closed_ = true;
  transport_->close();
}

// ---- the loops (on the strand) -----------------------------------------------------

asio::awaitable<void> Loops::reader_loop(Loops* self) {
  Abandon guard{self->conn_};
  // Left uninitialised: an idle connection's buffer costs only the pages its
  // reads have written.
  support::ByteBuffer rbuf(kReadChunk);
  std::size_t start = 0, end = 0;
  for (;;) {
    if (start < end) {
      std::size_t used = self->feed(std::span<const std::uint8_t>(rbuf.data() + start, end - start));
      start += used;
      if (self->conn_->ended()) break;
      if (start < end) {
        // Paused: wait until accept() or the writer makes room.
        if (!co_await self->wait_unpaused()) break;
        continue;
      }
    }
    start = end = 0;
    auto buf = asio::buffer(rbuf);
    auto [ec, n] = co_await self->transport_->read_some(buf);
    if (ec || n == 0) {
      self->transport_ended(ec);
      break;
    }
    end = n;
  }
  guard.armed = false;
  self->loop_finished();
}

asio::awaitable<void> Loops::writer_loop(Loops* self) {
  Abandon guard{self->conn_};
  // The core keeps the queued output; each turn swaps it in as the batch.
  BatchWriter<std::vector<std::uint8_t>> batches(self->strand_, 4 * kOutHighWater);
  for (;;) {
    if (!self->take_output(&batches.batch_buffer())) break;
    const asio::const_buffer cb = batches.batch();
    if (cb.size() == 0) {
      self->writer_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await self->writer_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ec = co_await self->transport_->write_all(std::span<const asio::const_buffer>(&cb, 1));
    batches.release();
    if (ec) {
      self->write_failed(ec);
      break;
    }
  }
  self->grace_timer_.cancel();
  {
    std::lock_guard lk(self->conn_->mu_);
    self->close_transport_locked();
  }
  guard.armed = false;
  self->writer_done_ = true;
  self->loop_finished();
}

// The writer's next turn: the output to write is swapped into `batch`; false
// when the writer is to close the transport instead. Finding nothing to do,
// it marks the writer idle.
bool Loops::take_output(std::vector<std::uint8_t>* batch) {
  bool write = true;
  const auto now = Clock::now();
  conn_->locked([&](std::vector<Ready>&) {
    Core& core = conn_->core_;
    if (core.has_output() && !write_failed_) {
      core.take_output(*batch, now);
    } else if (core.close_requested() || write_failed_) {
      write = false;
    } else {
      writer_idle_ = true;
    }
  });
  return write;
}

// The transport ended (eof or error) under the reader.
void Loops::transport_ended(error_code ec) {
  conn_->locked([&](std::vector<Ready>&) {
    conn_->core_.transport_ended(ec == asio::error::eof || !ec ? "transport closed"
                                                               : "transport error: " + ec.message());
  });
}

void Loops::write_failed(error_code ec) {
  conn_->locked([&](std::vector<Ready>&) {
    write_failed_ = true;
    conn_->core_.end("transport write failed: " + ec.message());
  });
}

// A loop ended normally: the connection is over (if it was not already), and
// whoever still waits is told so.
void Loops::loop_finished() {
  conn_->locked([&](std::vector<Ready>&) { conn_->core_.end("transport closed"); });
}

asio::awaitable<bool> Loops::wait_unpaused() {
  {
    std::lock_guard lk(conn_->mu_);
    if (conn_->core_.ended()) co_return false;
    if (!conn_->core_.input_paused()) co_return true;
    reader_waiting_ = true;
  }
  reader_timer_.expires_at(asio::steady_timer::time_point::max());
  co_await reader_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(conn_->mu_);
  co_return !conn_->core_.ended();
}

// Feeds bytes read from the transport; returns how many were taken, fewer
// than given when reading must pause or the connection ended. The lock is
// taken per piece of kFeedPiece bytes, not for the whole input, so a data
// thread starting a read or write waits for one piece at most (and spins
// rather than sleeps, see ConnMutex).
//
// Reads being filled complete once the reader has taken everything the
// transport holds ready, not at the end of each piece of input: a relay end
// that sends each frame header and each body as a WebSocket message of its
// own hands over one body per transport read, and completing there would cost
// a hand-over to a data thread per 16 KiB frame. The finishing turn is queued
// on the strand, behind the reader, which runs on until it has to wait for
// the socket.
std::size_t Loops::feed(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  const auto now = Clock::now();
  conn_->locked([&](std::vector<Ready>&) {
    Core& core = conn_->core_;
    const std::size_t piece = std::min(in.size() - used, kFeedPiece);
    const std::size_t n = core.feed(in.subspan(used, piece), now);
    used += n;
    if (n < piece || used == in.size() || core.ended()) {
      if (core.filling() && !finish_posted_) {
        finish_posted_ = true;
        asio::post(strand_, [keep = keep(), this] { finish_filling(); });
      }
      return false;
    }
    return true;
  });
  return used;
}

void Loops::finish_filling() {
  conn_->locked([&](std::vector<Ready>&) {
    finish_posted_ = false;
    conn_->core_.finish_filling();
  });
}

}  // namespace tunnel::mux
