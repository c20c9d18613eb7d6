// The multiplexer's driver: it owns the transport, the timers and the two
// loops that read and write it, feeds the protocol core (mux_core.hpp) under
// the connection's lock, and completes the user's operations the core reports
// ready once the lock is released.
#include "tunnel/mux.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include "completion_handoff.hpp"
#include "mux_core.hpp"
#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"
#include "support/check.hpp"

namespace tunnel::mux {

namespace {

namespace error = asio::error;
using boost::system::error_code;

// The transport is read in pieces of this size.
constexpr std::size_t kReadChunk = 256 * 1024;
// Input is parsed under the connection's lock in pieces of this size.
constexpr std::size_t kFeedPiece = 32 * 1024;
// How long a connection that ends on an error waits for its GoAway to leave.
constexpr auto kGoAwayGrace = std::chrono::seconds(1);

// The connection's lock. The connection's thread and the data threads of its
// streams take it for short spells (a stream operation, a piece of input), so
// a thread that finds it taken spins a little before it sleeps: going to
// sleep and being woken costs both threads far more than the wait.
class ConnMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 200;
  std::mutex mu_;
};

using handoff::deliver;
using handoff::Slot;
using handoff::store;

// A completion ready to run once the connection lock is released.
struct Ready {
  Slot<IoHandler> io;
  Slot<ErrHandler> err;
  Slot<asio::any_completion_handler<void(error_code, std::shared_ptr<StreamHandle>)>> accept;
  error_code ec;
  std::size_t n = 0;
  std::shared_ptr<StreamHandle> stream;

  bool empty() const { return !io && !err && !accept; }
  asio::any_completion_executor executor(const asio::any_io_executor& fallback) const {
    if (io) return asio::get_associated_executor(io.h, fallback);
    if (err) return asio::get_associated_executor(err.h, fallback);
    return asio::get_associated_executor(accept.h, fallback);
  }
  void run() {
    if (io) {
      std::move(io.h)(ec, n);
    } else if (err) {
      std::move(err.h)(ec);
    } else if (accept) {
      std::move(accept.h)(ec, std::move(stream));
    }
  }
};

using ReadyList = handoff::ReadyList<Ready>;

error_code to_error(Status st) {
  switch (st) {
    case Status::Ok:
    case Status::Pending: return {};
    case Status::InProgress: return error::in_progress;
    case Status::Eof: return error::eof;
    case Status::Reset: return error::connection_reset;
    case Status::Aborted: return error::operation_aborted;
    case Status::BrokenPipe: return error::broken_pipe;
    case Status::ShutDown: return error::shut_down;
    case Status::NotConnected: return error::not_connected;
  }
  return {};
}

std::span<std::uint8_t> bytes_of(asio::mutable_buffer b) { return {static_cast<std::uint8_t*>(b.data()), b.size()}; }
std::span<const std::uint8_t> bytes_of(asio::const_buffer b) {
  return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

// The completion handlers of a stream's waiting operations (the core knows
// the operations themselves). Guarded by the connection's lock. `*_gen` tells
// a cancellation which operation it was bound to.
struct StreamUser {
  IoHandler read_h;
  std::uint64_t read_gen = 0;
  IoHandler write_h;
  std::uint64_t write_gen = 0;
  ErrHandler gone_h;
  std::uint64_t gone_gen = 0;
};

using AcceptHandler = asio::any_completion_handler<void(error_code, std::shared_ptr<StreamHandle>)>;
using GoAwayHandler = asio::any_completion_handler<void(error_code)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        transport_(std::move(transport)),
        options_(std::move(options)),
        core_(side == Side::Client, options_.stream_close_timeout),
        writer_timer_(strand_),
        reader_timer_(strand_),
        grace_timer_(strand_),
        close_timer_(strand_) {}

  void start() {
    // The loops take a plain pointer; the completion handlers own the
    // connection until each loop's frame is gone (GCC 12 mishandles the
    // lifetime of shared_ptr parameters of coroutines).
    auto self = shared_from_this();
    asio::co_spawn(strand_, reader_loop(this), [self](std::exception_ptr) {});
    asio::co_spawn(strand_, writer_loop(this), [self](std::exception_ptr) {});
  }

  asio::any_io_executor executor() const { return ex_; }

  // Runs `f(ready)` under the connection's lock, turns what the core then
  // reports into completions, wakes the loops and arms the timers it needs,
  // and runs the completions once the lock is released. An `f` that returns
  // true is called again, the lock let go in between, and the completions of
  // all its turns run together at the end.
  template <class F>
  void locked(F&& f) {
    ReadyList ready_list;
    auto& ready = *ready_list;
    for (bool again = true; again;) {
      std::lock_guard lk(mu_);
      if constexpr (std::is_void_v<decltype(f(ready))>) {
        f(ready);
        again = false;
      } else {
        again = f(ready);
      }
      settle_locked(ready);
    }
    complete(ready);
  }

  // ---- handles ------------------------------------------------------------------

  void add_handle() {
    locked([&](std::vector<Ready>&) { core_.add_handle(); });
  }
  void drop_handle() {
    locked([&](std::vector<Ready>&) { core_.drop_handle(); });
  }
  std::shared_ptr<StreamHandle> make_handle_locked(std::shared_ptr<Stream> s);
  void stream_dropped(StreamHandle& h);

  // ---- the user's calls ---------------------------------------------------------------

  std::expected<std::shared_ptr<StreamHandle>, TunnelError> open() {
    std::expected<std::shared_ptr<StreamHandle>, TunnelError> r;
    locked([&](std::vector<Ready>&) {
      if (auto s = core_.open())
        r = make_handle_locked(std::move(*s));
      else
        r = std::unexpected(TunnelError::mux(std::string(s.error())));
    });
    return r;
  }

  void start_accept(AcceptHandler h);
  void start_read(const std::shared_ptr<StreamHandle>& sh, asio::mutable_buffer buf, IoHandler h);
  void start_write(const std::shared_ptr<StreamHandle>& sh, asio::const_buffer buf, IoHandler h);
  void start_wait_gone(const std::shared_ptr<StreamHandle>& sh, ErrHandler h);
  void start_wait_go_away(GoAwayHandler h);

  error_code shutdown(Stream& s) {
    Status st = Status::Ok;
    locked([&](std::vector<Ready>&) { st = core_.shutdown(s); });
    return to_error(st);
  }
  void reset_stream(Stream& s) {
    locked([&](std::vector<Ready>&) { core_.reset(s); });
  }
  // Ends the connection at the host's wish: GoAway, then the transport closes.
  void close_connection() {
    locked([&](std::vector<Ready>&) { core_.close(); });
  }

  std::size_t buffered(const Stream& s) const {
    std::lock_guard lk(mu_);
    return s.buffered();
  }
  error_code writable(const Stream& s) const {
    std::lock_guard lk(mu_);
    return to_error(core_.write_error(s));
  }
  bool peer_going_away() const {
    std::lock_guard lk(mu_);
    return core_.peer_going_away();
  }
  std::size_t live_streams() const {
    std::lock_guard lk(mu_);
    return core_.live_streams();
  }
  std::size_t lingering_streams() const {
    std::lock_guard lk(mu_);
    return core_.lingering_streams();
  }
  bool ended() const {
    std::lock_guard lk(mu_);
    return core_.ended();
  }
  std::string end_reason() const {
    std::lock_guard lk(mu_);
    return core_.end_reason();
  }

 private:
  struct AcceptWaiter {
    Slot<AcceptHandler> h;
    std::uint64_t gen;
  };
  struct GoAwayWaiter {
    Slot<ErrHandler> h;
    std::uint64_t gen;
  };

  // Clears every stored completion if the driver's frame is destroyed without
  // finishing (the runtime is being torn down), so no cycle keeps it alive.
  struct Abandon {
    Conn* conn;
    bool armed = true;
    ~Abandon() {
      if (armed) conn->abandon();
    }
  };

  static asio::awaitable<void> reader_loop(Conn* self);
  static asio::awaitable<void> writer_loop(Conn* self);
  asio::awaitable<bool> wait_unpaused();
  std::size_t feed(std::span<const std::uint8_t> in);
  bool take_output(std::vector<std::uint8_t>* batch);
  void transport_ended(error_code ec);
  void write_failed(error_code ec);
  void loop_finished();
  void finish_filling() {
    locked([&](std::vector<Ready>&) {
      finish_posted_ = false;
      core_.finish_filling();
    });
  }

  void settle_locked(std::vector<Ready>& ready);
  void dispatch_locked(std::vector<Ready>& ready);
  void wake_writer_locked();
  void arm_close_timer_locked(Clock::time_point when);
  void close_after_grace();
  void close_transport_locked();
  void abandon();

  // Cancelling a waiting operation reaches the connection only while both
  // still exist, and only the operation of generation `gen`.
  template <class Cancel>
  void on_cancel(asio::cancellation_slot slot, const std::shared_ptr<StreamHandle>& sh, std::uint64_t gen, Cancel cancel);
  void cancel_read(StreamHandle& sh, std::uint64_t gen);
  void cancel_write(StreamHandle& sh, std::uint64_t gen);
  void cancel_gone(StreamHandle& sh, std::uint64_t gen);
  void cancel_accept(std::uint64_t gen);
  void cancel_go_away(std::uint64_t gen);

  // Runs the completions gathered under the lock, each on its handler's
  // executor and never inline: those bound for another thread leave in one
  // hand-over per executor, so a batch of frames that completes reads on
  // many streams of one data thread wakes that thread once.
  void complete(std::vector<Ready>& ready) { handoff::complete(ex_, ready); }

  // Set at construction, then only read.
  const asio::any_io_executor ex_;
  const asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Transport> transport_;  // used only on the strand
  const MuxOptions options_;

  // Guarded by mu_: the protocol, the users' waiting accepts and GoAway
  // waits, and what the loops and timers are doing.
  mutable ConnMutex mu_;
  Core core_;
  std::deque<AcceptWaiter> accept_waiters_;  // as many as the core's waiting accepts
  std::uint64_t accept_gen_ = 0;
  std::deque<GoAwayWaiter> goaway_waiters_;
  std::uint64_t goaway_gen_ = 0;
  bool finish_posted_ = false;  // a turn to finish the reads being filled is queued
  bool writer_idle_ = false;
  bool reader_waiting_ = false;
  bool write_failed_ = false;
  bool transport_closed_ = false;
  bool close_timer_armed_ = false;
  bool end_seen_ = false;  // the connection's end has been acted on

  // Only on the strand.
  bool writer_done_ = false;
  asio::steady_timer writer_timer_;
  asio::steady_timer reader_timer_;
  asio::steady_timer grace_timer_;
  asio::steady_timer close_timer_;
};

// A user's hold on one stream (shared by a MuxStream's halves). Its fields
// are set at construction; `waiters` is guarded by the connection's lock.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> core)
      : conn(std::move(conn)), core(std::move(core)) {}
  ~StreamHandle() { conn->stream_dropped(*this); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<Stream> core;
  StreamUser waiters;
};

std::shared_ptr<StreamHandle> Conn::make_handle_locked(std::shared_ptr<Stream> s) {
  auto h = std::make_shared<StreamHandle>(shared_from_this(), s);
  s->user = &h->waiters;
  return h;
}

void Conn::stream_dropped(StreamHandle& h) {
  const auto now = Clock::now();
  locked([&](std::vector<Ready>& ready) {
    core_.dropped(*h.core, now);
    // Its waiting operations end now, while their handlers still exist.
    dispatch_locked(ready);
    h.core->user = nullptr;
  });
}

// ---- after every call into the core ------------------------------------------------

void Conn::settle_locked(std::vector<Ready>& ready) {
  dispatch_locked(ready);
  if (writer_idle_ && (core_.has_output() || core_.close_requested())) wake_writer_locked();
  if (reader_waiting_ && (!core_.input_paused() || core_.ended())) {
    reader_waiting_ = false;
    asio::post(strand_, [self = shared_from_this()] { self->reader_timer_.cancel(); });
  }
  if (core_.ended()) {
    if (!end_seen_) {
      end_seen_ = true;
      if (close_timer_armed_) asio::post(strand_, [self = shared_from_this()] { self->close_timer_.cancel(); });
    }
  } else if (auto when = core_.take_timer_request()) {
    arm_close_timer_locked(*when);
  }
  if (core_.take_grace_request()) close_after_grace();
}

// Turns the core's events into completions of the users' handlers.
void Conn::dispatch_locked(std::vector<Ready>& ready) {
  auto& events = core_.events();
  for (auto& e : events) {
    switch (e.kind) {
      case Event::Kind::Read:
      case Event::Kind::Write: {
        CORVIND_CHECK(e.stream->user != nullptr, "mux operation ended on a stream without a user");
        auto& h = e.kind == Event::Kind::Read ? e.stream->user->read_h : e.stream->user->write_h;
        ready.push_back(Ready{.io = std::move(h), .ec = to_error(e.result.status), .n = e.result.n});
        h = nullptr;
        break;
      }
      case Event::Kind::Gone: {
        CORVIND_CHECK(e.stream->user != nullptr, "mux operation ended on a stream without a user");
        auto& h = e.stream->user->gone_h;
        ready.push_back(Ready{.err = std::move(h), .ec = to_error(e.result.status)});
        h = nullptr;
        break;
      }
      case Event::Kind::Accepted: {
        CORVIND_CHECK(!accept_waiters_.empty(), "mux stream accepted without a waiter");
        auto w = std::move(accept_waiters_.front());
        accept_waiters_.pop_front();
        std::shared_ptr<StreamHandle> sh;
        if (e.accepted) sh = make_handle_locked(std::move(e.accepted));
        ready.push_back(Ready{.accept = std::move(w.h.h), .ec = to_error(e.result.status), .stream = std::move(sh)});
        break;
      }
      case Event::Kind::GoAway:
        for (auto& w : goaway_waiters_) ready.push_back(Ready{.err = std::move(w.h.h)});
        goaway_waiters_.clear();
        break;
      case Event::Kind::Refused:
        if (options_.on_inbound_refused) asio::post(ex_, options_.on_inbound_refused);
        break;
    }
  }
  events.clear();
}

// On the strand (the reader queuing a window update or an answer) the
// writer's wait is cancelled at once: posting the cancel first would put one
// more turn of the event loop, often a whole transport read, before the
// writer, and the peer's sender may be waiting for that update.
void Conn::wake_writer_locked() {
  writer_idle_ = false;
  if (strand_.running_in_this_thread()) {
    writer_timer_.cancel();
  } else {
    asio::post(strand_, [self = shared_from_this()] { self->writer_timer_.cancel(); });
  }
}

void Conn::arm_close_timer_locked(Clock::time_point when) {
  close_timer_armed_ = true;
  asio::post(strand_, [self = shared_from_this(), when] {
    {
      std::lock_guard lk(self->mu_);
      if (self->core_.ended()) {
        self->close_timer_armed_ = false;
        return;
      }
    }
    self->close_timer_.expires_at(when);
    self->close_timer_.async_wait([self](error_code) {
      self->locked([&](std::vector<Ready>&) {
        self->close_timer_armed_ = false;
        self->core_.on_timer(Clock::now());
      });
    });
  });
}

// The writer sends what is queued (a GoAway) and closes the transport; if the
// transport does not take it within the grace, the transport is closed under
// the writer, which then ends.
void Conn::close_after_grace() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->writer_done_) return;  // already closed
    self->grace_timer_.expires_after(kGoAwayGrace);
    self->grace_timer_.async_wait([self](error_code ec) {
      if (!ec) {
        std::lock_guard lk(self->mu_);
        self->write_failed_ = true;
        self->close_transport_locked();
      }
    });
  });
}

// The one place the transport is closed: the grace timer and the writer's end
// may both get here, and a Transport is closed once.
void Conn::close_transport_locked() {
  if (transport_closed_) return;
  transport_closed_ = true;
  transport_->close();
}

void Conn::abandon() {
  ReadyList ready_list;
  auto& ready = *ready_list;
  {
    std::lock_guard lk(mu_);
    core_.end("runtime stopped");
    dispatch_locked(ready);
  }
  // Destroy, not run: the runtime is going away.
  ready.clear();
}

// ---- the loops (on the strand) -----------------------------------------------------

asio::awaitable<void> Conn::reader_loop(Conn* self) {
  Abandon guard{self};
  // Left uninitialised: an idle connection's buffer costs only the pages its
  // reads have written.
  support::ByteBuffer rbuf(kReadChunk);
  std::size_t start = 0, end = 0;
  for (;;) {
    if (start < end) {
      std::size_t used = self->feed(std::span<const std::uint8_t>(rbuf.data() + start, end - start));
      start += used;
      if (self->ended()) break;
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

asio::awaitable<void> Conn::writer_loop(Conn* self) {
  Abandon guard{self};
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
    std::lock_guard lk(self->mu_);
    self->close_transport_locked();
  }
  guard.armed = false;
  self->writer_done_ = true;
  self->loop_finished();
}

// The writer's next turn: the output to write is swapped into `batch`; false
// when the writer is to close the transport instead. Finding nothing to do,
// it marks the writer idle.
bool Conn::take_output(std::vector<std::uint8_t>* batch) {
  bool write = true;
  const auto now = Clock::now();
  locked([&](std::vector<Ready>&) {
    if (core_.has_output() && !write_failed_) {
      core_.take_output(*batch, now);
    } else if (core_.close_requested() || write_failed_) {
      write = false;
    } else {
      writer_idle_ = true;
    }
  });
  return write;
}

// The transport ended (eof or error) under the reader.
void Conn::transport_ended(error_code ec) {
  locked([&](std::vector<Ready>&) {
    core_.transport_ended(ec == error::eof || !ec ? "transport closed" : "transport error: " + ec.message());
  });
}

void Conn::write_failed(error_code ec) {
  locked([&](std::vector<Ready>&) {
    write_failed_ = true;
    core_.end("transport write failed: " + ec.message());
  });
}

// A loop ended normally: the connection is over (if it was not already), and
// whoever still waits is told so.
void Conn::loop_finished() {
  locked([&](std::vector<Ready>&) { core_.end("transport closed"); });
}

asio::awaitable<bool> Conn::wait_unpaused() {
  {
    std::lock_guard lk(mu_);
    if (core_.ended()) co_return false;
    if (!core_.input_paused()) co_return true;
    reader_waiting_ = true;
  }
  reader_timer_.expires_at(asio::steady_timer::time_point::max());
  co_await reader_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(mu_);
  co_return !core_.ended();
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
std::size_t Conn::feed(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  const auto now = Clock::now();
  locked([&](std::vector<Ready>&) {
    const std::size_t piece = std::min(in.size() - used, kFeedPiece);
    const std::size_t n = core_.feed(in.subspan(used, piece), now);
    used += n;
    if (n < piece || used == in.size() || core_.ended()) {
      if (core_.filling() && !finish_posted_) {
        finish_posted_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->finish_filling(); });
      }
      return false;
    }
    return true;
  });
  return used;
}

// ---- the users' waiting operations ------------------------------------------------

template <class Cancel>
void Conn::on_cancel(asio::cancellation_slot slot, const std::shared_ptr<StreamHandle>& sh, std::uint64_t gen,
                     Cancel cancel) {
  if (!slot.is_connected()) return;
  std::weak_ptr<StreamHandle> weak = sh;
  slot.assign([weak, gen, cancel](asio::cancellation_type) {
    if (auto h = weak.lock()) (h->conn.get()->*cancel)(*h, gen);
  });
}

void Conn::start_read(const std::shared_ptr<StreamHandle>& sh, asio::mutable_buffer buf, IoHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.read(*sh->core, bytes_of(buf));
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.io = std::move(h), .ec = to_error(r.status), .n = r.n});
      return;
    }
    auto& w = sh->waiters;
    auto gen = ++w.read_gen;
    auto slot = asio::get_associated_cancellation_slot(h);
    store(w.read_h, std::move(h));
    on_cancel(slot, sh, gen, &Conn::cancel_read);
  });
}

void Conn::start_write(const std::shared_ptr<StreamHandle>& sh, asio::const_buffer buf, IoHandler h) {
  const auto now = Clock::now();
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.write(*sh->core, bytes_of(buf), now);
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.io = std::move(h), .ec = to_error(r.status), .n = r.n});
      return;
    }
    auto& w = sh->waiters;
    auto gen = ++w.write_gen;
    auto slot = asio::get_associated_cancellation_slot(h);
    store(w.write_h, std::move(h));
    on_cancel(slot, sh, gen, &Conn::cancel_write);
  });
}

void Conn::start_wait_gone(const std::shared_ptr<StreamHandle>& sh, ErrHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.wait_gone(*sh->core);
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.err = std::move(h), .ec = to_error(r.status)});
      return;
    }
    auto& w = sh->waiters;
    auto gen = ++w.gone_gen;
    auto slot = asio::get_associated_cancellation_slot(h);
    store(w.gone_h, std::move(h));
    on_cancel(slot, sh, gen, &Conn::cancel_gone);
  });
}

void Conn::start_accept(AcceptHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto [s, st] = core_.accept();
    if (st != Status::Pending) {
      std::shared_ptr<StreamHandle> sh;
      if (s) sh = make_handle_locked(std::move(s));
      ready.push_back(Ready{.accept = std::move(h), .ec = to_error(st), .stream = std::move(sh)});
      return;
    }
    auto gen = ++accept_gen_;
    auto slot = asio::get_associated_cancellation_slot(h);
    accept_waiters_.push_back({Slot<AcceptHandler>(std::move(h)), gen});
    if (slot.is_connected()) {
      std::weak_ptr<Conn> weak = shared_from_this();
      slot.assign([weak, gen](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_accept(gen);
      });
    }
  });
}

void Conn::start_wait_go_away(GoAwayHandler h) {
  locked([&](std::vector<Ready>& ready) {
    if (core_.peer_going_away() || core_.ended()) {
      ready.push_back(Ready{.err = std::move(h)});
      return;
    }
    auto gen = ++goaway_gen_;
    auto slot = asio::get_associated_cancellation_slot(h);
    goaway_waiters_.push_back({Slot<ErrHandler>(std::move(h)), gen});
    if (slot.is_connected()) {
      std::weak_ptr<Conn> weak = shared_from_this();
      slot.assign([weak, gen](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_go_away(gen);
      });
    }
  });
}

void Conn::cancel_read(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.waiters;
    if (!w.read_h || w.read_gen != gen) return;
    auto r = core_.cancel_read(*sh.core);
    ready.push_back(Ready{.io = std::move(w.read_h), .ec = to_error(r.status), .n = r.n});
    w.read_h = nullptr;
  });
}

void Conn::cancel_write(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.waiters;
    if (!w.write_h || w.write_gen != gen) return;
    core_.cancel_write(*sh.core);
    ready.push_back(Ready{.io = std::move(w.write_h), .ec = error::operation_aborted});
    w.write_h = nullptr;
  });
}

void Conn::cancel_gone(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.waiters;
    if (!w.gone_h || w.gone_gen != gen) return;
    core_.cancel_gone(*sh.core);
    ready.push_back(Ready{.err = std::move(w.gone_h), .ec = error::operation_aborted});
    w.gone_h = nullptr;
  });
}

void Conn::cancel_accept(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto it = std::find_if(accept_waiters_.begin(), accept_waiters_.end(),
                           [gen](const AcceptWaiter& w) { return w.gen == gen; });
    if (it == accept_waiters_.end()) return;
    ready.push_back(Ready{.accept = std::move(it->h.h), .ec = error::operation_aborted});
    accept_waiters_.erase(it);
    core_.cancel_accept();
  });
}

void Conn::cancel_go_away(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto it = std::find_if(goaway_waiters_.begin(), goaway_waiters_.end(),
                           [gen](const GoAwayWaiter& w) { return w.gen == gen; });
    if (it == goaway_waiters_.end()) return;
    ready.push_back(Ready{.err = std::move(it->h.h), .ec = error::operation_aborted});
    goaway_waiters_.erase(it);
  });
}

// ---- entry points -----------------------------------------------------------------------

class MuxHandle {
 public:
  explicit MuxHandle(std::shared_ptr<Conn> conn) : conn(std::move(conn)) { this->conn->add_handle(); }
  ~MuxHandle() { conn->drop_handle(); }
  MuxHandle(const MuxHandle&) = delete;
  MuxHandle& operator=(const MuxHandle&) = delete;
  std::shared_ptr<Conn> conn;
};

void start_read(const std::shared_ptr<StreamHandle>& s, asio::mutable_buffer buf, IoHandler h) {
  s->conn->start_read(s, buf, std::move(h));
}
void start_write(const std::shared_ptr<StreamHandle>& s, asio::const_buffer buf, IoHandler h) {
  s->conn->start_write(s, buf, std::move(h));
}
void start_shutdown(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  auto ec = s->conn->shutdown(*s->core);
  deliver(s->conn->executor(), std::move(h), ec);
}
asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& s) { return s->conn->executor(); }

// The initiations of Mux::accept and Mux::wait_go_away, as types of their own
// rather than lambdas inside the coroutines that copy them.
struct StartAccept {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_accept(AcceptHandler(std::move(handler)));
  }
};
struct StartWaitGoAway {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_wait_go_away(GoAwayHandler(std::move(handler)));
  }
};
std::uint32_t stream_id(const std::shared_ptr<StreamHandle>& s) { return s->core->id; }
void stream_reset(const std::shared_ptr<StreamHandle>& s) { s->conn->reset_stream(*s->core); }
void start_wait_gone(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  s->conn->start_wait_gone(s, std::move(h));
}
error_code stream_writable(const std::shared_ptr<StreamHandle>& s) { return s->conn->writable(*s->core); }
std::size_t stream_buffered(const std::shared_ptr<StreamHandle>& s) { return s->conn->buffered(*s->core); }

}  // namespace tunnel::mux

namespace tunnel {

asio::awaitable<boost::system::error_code> MuxStreamOps::write_one_impl(asio::const_buffer b) {
  while (b.size() > 0) {
    auto [ec, n] = co_await write_some_op(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    b += n;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> MuxStreamOps::write_all_impl(
    std::span<const asio::const_buffer> bufs) {
  for (asio::const_buffer b : bufs) {
    if (auto ec = co_await write_one_impl(b)) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> MuxStreamOps::read_some_impl(
    asio::mutable_buffer b) {
  auto [ec, n] = co_await read_some_op(b, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> MuxStreamOps::shutdown_impl() {
  auto [ec] = co_await shutdown_op(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> MuxWriteHalf::flush() { co_return mux::stream_writable(s_); }
asio::awaitable<boost::system::error_code> MuxStream::flush() { co_return mux::stream_writable(s_); }

asio::awaitable<boost::system::error_code> MuxStreamOps::wait_gone() {
  auto initiation = [](auto handler, std::shared_ptr<mux::StreamHandle> s) {
    mux::start_wait_gone(s, mux::ErrHandler(std::move(handler)));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token, s_);
  co_return ec;
}

Mux::Mux(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options) {
  auto conn = std::make_shared<mux::Conn>(ex, std::move(transport), side, std::move(options));
  h_ = std::make_shared<mux::MuxHandle>(conn);
  conn->start();
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::open_stream() {
  auto r = h_->conn->open();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return MuxStream(std::move(*r));
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::accept() {
  auto conn = h_->conn;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token;
  // Named, not a temporary inside co_await (GCC 12 destroys those twice).
  mux::StartAccept initiation{std::move(conn)};
  auto [ec, s] = co_await asio::async_initiate<Token, void(boost::system::error_code, std::shared_ptr<mux::StreamHandle>)>(
      initiation, token);
  if (ec == asio::error::operation_aborted) co_return std::unexpected(TunnelError::io(ec));
  if (ec) co_return std::unexpected(TunnelError::mux(std::string(mux::kClosedBeforeInbound)));
  co_return MuxStream(std::move(s));
}

void Mux::close() { h_->conn->close_connection(); }

asio::awaitable<void> Mux::wait_go_away() {
  auto conn = h_->conn;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token;
  mux::StartWaitGoAway initiation{std::move(conn)};
  auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  (void)ec;
}

bool Mux::peer_going_away() const { return h_->conn->peer_going_away(); }
std::size_t Mux::live_streams() const { return h_->conn->live_streams(); }
std::size_t Mux::lingering_streams() const { return h_->conn->lingering_streams(); }

bool Mux::ended() const { return h_->conn->ended(); }
std::string Mux::end_reason() const { return h_->conn->end_reason(); }

}  // namespace tunnel
