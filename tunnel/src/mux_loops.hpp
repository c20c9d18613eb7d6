// The transport side of a multiplexed connection: the transport, the reader
// and writer loops that run on the connection's strand, the host's close of
// the connection (mux_leave.hpp), which they feed, and the timers (the
// writer's and the reader's waits, the close's next look, the close time-out).
//
// The driver calls its core one way. Each of its turns goes through
// CoreOwner::turn(): a step on the core under the connection's lock, after
// which the connection works out what the driver now has to do (Wake) and
// hands it back; the driver then does it on its strand. Turns made by the
// connection's users (a write on a data thread) end the same way, their
// Wake posted to the strand. Nothing calls back into the driver while a turn
// runs.
//
// Who owns what:
// - DriverState, the driver's waits as the core's turns must see them (is the
//   writer idle, does the reader wait, which timers are armed), belongs to
//   the connection and is guarded by its lock; only steps and
//   DriverState::settle touch it.
// - Loops, owned by what runs on the runtime (its two loops, its posted
//   turns, its timers' handlers), never by the connection's users: its
//   fields are touched only on its strand. When the runtime is torn down,
//   the transport side goes with it, and a connection whose handles outlive
//   the runtime holds nothing of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mux_core.hpp"
#include "mux_leave.hpp"
#include "tunnel/transport.hpp"

namespace tunnel::mux {

namespace asio = boost::asio;

// What the driver has to do after a turn of the core, on its strand.
struct Wake {
  bool writer = false;              // the idle writer has output to write or a close to make
  bool reader = false;              // the paused reader may go on (or the connection ended)
  bool finish_filling = false;      // the reads filled by this input complete in a turn of their own
  bool cancel_close_timer = false;  // the connection ended: its close time-out is over
  bool leave = false;               // a close was asked for: the host's close begins
  std::optional<Clock::time_point> close_timer;  // arm the close timer for then

  bool any() const { return writer || reader || finish_filling || cancel_close_timer || leave || close_timer; }
  void add(const Wake& o) {
    writer |= o.writer;
    reader |= o.reader;
    finish_filling |= o.finish_filling;
    cancel_close_timer |= o.cancel_close_timer;
    leave |= o.leave;
    if (o.close_timer) close_timer = o.close_timer;
  }
};

// The driver's waits, as the core's turns must see them. Guarded by the
// connection's lock.
struct DriverState {
  bool writer_idle = false;        // the writer waits for output
  bool reader_waiting = false;     // the reader waits for input to unpause
  bool finish_queued = false;      // a turn to finish the reads being filled is queued
  bool close_timer_armed = false;  // the close timer is armed (or about to be)
  bool leave_begun = false;        // the close asked for has begun
  Wake wake;                       // gathered during the turn, taken at its end

  // After every step on the core: what the core now has that a wait of the
  // driver is for.
  void settle(Core& core) {
    if (writer_idle && (core.has_output() || core.close_requested())) {
      writer_idle = false;
      wake.writer = true;
    }
    if (reader_waiting && (!core.input_paused() || core.ended())) {
      reader_waiting = false;
      wake.reader = true;
    }
    if (core.ended()) {
      if (close_timer_armed) {
        close_timer_armed = false;
        wake.cancel_close_timer = true;
      }
    } else if (auto when = core.take_timer_request()) {
      close_timer_armed = true;
      wake.close_timer = when;
    }
    if (core.close_requested() && !leave_begun) {
      leave_begun = true;
      wake.leave = true;
    }
  }
};

// A step run on the core under the connection's lock; true to be run again,
// the lock let go in between.
class CoreStep {
 public:
  template <class F>
  CoreStep(F& f)
      : obj_(&f), call_([](void* o, Core& c, DriverState& d) { return (*static_cast<F*>(o))(c, d); }) {}
  bool operator()(Core& core, DriverState& driver) const { return call_(obj_, core, driver); }

 private:
  void* obj_;
  bool (*call_)(void*, Core&, DriverState&);
};

// What the transport side sees of its connection.
class CoreOwner {
 public:
  // Runs `step` under the connection's lock, settles the driver's state
  // after each run, completes the users' operations it ended, and returns
  // what the driver now has to do.
  virtual Wake turn(CoreStep step) = 0;
  // The runtime destroyed a loop without letting it finish: the connection
  // ends, and its waiting operations are dropped, not run.
  virtual void abandon() = 0;
  // The transport side cut the connection, for the reason given.
  virtual void told_cut(std::string why) = 0;
  // The transport has been closed (by the close, a cut, or any end).
  virtual void transport_closed() = 0;

 protected:
  ~CoreOwner() = default;
};

class Loops : public std::enable_shared_from_this<Loops> {
 public:
  Loops(std::shared_ptr<CoreOwner> conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Spawns the reader and the writer; they own this from then on.
  void start();

  // Does on the strand what a turn of a user of the connection left for the
  // driver. Any thread; `self` is carried into the strand's turn.
  static void post_wake(std::shared_ptr<Loops> self, Wake wake);
  // Cuts the connection on the strand: at once when called there, else
  // posted. Any thread.
  static void cut(std::shared_ptr<Loops> self);
  // What the transport holds that the peer has not acknowledged, plus a write
  // under way; 0 once the transport is closed. Any thread.
  std::uint64_t undelivered() const;

 private:
  // Ends the connection if a loop's frame is destroyed without finishing
  // (the runtime is being torn down), so no stored completion keeps it alive.
  struct Abandon {
    CoreOwner* conn;
    bool armed = true;
    ~Abandon() {
      if (armed) conn->abandon();
    }
  };

  static asio::awaitable<void> reader_loop(Loops* self);
  static asio::awaitable<void> writer_loop(Loops* self);
  asio::awaitable<void> discard_input();
  bool closing();
  enum class Input : std::uint8_t { Open, Paused, Ended };
  asio::awaitable<bool> wait_unpaused();
  Input check_input(bool wait = true);
  std::size_t feed(std::span<const std::uint8_t> in, bool* ended, bool* answered);
  void finish_filling();
  enum class Take : std::uint8_t { Write, Idle, Done };
  Take take_output(std::vector<std::uint8_t>* batch);
  void transport_ended(boost::system::error_code ec);
  void write_failed(boost::system::error_code ec);
  bool cut_by_watch(boost::system::error_code ec);
  void loop_finished();
  void writer_finished();

  // A turn of the core from the strand, and what it leaves done at once.
  template <class F>
  void turn(F f);
  void apply(const Wake& wake);
  template <class F>
  void post(F f);
  void arm_close_timer(Clock::time_point when);

  // The host's close: begun once a close is asked for, looked at whenever
  // something may have moved and at the time it asks for.
  void begin_leave();
  void look_leave();
  void cut_now(std::string why);
  std::string cut_reason(std::optional<Clock::duration> quiet);
  void close_transport();

  // Set at construction, then only read.
  const std::shared_ptr<CoreOwner> conn_;
  const asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Transport> transport_;

  // Only on the strand.
  asio::steady_timer writer_timer_;
  asio::steady_timer reader_timer_;
  asio::steady_timer leave_timer_;
  asio::steady_timer close_timer_;
  std::optional<Leave> leave_;
  std::uint64_t written_ = 0;  // bytes of the writes completed
  bool writer_done_ = false;   // the writer writes nothing more
  bool peer_ended_ = false;    // a read or a write found the transport ended or failed

  // The transport's close and reads of it from other threads (undelivered())
  // are under this lock; the strand's own reads need none.
  mutable std::mutex transport_mu_;
  bool closed_ = false;  // guarded by transport_mu_; written on the strand only
  // The write under way, in bytes: read by undelivered().
  std::atomic<std::uint64_t> in_flight_{0};
};

}  // namespace tunnel::mux
