// The multiplexer's connection (Conn): the protocol core (mux_core.hpp) under
// the connection's lock, the users' waiting operations (mux_waiters.hpp), the
// driver's waits (DriverState), and the transport side (mux_loops.hpp), which
// it reaches only while that exists. Every call into the core goes through
// Conn::locked (a user's call) or Conn::turn (the driver's), which then turn
// what the core reports into completions, work out what the driver has to do,
// and run the completions once the lock is released.
//
// A Conn is shared: by the Mux handles, by every user's StreamHandle, and by
// the transport side while it runs. Any thread may call it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "completion_handoff.hpp"
#include "mux_core.hpp"
#include "mux_loops.hpp"
#include "mux_waiters.hpp"
#include "tunnel/error.hpp"
#include "tunnel/mux.hpp"

namespace tunnel::mux {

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

class Conn final : public CoreOwner, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, Side side, MuxOptions options)
      : ex_(ex),
        on_cut_(std::move(options.on_cut)),
        core_(side == Side::Client, options.stream_close_timeout),
        waiters_(ex, std::move(options.on_inbound_refused), std::move(options.on_limit_refusal)) {}

  // Starts the transport side over `transport`.
  void start(std::unique_ptr<Transport> transport);
  asio::any_io_executor executor() const { return ex_; }

  // Runs `f(ready)` under the connection's lock, turns what the core then
  // reports into completions and works out what the driver has to do, and
  // runs the completions once the lock is released; what the driver has to
  // do goes to its strand. An `f` that returns true is called again, the
  // lock let go in between, and the completions of all its turns run
  // together at the end.
  template <class F>
  void locked(F&& f) {
    std::shared_ptr<Loops> loops;
    const Wake wake = run_locked([&](std::vector<Ready>& ready, DriverState&) { return f(ready); }, &loops);
    if (loops) Loops::post_wake(std::move(loops), wake);
  }

  // ---- the transport side's view (CoreOwner) ------------------------------------------
  Wake turn(CoreStep step) override {
    return run_locked([&](std::vector<Ready>&, DriverState& driver) { return step(core_, driver); }, nullptr);
  }
  void abandon() override;
  void told_cut(std::string why) override {
    if (on_cut_) asio::post(ex_, [f = on_cut_, why = std::move(why)]() mutable { f(std::move(why)); });
  }
  void transport_closed() override { transport_closed_.store(true, std::memory_order_release); }

  // ---- handles ---------------------------------------------------------------------
  void add_handle() {
    locked([&](std::vector<Ready>&) { core_.add_handle(); });
  }
  void drop_handle() {
    locked([&](std::vector<Ready>&) { core_.drop_handle(); });
  }
  void stream_dropped(StreamHandle& h);

  // ---- the user's calls ---------------------------------------------------------------
  std::expected<std::shared_ptr<StreamHandle>, TunnelError> open(StreamUse use);
  void start_accept(AcceptHandler h);
  void start_read(const std::shared_ptr<StreamHandle>& sh, asio::mutable_buffer buf, IoHandler h);
  void start_write(const std::shared_ptr<StreamHandle>& sh, asio::const_buffer buf, IoHandler h);
  void start_wait_gone(const std::shared_ptr<StreamHandle>& sh, ErrHandler h);
  void start_wait_go_away(GoAwayHandler h);
  void start_wait_live(std::size_t most, GoAwayHandler h);
  boost::system::error_code shutdown(Stream& s);
  void reset_stream(Stream& s) {
    locked([&](std::vector<Ready>&) { core_.reset(s); });
  }
  void reset_and_release_stream(Stream& s) {
    locked([&](std::vector<Ready>&) { core_.reset_and_release(s); });
  }
  // Ends the connection at the host's wish: GoAway, then the transport closes.
  void close_connection() {
    locked([&](std::vector<Ready>&) { core_.close(); });
  }

  std::size_t buffered(const Stream& s) const {
    std::lock_guard lk(mu_);
    return s.buffered();
  }
  boost::system::error_code writable(const Stream& s) const {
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
  // What waits for the peer: the queued output, then what the transport side
  // holds (a write under way, the socket's unacknowledged bytes).
  std::uint64_t undelivered() const;
  bool transport_is_closed() const { return transport_closed_.load(std::memory_order_acquire); }
  void cut();
  std::optional<MuxEnd> connection_end() const {
    std::lock_guard lk(mu_);
    if (!core_.ended()) return std::nullopt;
    return MuxEnd{core_.end_kind(), core_.end_reason()};
  }

 private:
  std::shared_ptr<StreamHandle> make_handle_locked(std::shared_ptr<Stream> s);
  void dispatch_locked(std::vector<Ready>& ready);
  void settle_locked(std::vector<Ready>& ready);
  // The turn under the lock behind locked() and turn(): returns what the
  // driver has to do; with `loops`, also the transport side to do it when
  // there is something (null when it is gone).
  template <class F>
  Wake run_locked(F&& f, std::shared_ptr<Loops>* loops);

  // The cancellation of a stream's waiting operation reaches the connection
  // only while both still exist, and only the operation of its generation.
  template <class Cancel>
  static auto stream_hook(const std::shared_ptr<StreamHandle>& sh, Cancel cancel);
  // The cancellation of a waiting accept or GoAway wait: only while the
  // connection exists.
  template <class Cancel>
  auto conn_hook(Cancel cancel);
  void cancel_read(StreamHandle& sh, std::uint64_t gen);
  void cancel_write(StreamHandle& sh, std::uint64_t gen);
  void cancel_gone(StreamHandle& sh, std::uint64_t gen);
  void cancel_accept(std::uint64_t gen);
  void cancel_go_away(std::uint64_t gen);
  void cancel_live(std::uint64_t gen);

  // Runs the completions gathered under the lock, each on its handler's
  // executor and never inline: those bound for another thread leave in one
  // hand-over per executor, so a batch of frames that completes reads on
  // many streams of one data thread wakes that thread once.
  void complete(std::vector<Ready>& ready) { handoff::complete(ex_, ready); }

  // Set at construction, then only read.
  const asio::any_io_executor ex_;
  const std::function<void(std::string)> on_cut_;

  // Guarded by mu_: the protocol, the users' waiting operations, and the
  // driver's waits.
  mutable ConnMutex mu_;
  Core core_;
  Waiters waiters_;
  DriverState driver_;

  // Guarded by mu_: the transport side while it exists (it is owned by what
  // runs on the runtime; abandon() lets go of it when the runtime goes).
  std::weak_ptr<Loops> loops_;
  // Set once the transport side has closed the transport (or gone with the
  // runtime); any thread reads it.
  std::atomic<bool> transport_closed_{false};
};

// A user's hold on one stream (shared by a MuxStream's halves). Its fields
// are set at construction; `user` is guarded by the connection's lock.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> core)
      : conn(std::move(conn)), core(std::move(core)) {}
  ~StreamHandle() { conn->stream_dropped(*this); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<Stream> core;
  StreamUser user;
};

// What follows every call into the core, defined here so that each locked()
// compiles it in: it runs once per stream operation and per piece of input.

// Hands accepted streams to their users as handles of this connection.
inline void Conn::dispatch_locked(std::vector<Ready>& ready) {
  waiters_.dispatch(core_.events(), ready,
                    [this](std::shared_ptr<Stream> s) { return make_handle_locked(std::move(s)); });
  waiters_.settle_live(core_.live_streams(), core_.ended(), ready);
}

inline void Conn::settle_locked(std::vector<Ready>& ready) {
  dispatch_locked(ready);
  driver_.settle(core_);
}

template <class F>
Wake Conn::run_locked(F&& f, std::shared_ptr<Loops>* loops) {
  ReadyList ready_list;
  auto& ready = *ready_list;
  Wake wake;
  for (bool again = true; again;) {
    std::lock_guard lk(mu_);
    if constexpr (std::is_void_v<decltype(f(ready, driver_))>) {
      f(ready, driver_);
      again = false;
    } else {
      again = f(ready, driver_);
    }
    settle_locked(ready);
    if (!again) {
      wake = std::exchange(driver_.wake, {});
      if (loops && wake.any()) *loops = loops_.lock();
    }
  }
  complete(ready);
  return wake;
}

}  // namespace tunnel::mux
