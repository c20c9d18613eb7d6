#include "mux_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"
#include "write_watch.hpp"

namespace tunnel::mux {

using boost::system::error_code;

namespace {

// The transport is read in pieces of this size.
constexpr std::size_t kReadChunk = 256 * 1024;
// Input is parsed under the connection's lock in pieces of this size.
constexpr std::size_t kFeedPiece = 32 * 1024;
}  // namespace

Loops::Loops(std::shared_ptr<CoreOwner> conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(ex)),
      transport_(std::move(transport)),
      writer_timer_(strand_),
      reader_timer_(strand_),
      leave_timer_(strand_),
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
  if (wake.leave) begin_leave();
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

// ---- the host's close (on the strand) -------------------------------------------------

void Loops::begin_leave() {
  if (closed_) return;
  if (!leave_) leave_.emplace(detail::stall_bound(), Clock::now());
  look_leave();
}

// Whenever something may have moved (a write completed, the writer has
// finished, the ping's answer came, the transport ended) and when the close
// asks for it: the count is read afresh, and the close decides.
void Loops::look_leave() {
  if (!leave_ || closed_) return;
  bool probe = false;
  auto check = [&](Core& core, DriverState&) {
    probe = core.probe_pending();
    return false;
  };
  turn(check);
  const Leave::Look seen{.writing = !writer_done_,
                         .delivery = transport_->delivery(),
                         .written = written_,
                         .probe_pending = probe,
                         .peer_ended = peer_ended_};
  const auto now = Clock::now();
  switch (leave_->look(seen, now)) {
    case Leave::Step::Close: return close_transport();
    case Leave::Step::Cut: return cut_now(cut_reason(leave_->since_progress(now)));
    case Leave::Step::Wait: break;
  }
  leave_timer_.expires_at(leave_->next_look(now));
  leave_timer_.async_wait([keep = shared_from_this(), this](error_code ec) {
    if (!ec) look_leave();
  });
}

// What the log needs of a cut: what the peer had not got, and how long it
// had acknowledged nothing (where the close was timing it).
std::string Loops::cut_reason(std::optional<Clock::duration> quiet) {
  std::uint64_t queued = 0;
  auto count = [&](Core& core, DriverState&) {
    queued = core.queued_bytes();
    return false;
  };
  turn(count);
  std::string reason = "cut by the host: " + std::to_string(queued + undelivered()) + " bytes not delivered";
  if (!quiet) return reason;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count();
  char secs[64];
  std::snprintf(secs, sizeof secs, ", %lld.%lld s since the relay's last acknowledgement",
                static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000 / 100));
  return reason + secs;
}

void Loops::cut(std::shared_ptr<Loops> self) {
  auto* loops = self.get();
  asio::dispatch(loops->strand_, [self = std::move(self)] {
    if (self->closed_) return;
    std::optional<Clock::duration> quiet;
    if (self->leave_) quiet = self->leave_->since_progress(Clock::now());
    self->cut_now(self->cut_reason(quiet));
  });
}

void Loops::cut_now(std::string why) {
  conn_->told_cut(why);
  auto step = [&](Core& core, DriverState&) {
    core.cut(std::move(why));
    return false;
  };
  turn(step);
  close_transport();
}

std::uint64_t Loops::undelivered() const {
  std::lock_guard lk(transport_mu_);
  if (closed_) return 0;
  const auto d = transport_->delivery();
  return in_flight_.load(std::memory_order_relaxed) + (d ? d->held : 0);
}

// The one place the transport is closed, once. The writer, if it waits, ends.
void Loops::close_transport() {
  {
    std::lock_guard lk(transport_mu_);
    if (closed_) return;
    closed_ = true;
    transport_->close();
  }
  leave_timer_.cancel();
  writer_timer_.cancel();
  conn_->transport_closed();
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
      bool ended = false, answered = false;
      std::size_t used = self->feed(std::span<const std::uint8_t>(rbuf.data() + start, end - start), &ended, &answered);
      start += used;
      if (answered) self->look_leave();
      if (ended) break;
      if (start < end) {
        // Paused: wait until accept() or the writer makes room, or the
        // connection's end (the close's ping is answered behind whatever
        // paused reading).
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

// Once the ping's answer is in, the peer's bytes are still read (and dropped)
// while the close lasts: a socket closed with unread input is reset, and a
// reset throws away whatever the kernel still holds for the peer.
asio::awaitable<void> Loops::discard_input() {
  support::ByteBuffer buf(16 * 1024);
  for (;;) {
    auto into = asio::buffer(buf);
    auto [ec, n] = co_await transport_->read_some(into);
    if (ec || n == 0) {
      if (!closed_) {
        peer_ended_ = true;
        look_leave();
      }
      co_return;
    }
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
  return closing && !closed_;
}

asio::awaitable<void> Loops::writer_loop(Loops* self) {
  Abandon guard{self->conn_.get()};
  // The core keeps the queued output; each turn swaps it in as the batch.
  BatchWriter<std::vector<std::uint8_t>> batches(self->strand_, 4 * kOutHighWater);
  for (;;) {
    const Take take = self->take_output(&batches.batch_buffer());
    if (take == Take::Done) break;
    const asio::const_buffer cb = batches.batch();
    if (take == Take::Idle || cb.size() == 0) {
      self->writer_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await self->writer_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    self->in_flight_.store(cb.size(), std::memory_order_relaxed);
    auto ec = co_await self->transport_->write_all(std::span<const asio::const_buffer>(&cb, 1));
    self->in_flight_.store(0, std::memory_order_relaxed);
    self->written_ += cb.size();
    batches.release();
    if (ec) {
      self->write_failed(ec);
      break;
    }
    if (self->leave_) self->look_leave();
  }
  guard.armed = false;
  self->writer_finished();
}

// The writer's next turn: the output to write is swapped into `batch`; Done
// once a close has nothing more to send, or the transport is closed. Finding
// nothing to do, it marks the writer idle.
Loops::Take Loops::take_output(std::vector<std::uint8_t>* batch) {
  if (closed_) return Take::Done;
  Take take = Take::Write;
  const auto now = Clock::now();
  auto step = [&](Core& core, DriverState& driver) {
    if (core.has_output()) {
      core.take_output(*batch, now);
    } else if (core.close_requested()) {
      take = Take::Done;
    } else {
      driver.writer_idle = true;
      take = Take::Idle;
    }
    return false;
  };
  turn(step);
  return take;
}

// The transport ended (eof or error) under the reader: nothing more reaches
// the peer, so a close under way ends at once.
// The write watch closed the socket under a close in progress: the relay
// acknowledged nothing for the whole bound (the watch's clock started before
// the close's), so the close is cut, and told so, as if it had timed it.
bool Loops::cut_by_watch(error_code ec) {
  if (!leave_ || closed_ || ec.category() != detail::write_stall_error(detail::stall_bound()).category()) return false;
  const auto quiet = std::max<Clock::duration>(leave_->since_progress(Clock::now()), leave_->stall());
  peer_ended_ = true;
  cut_now(cut_reason(quiet));
  return true;
}

void Loops::transport_ended(error_code ec) {
  if (cut_by_watch(ec)) return;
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
  if (closed_) return turn(step);
  peer_ended_ = true;
  turn(step);
  look_leave();
}

void Loops::write_failed(error_code ec) {
  if (cut_by_watch(ec)) return;
  peer_ended_ = true;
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

// The writer has sent all it will: a close waits for the peer to have it
// (its turn to begin may still be on its way from a user's thread); any
// other end closes the transport now.
void Loops::writer_finished() {
  writer_done_ = true;
  if (!peer_ended_ && closing()) {
    begin_leave();
  } else {
    close_transport();
  }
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
      // An ended connection still reads the answer to the close's ping.
      if (!core.probe_pending()) input = Input::Ended;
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
std::size_t Loops::feed(std::span<const std::uint8_t> in, bool* ended, bool* answered) {
  std::size_t used = 0;
  const auto now = Clock::now();
  auto step = [&](Core& core, DriverState& driver) {
    const bool awaited = core.probe_pending();
    const std::size_t piece = std::min(in.size() - used, kFeedPiece);
    const std::size_t n = core.feed(in.subspan(used, piece), now);
    used += n;
    *ended = core.ended() && !core.probe_pending();
    *answered = *answered || (awaited && !core.probe_pending());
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
