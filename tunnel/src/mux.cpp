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
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "completion_handoff.hpp"
#include "mux_frame.hpp"
#include "support/byte_buffer.hpp"
#include "support/check.hpp"

namespace tunnel::mux {

namespace {

namespace error = asio::error;
using boost::system::error_code;

// Output waiting for the writer beyond which stream writes wait.
constexpr std::size_t kOutHighWater = 512 * 1024;
// Frames other than stream data (ping answers, resets of refused streams,
// window updates, acknowledgements, GoAway) that may wait for the writer
// before reading pauses: most answer something the peer sent, so a peer that
// stops reading could otherwise make them grow without bound. Stream data is
// bounded by the windows and kOutHighWater. The bound (192 KiB of headers)
// is far above what a connection's 512 streams queue between two writes, so
// reading pauses only for a peer that has stopped reading; ping answers have
// a tighter bound of their own.
constexpr std::size_t kMaxQueuedControlFrames = 16 * 1024;
// Ping answers that may wait for the writer before reading pauses.
constexpr std::size_t kMaxPendingPingAnswers = 256;
// The transport is read in pieces of this size.
constexpr std::size_t kReadChunk = 256 * 1024;
// A drained receive buffer keeps at most this much capacity.
constexpr std::size_t kKeepRecvCapacity = 16 * 1024;
// A read that drains at least this much marks its stream as in a bulk transfer.
constexpr std::size_t kBulkTake = 32 * 1024;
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

}  // namespace

// One stream's state. Guarded by its connection's mutex.
struct StreamCore {
  std::uint32_t id = 0;
  bool awaiting_ack = false;  // outbound, SYN sent, no ACK yet
  bool needs_ack = false;     // inbound, ACK goes out at accept
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool dropped = false;  // every user handle is gone
  bool in_map = false;

  // Receive side: bytes we still allow the peer to send, bytes consumed but
  // not yet granted back, and the bytes buffered for the reader.
  std::uint32_t recv_window = kInitialStreamWindow;
  std::uint32_t credit = 0;
  std::vector<std::uint8_t> buf;
  std::size_t head = 0;

  std::uint64_t send_window = kInitialStreamWindow;

  IoHandler read_h;
  asio::mutable_buffer read_buf;
  // Bytes already copied into read_buf while its frames are being parsed: the
  // read completes at the end of the input batch (or when full), so one read
  // takes the payload of many frames.
  std::size_t read_filled = 0;
  bool filling = false;
  std::uint64_t read_gen = 0;
  IoHandler write_h;
  asio::const_buffer write_buf;
  std::uint64_t write_gen = 0;
  bool waiting_for_space = false;
  ErrHandler gone_h;
  std::uint64_t gone_gen = 0;

  // While a close time-out runs: its key in Conn::closing_ (0 otherwise) and
  // when it expires. A lingering stream (dropped, FIN sent, the peer's FIN
  // awaited) does not count toward the stream limit.
  std::uint64_t closing_key = 0;
  std::chrono::steady_clock::time_point close_deadline;
  bool lingering = false;

  std::size_t buffered() const { return buf.size() - head; }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        transport_(std::move(transport)),
        side_(side),
        options_(std::move(options)),
        next_id_(side == Side::Client ? 1 : 2),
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

  // ---- handle bookkeeping -------------------------------------------------

  void add_handle() {
    std::lock_guard lk(mu_);
    ++handles_;
  }

  void drop_handle() {
    {
      std::lock_guard lk(mu_);
      CORVIND_CHECK(handles_ > 0, "mux handle count underflow");
      if (--handles_ > 0) return;
      // Nobody will accept: queued streams are refused, waiters cannot exist.
      for (auto& core : inbound_) refuse_locked(*core);
      inbound_.clear();
      wake_reader_locked();
      maybe_close_locked();
    }
  }

  std::shared_ptr<StreamHandle> make_handle_locked(const std::shared_ptr<StreamCore>& core);

  void stream_dropped(const std::shared_ptr<StreamCore>& core) {
    locked([&](std::vector<Ready>& ready) {
      core->dropped = true;
      fail_waiters_locked(*core, error::operation_aborted, ready);
      if (!ended_ && !core->reset && core->in_map) {
        // Grant back what was buffered: the peer may keep sending until it
        // sees our FIN, and everything it sends is discarded.
        core->credit += static_cast<std::uint32_t>(core->buffered());
        release_buffer(*core);
        if (!core->local_fin) {
          core->local_fin = true;
          queue_control_locked(kTypeWindowUpdate, kFlagFin | ack_flag_locked(*core), core->id, 0);
        }
        flush_credit_locked(*core, true);
        if (core->remote_fin) {
          remove_locked(*core);
        } else {
          // Kept only to finish its FIN and drain late data; reset if the
          // peer never closes its side.
          stop_close_timeout_locked(*core);
          start_close_timeout_locked(core, true, ready);
        }
      } else {
        release_buffer(*core);
      }
      CORVIND_CHECK(live_streams_ > 0, "mux stream count underflow");
      --live_streams_;
      maybe_close_locked();
    });
  }

  // ---- opening and accepting ----------------------------------------------

  std::expected<std::shared_ptr<StreamHandle>, TunnelError> open() {
    std::lock_guard lk(mu_);
    if (ended_) return std::unexpected(TunnelError::mux(std::string(kDriverGone)));
    if (remote_goaway_ || close_requested_ || next_id_ > 0xFFFFFFFEu)
      return std::unexpected(TunnelError::mux(std::string(kConnectionClosed)));
    if (active_streams_locked() >= kMaxStreams)
      return std::unexpected(TunnelError::mux(std::string(kMaxStreamsReached)));
    if (unacked_ >= kMaxUnackedOutbound)
      return std::unexpected(TunnelError::mux(std::string(kOutboundLimit)));
    auto core = std::make_shared<StreamCore>();
    core->id = static_cast<std::uint32_t>(next_id_);
    next_id_ += 2;
    core->awaiting_ack = true;
    core->in_map = true;
    ++unacked_;
    streams_.emplace(core->id, core);
    queue_control_locked(kTypeWindowUpdate, kFlagSyn, core->id, 0);
    return make_handle_locked(core);
  }

  using AcceptHandler = asio::any_completion_handler<void(error_code, std::shared_ptr<StreamHandle>)>;

  // Runs `f(ready)` under the connection's lock, then the completions it
  // gathered in `ready`, once the lock is released.
  template <class F>
  void locked(F&& f) {
    ReadyList ready_list;
    auto& ready = *ready_list;
    {
      std::lock_guard lk(mu_);
      f(ready);
    }
    complete(ready);
  }

  void start_accept(AcceptHandler h) {
    locked([&](std::vector<Ready>& ready) {
      if (accept_waiters_.empty() && !inbound_.empty()) {
        ready.push_back(Ready{.accept = std::move(h), .stream = pop_inbound_locked()});
      } else if (inbound_.empty() && ended_) {
        ready.push_back(Ready{.accept = std::move(h), .ec = error::not_connected});
      } else {
        auto gen = ++accept_gen_;
        auto slot = asio::get_associated_cancellation_slot(h);
        accept_waiters_.push_back({Slot<AcceptHandler>(std::move(h)), gen});
        if (slot.is_connected()) {
          std::weak_ptr<Conn> weak = shared_from_this();
          slot.assign([weak, gen](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_accept(gen);
          });
        }
      }
    });
  }

  // ---- stream operations ----------------------------------------------------

  void start_read(const std::shared_ptr<StreamCore>& core, asio::mutable_buffer buf, IoHandler h) {
    locked([&](std::vector<Ready>& ready) {
      if (core->read_h) {
        ready.push_back(Ready{.io = std::move(h), .ec = error::in_progress});
      } else if (buf.size() == 0) {
        ready.push_back(Ready{.io = std::move(h)});
      } else if (core->buffered() > 0) {
        std::size_t n = take_locked(*core, buf);
        ready.push_back(Ready{.io = std::move(h), .n = n});
      } else if (core->reset) {
        ready.push_back(Ready{.io = std::move(h), .ec = error::connection_reset});
      } else if (core->remote_fin || ended_ || core->dropped) {
        ready.push_back(Ready{.io = std::move(h), .ec = error::eof});
      } else {
        core->read_buf = buf;
        auto gen = ++core->read_gen;
        auto slot = asio::get_associated_cancellation_slot(h);
        store(core->read_h, std::move(h));
        on_cancel(slot, core, gen, &Conn::cancel_read);
      }
    });
  }

  // Cancelling a pending stream operation reaches the connection only while
  // both still exist, and only the operation of generation `gen`.
  void on_cancel(asio::cancellation_slot slot, const std::shared_ptr<StreamCore>& core, std::uint64_t gen,
                 void (Conn::*cancel)(const std::shared_ptr<StreamCore>&, std::uint64_t)) {
    if (!slot.is_connected()) return;
    std::weak_ptr<Conn> weak = shared_from_this();
    std::weak_ptr<StreamCore> wcore = core;
    slot.assign([weak, wcore, gen, cancel](asio::cancellation_type) {
      auto self = weak.lock();
      auto c = wcore.lock();
      if (self && c) ((*self).*cancel)(c, gen);
    });
  }

  void start_write(const std::shared_ptr<StreamCore>& core, asio::const_buffer buf, IoHandler h) {
    locked([&](std::vector<Ready>& ready) {
      if (core->write_h) {
        ready.push_back(Ready{.io = std::move(h), .ec = error::in_progress});
      } else if (auto ec = write_error_locked(*core)) {
        ready.push_back(Ready{.io = std::move(h), .ec = ec});
      } else if (buf.size() == 0) {
        ready.push_back(Ready{.io = std::move(h)});
      } else if (std::size_t n = put_locked(*core, buf); n > 0) {
        ready.push_back(Ready{.io = std::move(h), .n = n});
      } else {
        core->write_buf = buf;
        auto gen = ++core->write_gen;
        auto slot = asio::get_associated_cancellation_slot(h);
        store(core->write_h, std::move(h));
        if (out_.size() >= kOutHighWater && !core->waiting_for_space) {
          core->waiting_for_space = true;
          space_waiters_.push_back(core);
        }
        note_stall_locked(*core, ready);
        on_cancel(slot, core, gen, &Conn::cancel_write);
      }
    });
  }

  error_code shutdown(const std::shared_ptr<StreamCore>& core) {
    std::lock_guard lk(mu_);
    if (core->reset) return error::connection_reset;
    if (core->local_fin) return {};
    if (ended_) return error::broken_pipe;
    core->local_fin = true;
    queue_control_locked(kTypeWindowUpdate, kFlagFin | ack_flag_locked(*core), core->id, 0);
    if (core->remote_fin) remove_locked(*core);
    return {};
  }

  std::size_t buffered(const std::shared_ptr<StreamCore>& core) {
    std::lock_guard lk(mu_);
    return core->buffered();
  }

  error_code writable(const std::shared_ptr<StreamCore>& core) {
    std::lock_guard lk(mu_);
    return write_error_locked(*core);
  }

  void reset_stream(const std::shared_ptr<StreamCore>& core) {
    locked([&](std::vector<Ready>& ready) {
      reset_locked(*core, ready);
    });
  }

  void start_wait_gone(const std::shared_ptr<StreamCore>& core, ErrHandler h) {
    locked([&](std::vector<Ready>& ready) {
      if (core->gone_h) {
        ready.push_back(Ready{.err = std::move(h), .ec = error::in_progress});
      } else if (core->reset || ended_) {
        ready.push_back(Ready{.err = std::move(h)});
      } else {
        auto gen = ++core->gone_gen;
        auto slot = asio::get_associated_cancellation_slot(h);
        store(core->gone_h, std::move(h));
        on_cancel(slot, core, gen, &Conn::cancel_gone);
      }
    });
  }

  // Ends the connection at the host's wish: GoAway, then the transport closes.
  void close_connection() {
    locked([&](std::vector<Ready>& ready) {
      if (close_requested_) return;  // already on its way out
      if (!ended_) queue_control_locked(kTypeGoAway, 0, 0, kGoAwayNormal);
      end_locked("closed by the host", ready);
      close_requested_ = true;
      wake_writer_locked();
      close_after_grace_locked();
    });
  }

  using GoAwayHandler = asio::any_completion_handler<void(error_code)>;

  void start_wait_go_away(GoAwayHandler h) {
    locked([&](std::vector<Ready>& ready) {
      if (remote_goaway_ || ended_) {
        ready.push_back(Ready{.err = std::move(h)});
      } else {
        auto gen = ++goaway_gen_;
        auto slot = asio::get_associated_cancellation_slot(h);
        goaway_waiters_.push_back({Slot<ErrHandler>(std::move(h)), gen});
        if (slot.is_connected()) {
          std::weak_ptr<Conn> weak = shared_from_this();
          slot.assign([weak, gen](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_go_away(gen);
          });
        }
      }
    });
  }

  bool peer_going_away() const {
    std::lock_guard lk(mu_);
    return remote_goaway_;
  }
  std::size_t live_streams() const {
    std::lock_guard lk(mu_);
    return live_streams_ + inbound_.size();
  }
  std::size_t lingering_streams() const {
    std::lock_guard lk(mu_);
    return lingering_;
  }

  bool ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::string end_reason() const {
    std::lock_guard lk(mu_);
    return end_reason_;
  }

  // Feeds bytes read from the transport (also used by tests and the fuzz
  // target through the transport). Returns how many were consumed; fewer than
  // given when reading must pause or the connection ended.
  // The lock is taken per piece of kFeedPiece bytes, not for the whole
  // input, so a data thread starting a read or write waits for one piece at
  // most (and spins rather than sleeps, see ConnMutex).
  //
  // Reads being filled complete once the reader has taken everything the
  // transport holds ready, not at the end of each piece of input: a relay end
  // that sends each frame header and each body as a WebSocket message of its
  // own hands over one body per transport read, and completing there would
  // cost a hand-over to a data thread per 16 KiB frame. The finishing turn is
  // queued on the strand, behind the reader, which runs on until it has to
  // wait for the socket.
  std::size_t feed(std::span<const std::uint8_t> in) {
    ReadyList ready_list;
    auto& ready = *ready_list;
    std::size_t used = 0;
    for (;;) {
      std::lock_guard lk(mu_);
      const std::size_t piece = std::min(in.size() - used, kFeedPiece);
      const std::size_t n = feed_locked(in.subspan(used, piece), ready);
      used += n;
      if (n < piece || used == in.size() || ended_) {
        if (!filling_.empty() && !finish_posted_) {
          finish_posted_ = true;
          asio::post(strand_, [self = shared_from_this()] { self->finish_filling(); });
        }
        break;
      }
    }
    complete(ready);
    return used;
  }

 private:
  struct AcceptWaiter {
    Slot<AcceptHandler> h;
    std::uint64_t gen;
  };

  // ---- driver coroutines (on the strand) -------------------------------------

  // Clears every stored completion if the driver's frame is destroyed without
  // finishing (the runtime is being torn down), so no cycle keeps it alive.
  struct Abandon {
    Conn* conn;
    bool armed = true;
    ~Abandon() {
      if (armed) conn->abandon();
    }
  };

  static asio::awaitable<void> reader_loop(Conn* self) {
    Abandon guard{self};
    // Left uninitialised: an idle connection's buffer costs only the pages
    // its reads have written.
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
    self->loop_finished("transport closed");
  }

  static asio::awaitable<void> writer_loop(Conn* self) {
    Abandon guard{self};
    std::vector<std::uint8_t> wbuf;
    for (;;) {
      bool do_close = false;
      {
        ReadyList ready_list;
        auto& ready = *ready_list;
        {
          std::lock_guard lk(self->mu_);
          if (!self->out_.empty() && !self->write_failed_) {
            wbuf.clear();
            std::swap(wbuf, self->out_);
            self->queued_control_frames_ = 0;
            self->pending_ping_answers_ = 0;
            self->wake_reader_locked();
            self->wake_space_waiters_locked(ready);
          } else if (self->close_requested_ || self->write_failed_) {
            do_close = true;
          } else {
            self->writer_idle_ = true;
          }
        }
        self->complete(ready);
      }
      if (do_close) break;
      if (wbuf.empty()) {
        self->writer_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await self->writer_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::const_buffer cb(wbuf.data(), wbuf.size());
      auto ec = co_await self->transport_->write_all(std::span<const asio::const_buffer>(&cb, 1));
      wbuf.clear();
      if (wbuf.capacity() > 4 * kOutHighWater) std::vector<std::uint8_t>().swap(wbuf);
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
    self->loop_finished("transport closed");
  }

  asio::awaitable<bool> wait_unpaused() {
    {
      std::lock_guard lk(mu_);
      if (ended_) co_return false;
      if (!paused_locked()) co_return true;
      reader_waiting_ = true;
    }
    reader_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await reader_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    co_return !ended_;
  }

  bool paused_locked() const {
    if (ended_) return false;
    if (queued_control_frames_ >= kMaxQueuedControlFrames) return true;
    if (pending_ping_answers_ >= kMaxPendingPingAnswers) return true;
    return handles_ > 0 && inbound_.size() > kInboundQueue;
  }

  void wake_reader_locked() {
    if (reader_waiting_ && (!paused_locked() || ended_)) {
      reader_waiting_ = false;
      asio::post(strand_, [self = shared_from_this()] { self->reader_timer_.cancel(); });
    }
  }

  // On the strand (the reader queuing a window update or an answer) the
  // writer's wait is cancelled at once: posting the cancel first would put
  // one more turn of the event loop, often a whole transport read, before
  // the writer, and the peer's sender may be waiting for that update.
  void wake_writer_locked() {
    if (writer_idle_) {
      writer_idle_ = false;
      if (strand_.running_in_this_thread()) {
        writer_timer_.cancel();
      } else {
        asio::post(strand_, [self = shared_from_this()] { self->writer_timer_.cancel(); });
      }
    }
  }

  // The transport ended (eof or error) under the reader.
  void transport_ended(const error_code& ec) {
    locked([&](std::vector<Ready>& ready) {
      end_locked(ec == error::eof || !ec ? "transport closed" : "transport error: " + ec.message(), ready);
      close_requested_ = true;
      wake_writer_locked();
    });
  }

  void write_failed(const error_code& ec) {
    locked([&](std::vector<Ready>& ready) {
      write_failed_ = true;
      end_locked("transport write failed: " + ec.message(), ready);
    });
  }

  // A loop ended normally: the connection is over (if it was not already),
  // and whoever still waits is told so.
  void loop_finished(std::string reason) {
    locked([&](std::vector<Ready>& ready) {
      end_locked(std::move(reason), ready);
    });
  }

  // ---- connection end -------------------------------------------------------

  void end_locked(std::string reason, std::vector<Ready>& ready) {
    if (ended_) return;
    ended_ = true;
    end_reason_ = std::move(reason);
    for (auto& [id, core] : streams_) {
      core->in_map = false;
      fail_waiters_locked(*core, error_code{}, ready);
    }
    streams_.clear();
    for (auto& w : accept_waiters_) {
      if (!inbound_.empty())
        ready.push_back(Ready{.accept = std::move(w.h.h), .stream = pop_inbound_locked()});
      else
        ready.push_back(Ready{.accept = std::move(w.h.h), .ec = error::not_connected});
    }
    accept_waiters_.clear();
    for (auto& c : space_waiters_) c->waiting_for_space = false;
    space_waiters_.clear();
    for (auto& [key, core] : closing_) {
      core->closing_key = 0;
      core->lingering = false;
    }
    closing_.clear();
    lingering_ = 0;
    wake_go_away_waiters_locked(ready);
    if (close_timer_armed_) asio::post(strand_, [self = shared_from_this()] { self->close_timer_.cancel(); });
    if (reader_waiting_) {
      reader_waiting_ = false;
      asio::post(strand_, [self = shared_from_this()] { self->reader_timer_.cancel(); });
    }
  }

  // A protocol violation: tell the peer, then close after a short grace.
  void protocol_error_locked(std::string what, std::vector<Ready>& ready) {
    if (ended_) return;
    queue_control_locked(kTypeGoAway, 0, 0, kGoAwayProtocolError);
    end_locked("protocol error: " + what, ready);
    close_requested_ = true;
    wake_writer_locked();
    close_after_grace_locked();
  }

  // The writer sends what is queued (a GoAway) and closes the transport; if
  // the transport does not take it within the grace, the transport is closed
  // under the writer, which then ends.
  void close_after_grace_locked() {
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

  // The one place the transport is closed: the grace timer and the writer's
  // end may both get here, and a Transport is closed once.
  void close_transport_locked() {
    if (transport_closed_) return;
    transport_closed_ = true;
    transport_->close();
  }

  // No handle and no stream left: say goodbye and close the transport.
  void maybe_close_locked() {
    if (handles_ > 0 || live_streams_ > 0 || close_requested_) return;
    if (!ended_) queue_control_locked(kTypeGoAway, 0, 0, kGoAwayNormal);
    close_requested_ = true;
    wake_writer_locked();
  }

  void abandon() {
    ReadyList ready_list;
    auto& ready = *ready_list;
    {
      std::lock_guard lk(mu_);
      end_locked("runtime stopped", ready);
      for (auto& c : inbound_) fail_waiters_locked(*c, error::operation_aborted, ready);
    }
    // Destroy, not run: the runtime is going away.
    ready.clear();
  }

  // ---- waiters ---------------------------------------------------------------

  void fail_waiters_locked(StreamCore& core, error_code write_ec, std::vector<Ready>& ready) {
    // A read fails with eof at the connection's end, reset on a reset, and
    // is aborted when its own stream is dropped.
    if (core.read_h) {
      error_code rec = core.reset ? error_code(error::connection_reset)
                       : write_ec == error::operation_aborted ? error_code(error::operation_aborted)
                                                             : error_code(error::eof);
      if (core.read_filled > 0) {
        ready.push_back(Ready{.io = std::move(core.read_h), .n = core.read_filled});
        core.read_filled = 0;
      } else if (core.buffered() > 0 && !core.reset && !core.dropped) {
        std::size_t n = take_locked(core, core.read_buf);
        ready.push_back(Ready{.io = std::move(core.read_h), .n = n});
      } else {
        ready.push_back(Ready{.io = std::move(core.read_h), .ec = rec});
      }
      core.read_h = nullptr;
    }
    if (core.write_h) {
      error_code wec = write_ec ? write_ec : core.reset ? error_code(error::connection_reset)
                                                        : error_code(error::broken_pipe);
      ready.push_back(Ready{.io = std::move(core.write_h), .ec = wec});
      core.write_h = nullptr;
    }
    if (core.gone_h) {
      error_code gec = write_ec == error::operation_aborted ? error_code(error::operation_aborted) : error_code{};
      ready.push_back(Ready{.err = std::move(core.gone_h), .ec = gec});
      core.gone_h = nullptr;
    }
  }

  void cancel_gone(const std::shared_ptr<StreamCore>& core, std::uint64_t gen) {
    locked([&](std::vector<Ready>& ready) {
      if (!core->gone_h || core->gone_gen != gen) return;
      ready.push_back(Ready{.err = std::move(core->gone_h), .ec = error::operation_aborted});
      core->gone_h = nullptr;
    });
  }

  void cancel_go_away(std::uint64_t gen) {
    locked([&](std::vector<Ready>& ready) {
      auto it = std::find_if(goaway_waiters_.begin(), goaway_waiters_.end(),
                             [gen](const GoAwayWaiter& w) { return w.gen == gen; });
      if (it == goaway_waiters_.end()) return;
      ready.push_back(Ready{.err = std::move(it->h.h), .ec = error::operation_aborted});
      goaway_waiters_.erase(it);
    });
  }

  void wake_go_away_waiters_locked(std::vector<Ready>& ready) {
    for (auto& w : goaway_waiters_) ready.push_back(Ready{.err = std::move(w.h.h)});
    goaway_waiters_.clear();
  }

  // ---- close time-outs -------------------------------------------------------

  std::size_t active_streams_locked() const { return streams_.size() - lingering_; }

  // Resets a stream at once: RST to the peer, waiters fail with a reset.
  void reset_locked(StreamCore& core, std::vector<Ready>& ready) {
    if (!core.reset) {
      core.reset = true;
      if (!ended_ && core.in_map) queue_control_locked(kTypeWindowUpdate, kFlagRst, core.id, 0);
      if (core.in_map) remove_locked(core);
    }
    release_buffer(core);
    fail_waiters_locked(core, error::connection_reset, ready);
  }

  void start_close_timeout_locked(const std::shared_ptr<StreamCore>& core, bool linger, std::vector<Ready>& ready) {
    if (ended_ || !core->in_map || core->closing_key != 0) return;
    core->closing_key = ++closing_next_;
    core->close_deadline = std::chrono::steady_clock::now() + options_.stream_close_timeout;
    core->lingering = linger;
    if (linger) ++lingering_;
    closing_.emplace(core->closing_key, core);
    if (lingering_ > kMaxLingeringStreams) {
      // The lingering stream idle longest goes first.
      for (auto it = closing_.begin(); it != closing_.end(); ++it) {
        if (it->second->lingering) {
          auto oldest = it->second;
          reset_locked(*oldest, ready);
          break;
        }
      }
    }
    arm_close_timer_locked();
  }

  // The time-out measures lack of progress, not age: a frame on the stream
  // moves it to the back of the queue with a fresh deadline. Every time-out
  // is equally long, so the queue stays in deadline order; the timer, armed
  // for an earlier deadline, finds nothing due and re-arms.
  void restart_close_timeout_locked(StreamCore& core) {
    if (core.closing_key == 0) return;
    auto node = closing_.extract(core.closing_key);
    core.closing_key = ++closing_next_;
    core.close_deadline = std::chrono::steady_clock::now() + options_.stream_close_timeout;
    node.key() = core.closing_key;
    closing_.insert(std::move(node));
  }

  void stop_close_timeout_locked(StreamCore& core) {
    if (core.closing_key == 0) return;
    closing_.erase(core.closing_key);
    core.closing_key = 0;
    if (core.lingering) {
      core.lingering = false;
      --lingering_;
    }
  }

  // A writer waits for window on a stream whose peer has closed its side:
  // unless window comes within the close time-out, the stream is reset (the
  // peer stopped reading and will never take the rest).
  void note_stall_locked(StreamCore& core, std::vector<Ready>& ready) {
    if (!core.write_h || !core.remote_fin || core.send_window != 0 || core.closing_key != 0 || !core.in_map) return;
    start_close_timeout_locked(shared_from_core(core), false, ready);
  }

  void arm_close_timer_locked() {
    if (closing_.empty() || close_timer_armed_ || ended_) return;
    close_timer_armed_ = true;
    const auto when = closing_.begin()->second->close_deadline;
    asio::post(strand_, [self = shared_from_this(), when] {
      {
        std::lock_guard lk(self->mu_);
        if (self->ended_) {
          self->close_timer_armed_ = false;
          return;
        }
      }
      self->close_timer_.expires_at(when);
      self->close_timer_.async_wait([self](error_code) { self->close_timer_fired(); });
    });
  }

  void close_timer_fired() {
    locked([&](std::vector<Ready>& ready) {
      close_timer_armed_ = false;
      if (ended_) return;
      const auto now = std::chrono::steady_clock::now();
      while (!closing_.empty() && closing_.begin()->second->close_deadline <= now) {
        auto core = closing_.begin()->second;
        stop_close_timeout_locked(*core);
        reset_locked(*core, ready);
      }
      arm_close_timer_locked();
    });
  }

  void cancel_accept(std::uint64_t gen) {
    locked([&](std::vector<Ready>& ready) {
      auto it = std::find_if(accept_waiters_.begin(), accept_waiters_.end(),
                             [gen](const AcceptWaiter& w) { return w.gen == gen; });
      if (it == accept_waiters_.end()) return;
      ready.push_back(Ready{.accept = std::move(it->h.h), .ec = error::operation_aborted});
      accept_waiters_.erase(it);
    });
  }

  void cancel_read(const std::shared_ptr<StreamCore>& core, std::uint64_t gen) {
    locked([&](std::vector<Ready>& ready) {
      if (!core->read_h || core->read_gen != gen) return;
      if (core->read_filled > 0) {
        // Bytes already taken from the stream are handed over, not lost.
        ready.push_back(Ready{.io = std::move(core->read_h), .n = core->read_filled});
        core->read_filled = 0;
      } else {
        ready.push_back(Ready{.io = std::move(core->read_h), .ec = error::operation_aborted});
      }
      core->read_h = nullptr;
    });
  }

  void cancel_write(const std::shared_ptr<StreamCore>& core, std::uint64_t gen) {
    locked([&](std::vector<Ready>& ready) {
      if (!core->write_h || core->write_gen != gen) return;
      ready.push_back(Ready{.io = std::move(core->write_h), .ec = error::operation_aborted});
      core->write_h = nullptr;
    });
  }

  // Runs the completions gathered under the lock, each on its handler's
  // executor and never inline: those bound for another thread leave in one
  // hand-over per executor, so a batch of frames that completes reads on
  // many streams of one data thread wakes that thread once.
  void complete(std::vector<Ready>& ready) { handoff::complete(ex_, ready); }

  // ---- buffers and windows -------------------------------------------------

  static void release_buffer(StreamCore& core) {
    std::vector<std::uint8_t>().swap(core.buf);
    core.head = 0;
  }

  // Copies buffered bytes to `dst` and grants them back to the peer.
  std::size_t take_locked(StreamCore& core, asio::mutable_buffer dst) {
    std::size_t n = std::min(dst.size(), core.buffered());
    std::memcpy(dst.data(), core.buf.data() + core.head, n);
    core.head += n;
    if (core.head == core.buf.size()) {
      core.buf.clear();
      core.head = 0;
      // A stream drained in a large piece is in a bulk transfer and keeps its
      // buffer (its window bounds it); one drained in a small piece is taken
      // as going idle.
      if (n < kBulkTake && core.buf.capacity() > kKeepRecvCapacity) release_buffer(core);
    }
    core.credit += static_cast<std::uint32_t>(n);
    flush_credit_locked(core, false);
    return n;
  }

  // Sends a window update once half the window has been consumed (or at
  // once when `force`).
  void flush_credit_locked(StreamCore& core, bool force) {
    if (core.credit == 0 || core.reset || (core.local_fin && core.remote_fin) || ended_) return;
    if (!force && core.credit < kInitialStreamWindow / 2) return;
    if (core.remote_fin) {
      core.credit = 0;
      return;
    }
    core.recv_window += core.credit;
    queue_control_locked(kTypeWindowUpdate, ack_flag_locked(core), core.id, core.credit);
    core.credit = 0;
  }

  std::uint16_t ack_flag_locked(StreamCore& core) {
    if (!core.needs_ack) return 0;
    core.needs_ack = false;
    return kFlagAck;
  }

  error_code write_error_locked(const StreamCore& core) const {
    if (core.reset) return error::connection_reset;
    if (core.local_fin) return error::shut_down;
    if (ended_ || close_requested_) return error::broken_pipe;
    return {};
  }

  // Queues as much of `src` as the window and the output buffer allow.
  std::size_t put_locked(StreamCore& core, asio::const_buffer src) {
    if (out_.size() >= kOutHighWater || core.send_window == 0) return 0;
    std::size_t total = std::min<std::uint64_t>(src.size(), core.send_window);
    total = std::min(total, kOutHighWater);
    const auto* p = static_cast<const std::uint8_t*>(src.data());
    std::size_t done = 0;
    std::uint16_t flags = ack_flag_locked(core);
    const std::size_t need = out_.size() + total + (total / kMaxDataFrameBody + 1) * kHeaderSize;
    if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
    while (done < total) {
      std::size_t n = std::min(kMaxDataFrameBody, total - done);
      append_header(out_, kTypeData, flags, core.id, static_cast<std::uint32_t>(n));
      out_.insert(out_.end(), p + done, p + done + n);
      flags = 0;
      done += n;
    }
    core.send_window -= total;
    wake_writer_locked();
    return total;
  }

  void retry_write_locked(StreamCore& core, std::vector<Ready>& ready) {
    if (!core.write_h) return;
    if (auto ec = write_error_locked(core)) {
      ready.push_back(Ready{.io = std::move(core.write_h), .ec = ec});
      core.write_h = nullptr;
      return;
    }
    if (std::size_t n = put_locked(core, core.write_buf); n > 0) {
      ready.push_back(Ready{.io = std::move(core.write_h), .n = n});
      core.write_h = nullptr;
    } else {
      if (out_.size() >= kOutHighWater && !core.waiting_for_space) {
        core.waiting_for_space = true;
        space_waiters_.push_back(shared_from_core(core));
      }
      note_stall_locked(core, ready);
    }
  }

  std::shared_ptr<StreamCore> shared_from_core(StreamCore& core) {
    auto it = streams_.find(core.id);
    CORVIND_CHECK(it != streams_.end() && it->second.get() == &core, "stream waiting for space is not mapped");
    return it->second;
  }

  void wake_space_waiters_locked(std::vector<Ready>& ready) {
    auto waiters = std::move(space_waiters_);
    space_waiters_.clear();
    for (auto& c : waiters) {
      c->waiting_for_space = false;
      retry_write_locked(*c, ready);
    }
  }

  void queue_control_locked(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    append_header(out_, type, flags, id, length);
    ++queued_control_frames_;
    wake_writer_locked();
  }

  void remove_locked(StreamCore& core) {
    if (!core.in_map) return;
    stop_close_timeout_locked(core);
    core.in_map = false;
    if (core.awaiting_ack) {
      core.awaiting_ack = false;
      --unacked_;
    }
    if (core.waiting_for_space) {
      core.waiting_for_space = false;
      std::erase_if(space_waiters_, [&](const auto& c) { return c.get() == &core; });
    }
    streams_.erase(core.id);
  }

  // Refuses a stream nobody will accept.
  void refuse_locked(StreamCore& core) {
    core.reset = true;
    release_buffer(core);
    if (!ended_ && core.in_map) queue_control_locked(kTypeWindowUpdate, kFlagRst, core.id, 0);
    remove_locked(core);
  }

  std::shared_ptr<StreamHandle> pop_inbound_locked() {
    auto core = std::move(inbound_.front());
    inbound_.pop_front();
    if (!ended_ && core->in_map && !core->reset) {
      std::uint16_t ack = ack_flag_locked(*core);
      if (ack) queue_control_locked(kTypeWindowUpdate, ack, core->id, 0);
    }
    wake_reader_locked();
    return make_handle_locked(core);
  }

  // ---- inbound frames --------------------------------------------------------

  std::size_t feed_locked(std::span<const std::uint8_t> in, std::vector<Ready>& ready) {
    std::size_t used = 0;
    while (used < in.size() && !ended_) {
      if (payload_left_ == 0) {
        if (paused_locked()) break;
        std::size_t n = std::min(kHeaderSize - hdr_have_, in.size() - used);
        std::memcpy(hdr_ + hdr_have_, in.data() + used, n);
        hdr_have_ += n;
        used += n;
        if (hdr_have_ < kHeaderSize) break;
        hdr_have_ = 0;
        handle_header_locked(parse_header(hdr_), ready);
      } else {
        std::size_t n = std::min<std::size_t>(payload_left_, in.size() - used);
        if (target_) deliver_locked(target_, in.subspan(used, n), ready);
        used += n;
        payload_left_ -= static_cast<std::uint32_t>(n);
        if (payload_left_ == 0) payload_done_locked(ready);
      }
    }
    return used;
  }

  void finish_filling() {
    locked([&](std::vector<Ready>& ready) {
      finish_posted_ = false;
      finish_filling_locked(ready);
    });
  }

  void finish_filling_locked(std::vector<Ready>& ready) {
    for (auto& c : filling_) {
      c->filling = false;
      if (c->read_h && c->read_filled > 0) finish_read_locked(*c, ready);
    }
    filling_.clear();
  }

  bool peer_parity(std::uint32_t id) const {
    // The client opens odd streams, the server even ones.
    return side_ == Side::Client ? id % 2 == 0 : id % 2 == 1;
  }

  void handle_header_locked(const FrameHeader& h, std::vector<Ready>& ready) {
    if (h.version != kProtoVersion) return protocol_error_locked("invalid version " + std::to_string(h.version), ready);
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate: return handle_stream_frame_locked(h, ready);
      case kTypePing:
        if (h.flags & kFlagSyn) {
          queue_control_locked(kTypePing, kFlagAck, 0, h.length);
          ++pending_ping_answers_;
        }
        return;
      case kTypeGoAway:
        remote_goaway_ = true;
        wake_go_away_waiters_locked(ready);
        if (h.length != kGoAwayNormal) {
          end_locked("peer sent go away with code " + std::to_string(h.length), ready);
          close_requested_ = true;
          wake_writer_locked();
        }
        return;
      default: return protocol_error_locked("unknown frame type " + std::to_string(h.type), ready);
    }
  }

  void handle_stream_frame_locked(const FrameHeader& h, std::vector<Ready>& ready) {
    const bool data = h.type == kTypeData;
    if (h.stream == 0) return protocol_error_locked("stream frame on stream 0", ready);
    std::shared_ptr<StreamCore> core;
    if (auto it = streams_.find(h.stream); it != streams_.end()) core = it->second;
    if (h.flags & kFlagSyn) {
      if (core) return protocol_error_locked("duplicate SYN for stream " + std::to_string(h.stream), ready);
      if (!peer_parity(h.stream))
        return protocol_error_locked("peer opened stream " + std::to_string(h.stream) + " with our parity", ready);
      if (active_streams_locked() >= kMaxStreams || handles_ == 0 || close_requested_) {
        queue_control_locked(kTypeWindowUpdate, kFlagRst, h.stream, 0);
        if (active_streams_locked() >= kMaxStreams && !refusing_ && handles_ > 0 && !close_requested_) {
          refusing_ = true;
          if (options_.on_inbound_refused) asio::post(ex_, options_.on_inbound_refused);
        }
      } else {
        refusing_ = false;
        core = std::make_shared<StreamCore>();
        core->id = h.stream;
        core->needs_ack = true;
        core->in_map = true;
        streams_.emplace(h.stream, core);
        inbound_.push_back(core);
        if (!accept_waiters_.empty()) {
          auto w = std::move(accept_waiters_.front());
          accept_waiters_.pop_front();
          ready.push_back(Ready{.accept = std::move(w.h.h), .stream = pop_inbound_locked()});
        }
      }
    }
    if (!core) {
      // Unknown, refused or closed stream: drain its data.
      if (data) begin_payload_locked(nullptr, nullptr, h.length, 0);
      return;
    }
    if ((h.flags & kFlagAck) && core->awaiting_ack) {
      core->awaiting_ack = false;
      --unacked_;
    }
    // The peer is still at work on this stream: its close time-out counts
    // from now.
    restart_close_timeout_locked(*core);
    const std::uint16_t close_flags = h.flags & (kFlagFin | kFlagRst);
    if (data) {
      // The window is checked before a single payload byte is taken.
      if (h.length > core->recv_window)
        return protocol_error_locked("receive window exceeded on stream " + std::to_string(h.stream), ready);
      core->recv_window -= h.length;
      if (core->dropped || core->remote_fin || core->reset) {
        // Nobody reads it: discard it and grant the window straight back.
        core->credit += h.length;
        flush_credit_locked(*core, false);
        begin_payload_locked(nullptr, core, h.length, close_flags);
      } else {
        begin_payload_locked(core, core, h.length, close_flags);
      }
      if (h.length > 0) return;  // flags apply after the payload
    } else {
      core->send_window += h.length;
      if (core->send_window > 0xFFFFFFFFull)
        return protocol_error_locked("send window overflow on stream " + std::to_string(h.stream), ready);
      if (h.length > 0 && !core->lingering) stop_close_timeout_locked(*core);
      retry_write_locked(*core, ready);
    }
    apply_close_flags_locked(*core, close_flags, ready);
  }

  void begin_payload_locked(std::shared_ptr<StreamCore> target, std::shared_ptr<StreamCore> owner,
                            std::uint32_t length, std::uint16_t close_flags) {
    payload_left_ = length;
    if (length == 0) return;
    target_ = std::move(target);
    flags_owner_ = std::move(owner);
    pending_flags_ = close_flags;
  }

  void payload_done_locked(std::vector<Ready>& ready) {
    target_.reset();
    auto owner = std::move(flags_owner_);
    flags_owner_.reset();
    if (owner && pending_flags_) apply_close_flags_locked(*owner, pending_flags_, ready);
    pending_flags_ = 0;
  }

  void apply_close_flags_locked(StreamCore& core, std::uint16_t flags, std::vector<Ready>& ready) {
    if (flags & kFlagRst) {
      core.reset = true;
      release_buffer(core);
      fail_waiters_locked(core, error::connection_reset, ready);
      remove_locked(core);
    } else if ((flags & kFlagFin) && !core.remote_fin) {
      core.remote_fin = true;
      if (core.read_h && core.read_filled > 0) {
        finish_read_locked(core, ready);
      } else if (core.read_h && core.buffered() == 0) {
        ready.push_back(Ready{.io = std::move(core.read_h), .ec = error::eof});
        core.read_h = nullptr;
      }
      if (core.local_fin || core.dropped) {
        remove_locked(core);
      } else {
        note_stall_locked(core, ready);
      }
    }
  }

  void finish_read_locked(StreamCore& core, std::vector<Ready>& ready) {
    ready.push_back(Ready{.io = std::move(core.read_h), .n = core.read_filled});
    core.read_h = nullptr;
    core.read_filled = 0;
    flush_credit_locked(core, false);
  }

  void deliver_locked(const std::shared_ptr<StreamCore>& target, std::span<const std::uint8_t> bytes,
                      std::vector<Ready>& ready) {
    StreamCore& core = *target;
    if (core.reset || core.dropped) return;
    if (core.read_h && core.buffered() == 0) {
      // A reader is waiting: copy straight into its buffer.
      std::size_t n = std::min(bytes.size(), core.read_buf.size() - core.read_filled);
      std::memcpy(static_cast<std::uint8_t*>(core.read_buf.data()) + core.read_filled, bytes.data(), n);
      core.read_filled += n;
      core.credit += static_cast<std::uint32_t>(n);
      bytes = bytes.subspan(n);
      if (core.read_filled == core.read_buf.size()) {
        finish_read_locked(core, ready);
      } else {
        // The bytes are the reader's now, not held here: the window they
        // took goes back at once rather than when the read completes, or a
        // large read would hold back the update until its turn ends and the
        // sender would wait for it every window.
        flush_credit_locked(core, false);
        if (!core.filling) {
          core.filling = true;
          filling_.push_back(target);
        }
      }
    }
    if (!bytes.empty()) {
      if (core.head > 0 && core.head >= core.buf.size() / 2) {
        core.buf.erase(core.buf.begin(), core.buf.begin() + static_cast<std::ptrdiff_t>(core.head));
        core.head = 0;
      }
      core.buf.insert(core.buf.end(), bytes.begin(), bytes.end());
    }
  }

 private:
  friend class ::tunnel::mux::StreamHandle;

  mutable ConnMutex mu_;
  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<Transport> transport_;
  Side side_;
  MuxOptions options_;
  std::uint64_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamCore>> streams_;
  std::size_t unacked_ = 0;
  std::deque<std::shared_ptr<StreamCore>> inbound_;
  std::deque<AcceptWaiter> accept_waiters_;
  std::uint64_t accept_gen_ = 0;
  std::vector<std::shared_ptr<StreamCore>> space_waiters_;
  std::vector<std::shared_ptr<StreamCore>> filling_;
  bool finish_posted_ = false;  // a turn to finish the reads being filled is queued

  std::vector<std::uint8_t> out_;
  std::size_t queued_control_frames_ = 0;  // in out_, see kMaxQueuedControlFrames
  std::size_t pending_ping_answers_ = 0;   // in out_, see kMaxPendingPingAnswers

  // Frame reader state.
  std::uint8_t hdr_[kHeaderSize] = {};
  std::size_t hdr_have_ = 0;
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<StreamCore> target_;
  std::shared_ptr<StreamCore> flags_owner_;
  std::uint16_t pending_flags_ = 0;

  std::size_t handles_ = 0;
  std::size_t live_streams_ = 0;
  bool ended_ = false;
  std::string end_reason_;
  bool remote_goaway_ = false;
  bool close_requested_ = false;
  bool write_failed_ = false;
  bool writer_idle_ = false;
  bool reader_waiting_ = false;
  bool writer_done_ = false;

  bool transport_closed_ = false;
  bool refusing_ = false;  // inbound streams are being refused at the limit

  struct GoAwayWaiter {
    Slot<ErrHandler> h;
    std::uint64_t gen;
  };
  std::deque<GoAwayWaiter> goaway_waiters_;
  std::uint64_t goaway_gen_ = 0;

  // Streams whose close time-out runs, in the order their deadlines fall
  // (every time-out is equally long).
  std::map<std::uint64_t, std::shared_ptr<StreamCore>> closing_;
  std::uint64_t closing_next_ = 0;
  std::size_t lingering_ = 0;
  bool close_timer_armed_ = false;

  asio::steady_timer writer_timer_;
  asio::steady_timer reader_timer_;
  asio::steady_timer grace_timer_;
  asio::steady_timer close_timer_;
};

// A user's hold on one stream (shared by a MuxStream's halves).
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Conn> conn, std::shared_ptr<StreamCore> core)
      : conn(std::move(conn)), core(std::move(core)) {}
  ~StreamHandle() { conn->stream_dropped(core); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  std::shared_ptr<Conn> conn;
  std::shared_ptr<StreamCore> core;
};

std::shared_ptr<StreamHandle> Conn::make_handle_locked(const std::shared_ptr<StreamCore>& core) {
  ++live_streams_;
  return std::make_shared<StreamHandle>(shared_from_this(), core);
}

class MuxHandle {
 public:
  explicit MuxHandle(std::shared_ptr<Conn> conn) : conn(std::move(conn)) { this->conn->add_handle(); }
  ~MuxHandle() { conn->drop_handle(); }
  MuxHandle(const MuxHandle&) = delete;
  MuxHandle& operator=(const MuxHandle&) = delete;
  std::shared_ptr<Conn> conn;
};

void start_read(const std::shared_ptr<StreamHandle>& s, asio::mutable_buffer buf, IoHandler h) {
  s->conn->start_read(s->core, buf, std::move(h));
}
void start_write(const std::shared_ptr<StreamHandle>& s, asio::const_buffer buf, IoHandler h) {
  s->conn->start_write(s->core, buf, std::move(h));
}
void start_shutdown(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  auto ec = s->conn->shutdown(s->core);
  deliver(s->conn->executor(), std::move(h), ec);
}
asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& s) { return s->conn->executor(); }

// The initiations of Mux::accept and Mux::wait_go_away, as types of their own
// rather than lambdas inside the coroutines that copy them.
struct StartAccept {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_accept(Conn::AcceptHandler(std::move(handler)));
  }
};
struct StartWaitGoAway {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_wait_go_away(Conn::GoAwayHandler(std::move(handler)));
  }
};
std::uint32_t stream_id(const std::shared_ptr<StreamHandle>& s) { return s->core->id; }
void stream_reset(const std::shared_ptr<StreamHandle>& s) { s->conn->reset_stream(s->core); }
void start_wait_gone(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  s->conn->start_wait_gone(s->core, std::move(h));
}
error_code stream_writable(const std::shared_ptr<StreamHandle>& s) { return s->conn->writable(s->core); }
std::size_t stream_buffered(const std::shared_ptr<StreamHandle>& s) { return s->conn->buffered(s->core); }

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
