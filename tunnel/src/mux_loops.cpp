#include "mux_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>

#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"

namespace tunnel::mux {

using boost::system::error_code;

namespace {

// The transport is read in pieces of this size.
constexpr std::size_t kReadChunk = 256 * 1024;
// Input is parsed under the connection's lock in pieces of this size.
constexpr std::size_t kFeedPiece = 32 * 1024;
// A close the host asks for (its leave, or an end on an error) lets the
// writer send everything queued, the GoAway last, for as long as the
// transport keeps taking bytes: it is cut once the transport has taken none
// for this long. The grace looks at the transport's progress this often.
constexpr auto kGoAwayGrace = std::chrono::seconds(1);
constexpr auto kGraceCheck = std::chrono::milliseconds(100);
// Once the transport has taken everything, the wait for the peer to
// acknowledge it ends only when nothing is acknowledged for this long: a
// TCP receiver that reads slowly opens its window in steps of up to a
// segment (64 KiB on loopback), 8 seconds apart at 8 KiB/s, and the
// connection's write-stall bound is as long.
constexpr auto kDeliveryStall = std::chrono::seconds(45);
// Once everything is written, how often the writer looks whether the peer
// has it all: from the first interval, doubling up to the last.
constexpr auto kDeliveryPollFirst = std::chrono::milliseconds(2);
constexpr auto kDeliveryPollMax = std::chrono::milliseconds(64);

}  // namespace

Loops::Loops(std::shared_ptr<CoreOwner> conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(ex)),
      transport_(std::move(transport)),
      writer_timer_(strand_),
      reader_timer_(strand_),
      grace_timer_(strand_),
      close_timer_(strand_) {}

// The loops take a plain pointer; the completion handlers own the transport
// side until each loop's frame is gone (GCC 12 mishandles the lifetime of
// shared_ptr parameters of coroutines).
void Loops::start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, reader_loop(this), [self](std::exception_ptr) {});
  asio::co_spawn(strand_, writer_loop(this), [self](std::exception_ptr) {});
}

// ---- turns of the core and what they leave (on the strand) ----------------------------

template <class F>
void Loops::turn(F f) {
  const Wake wake = conn_->turn(f);
  if (wake.any()) apply(wake);
}

// What a user's turn left: the hold on the transport side goes into the
// strand's turn, so it is let go there.
void Loops::post_wake(std::shared_ptr<Loops> self, Wake wake) {
  auto* loops = self.get();
  asio::post(loops->strand_, [self = std::move(self), wake] { self->apply(wake); });
}

// A turn of its own on the strand, holding the transport side.
template <class F>
void Loops::post(F f) {
  asio::post(strand_, [keep = shared_from_this(), f = std::move(f)]() mutable { f(); });
}

// A waiting loop is woken by cancelling its timer at once: posting the
// cancel first would put one more turn of the event loop, often a whole
// transport read, before the writer, and the peer's sender may be waiting
// for the window update the reader has just queued.
void Loops::apply(const Wake& wake) {
  if (wake.writer) writer_timer_.cancel();
  if (wake.reader) reader_timer_.cancel();
  if (wake.cancel_close_timer) close_timer_.cancel();
  if (wake.finish_filling) post([this] { finish_filling(); });
  if (wake.close_timer) arm_close_timer(*wake.close_timer);
  if (wake.grace) start_grace();
}

// Asked for by a user's turn, the timer may come after the connection ended
// (the end's turn found it not armed yet): then it is not armed, so nothing
// holds the transport side for a time-out that can no longer matter.
void Loops::arm_close_timer(Clock::time_point when) {
  bool ended = false;
  auto check = [&](Core& core, DriverState& driver) {
    ended = core.ended();
    if (ended) driver.close_timer_armed = false;
    return false;
  };
  turn(check);
  if (ended) return;
  close_timer_.expires_at(when);
  close_timer_.async_wait([keep = shared_from_this(), this](error_code) {
    auto fire = [&](Core& core, DriverState& driver) {
      driver.close_timer_armed = false;
      core.on_timer(Clock::now());
      return false;
    };
    turn(fire);
  });
}

// The writer sends what is queued (the streams' last bytes, then the
// GoAway), waits until the peer has it, and closes the transport. The grace
// measures lack of progress, not age: while the transport takes bytes (the
// peer acknowledges them, or writes complete) the writer goes on, however
// long the queue takes at the peer's pace; once nothing moves for the grace
// (a second while bytes wait for the transport, kDeliveryStall once only the
// peer's acknowledgement is awaited), the transport is closed under the
// writer, which then ends.
void Loops::start_grace() {
  if (life_ == Life::Finished) return;  // already closed
  grace_seen_ = progress();
  grace_moved_ = Clock::now();
  check_grace();
}

void Loops::check_grace() {
  if (life_ >= Life::TransportClosed) return;
  const auto now = Clock::now();
  if (const std::uint64_t seen = progress(); seen != grace_seen_) {
    grace_seen_ = seen;
    grace_moved_ = now;
  }
  if (now - grace_moved_ >= (delivering_ ? Clock::duration(kDeliveryStall) : Clock::duration(kGoAwayGrace))) {
    if (life_ < Life::WritesStopped) life_ = Life::WritesStopped;
    close_transport();
    return;
  }
  grace_timer_.expires_after(kGraceCheck);
  grace_timer_.async_wait([keep = shared_from_this(), this](error_code ec) {
    if (!ec) check_grace();
  });
}

// Grows whenever the peer takes bytes: a write completes, or the transport
// sees more of its bytes taken.
std::uint64_t Loops::progress() const {
  const auto d = transport_->delivery();
  return written_ + (d ? d->delivered : 0);
}

// The one place the transport is closed: the grace timer and the writer's end
// may both get here, and a Transport is closed once.
void Loops::close_transport() {
  if (life_ >= Life::TransportClosed) return;
  life_ = Life::TransportClosed;
  transport_->close();
}

// ---- the loops (on the strand) -----------------------------------------------------

asio::awaitable<void> Loops::reader_loop(Loops* self) {
  Abandon guard{self->conn_.get()};
  // Left uninitialised: an idle connection's buffer costs only the pages its
  // reads have written.
  support::ByteBuffer rbuf(kReadChunk);
  std::size_t start = 0, end = 0;
  for (;;) {
    if (start < end) {
      bool ended = false;
      std::size_t used = self->feed(std::span<const std::uint8_t>(rbuf.data() + start, end - start), &ended);
      start += used;
      if (ended) break;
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
      guard.armed = false;
      self->loop_finished();
      co_return;
    }
    end = n;
  }
  if (self->closing()) co_await self->discard_input();
  guard.armed = false;
  self->loop_finished();
}

// While the host's close sends what it queued, the peer's bytes are still
// read (and dropped): a socket closed with unread input is reset, and a
// reset throws away whatever the kernel still holds for the peer.
asio::awaitable<void> Loops::discard_input() {
  support::ByteBuffer buf(16 * 1024);
  for (;;) {
    auto into = asio::buffer(buf);
    auto [ec, n] = co_await transport_->read_some(into);
    if (ec || n == 0) co_return;
  }
}

// Whether the connection ended with a close whose output is still leaving.
bool Loops::closing() {
  bool closing = false;
  auto check = [&](Core& core, DriverState&) {
    closing = core.close_requested();
    return false;
  };
  turn(check);
  return closing && life_ < Life::TransportClosed;
}

asio::awaitable<void> Loops::writer_loop(Loops* self) {
  Abandon guard{self->conn_.get()};
  // The core keeps the queued output; each turn swaps it in as the batch.
  BatchWriter<std::vector<std::uint8_t>> batches(self->strand_, 4 * kOutHighWater);
  for (;;) {
    if (!self->take_output(&batches.batch_buffer())) {
      // Everything is written: the transport closes once the peer has it.
      co_await self->wait_delivered();
      break;
    }
    const asio::const_buffer cb = batches.batch();
    if (cb.size() == 0) {
      self->writer_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await self->writer_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ec = co_await self->transport_->write_all(std::span<const asio::const_buffer>(&cb, 1));
    self->written_ += cb.size();
    batches.release();
    if (ec) {
      self->write_failed(ec);
      break;
    }
  }
  self->grace_timer_.cancel();
  guard.armed = false;
  self->writer_finished();
}

// The writer's next turn: the output to write is swapped into `batch`; false
// when the writer is to close the transport instead. Finding nothing to do,
// it marks the writer idle.
bool Loops::take_output(std::vector<std::uint8_t>* batch) {
  bool write = true;
  const auto now = Clock::now();
  const bool stopped = life_ >= Life::WritesStopped;
  auto step = [&](Core& core, DriverState& driver) {
    if (core.has_output() && !stopped) {
      core.take_output(*batch, now);
    } else if (core.close_requested() || stopped) {
      write = false;
    } else {
      driver.writer_idle = true;
    }
    return false;
  };
  turn(step);
  return write;
}

// Closing the transport while it still holds bytes for the peer would lose
// them (a TCP socket that gets input after its close resets the connection
// and drops its send queue), and so may closing before the peer has read
// them (a peer whose write then fails may give up its connection with input
// unread): where the transport sees acknowledgements, the writer waits until
// it holds nothing more and the peer has answered the ping sent behind the
// last bytes, or until the grace (nothing acknowledged for kDeliveryStall) or
// an error ends the transport. A peer answers within a round trip, so a
// close with little queued is all but immediate.
asio::awaitable<void> Loops::wait_delivered() {
  delivering_ = true;
  auto interval = std::chrono::duration_cast<Clock::duration>(kDeliveryPollFirst);
  while (life_ < Life::WritesStopped) {
    const auto d = transport_->delivery();
    if (!d) co_return;
    if (d->held == 0 && (!d->acknowledged || !probe_pending())) co_return;
    writer_timer_.expires_after(interval);
    co_await writer_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    interval = std::min<Clock::duration>(interval * 2, kDeliveryPollMax);
  }
}

// Whether the peer has still to answer the ping sent behind the last bytes.
bool Loops::probe_pending() {
  bool pending = false;
  auto check = [&](Core& core, DriverState&) {
    pending = core.probe_pending();
    return false;
  };
  turn(check);
  return pending;
}

// The transport ended (eof or error) under the reader.
void Loops::transport_ended(error_code ec) {
  auto step = [&](Core& core, DriverState&) {
    // The end of the byte stream is the peer's orderly close: a carrier with
    // a close of its own reports it so too (a WebSocket Close reads as eof).
    if (ec == asio::error::eof || !ec) {
      core.transport_ended(MuxEndKind::PeerClosed, "transport closed");
    } else {
      core.transport_ended(MuxEndKind::Failed, "transport error: " + ec.message());
    }
    return false;
  };
  turn(step);
}

void Loops::write_failed(error_code ec) {
  if (life_ < Life::WritesStopped) life_ = Life::WritesStopped;
  auto step = [&](Core& core, DriverState&) {
    core.end(MuxEndKind::Failed, "transport write failed: " + ec.message());
    return false;
  };
  turn(step);
}

// A loop ended normally: the connection is over (if it was not already), and
// whoever still waits is told so. One still running has been left by the host
// (its last handle and stream gone): nothing else lets a loop end first.
void Loops::loop_finished() {
  auto step = [](Core& core, DriverState&) {
    if (core.close_requested()) {
      core.end(MuxEndKind::HostClosed, "closed by the host");
    } else {
      core.end(MuxEndKind::Failed, "transport closed");
    }
    return false;
  };
  turn(step);
}

void Loops::writer_finished() {
  close_transport();
  life_ = Life::Finished;
  loop_finished();
}

// False once the connection has ended.
asio::awaitable<bool> Loops::wait_unpaused() {
  const Input input = check_input();
  if (input != Input::Paused) co_return input == Input::Open;
  reader_timer_.expires_at(asio::steady_timer::time_point::max());
  co_await reader_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return check_input(false) != Input::Ended;
}

// Whether the reader may go on; a paused reader is marked as waiting (unless
// `wait` is false) so that the turn that unpauses it wakes it.
Loops::Input Loops::check_input(bool wait) {
  Input input = Input::Open;
  auto check = [&](Core& core, DriverState& driver) {
    if (core.ended()) {
      input = Input::Ended;
    } else if (wait && core.input_paused()) {
      driver.reader_waiting = true;
      input = Input::Paused;
    }
    return false;
  };
  turn(check);
  return input;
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
std::size_t Loops::feed(std::span<const std::uint8_t> in, bool* ended) {
  std::size_t used = 0;
  const auto now = Clock::now();
  auto step = [&](Core& core, DriverState& driver) {
    const std::size_t piece = std::min(in.size() - used, kFeedPiece);
    const std::size_t n = core.feed(in.subspan(used, piece), now);
    used += n;
    *ended = core.ended() && !core.probe_pending();
    if (n < piece || used == in.size() || *ended) {
      if (core.filling() && !driver.finish_queued) {
        driver.finish_queued = true;
        driver.wake.finish_filling = true;
      }
      return false;
    }
    return true;
  };
  turn(step);
  return used;
}

void Loops::finish_filling() {
  auto step = [&](Core& core, DriverState& driver) {
    driver.finish_queued = false;
    core.finish_filling();
    return false;
  };
  turn(step);
}

}  // namespace tunnel::mux
