// The transport side of a multiplexed connection: the transport, the reader
// and writer loops that run on the connection's strand, and the timers (the
// writer's and the reader's waits, the GoAway's grace, the close time-out).
//
// It sees its connection only through CoreOwner: a turn of the protocol core
// under the connection's lock, and two notices. The connection calls
// settle_locked() after each such turn. Loops is owned by what runs on the
// runtime (its two loops, its posted turns, its timers' handlers), never by
// the connection's users: when the runtime is torn down, the transport side
// goes with it, and a connection whose handles outlive the runtime holds
// nothing of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mux_core.hpp"
#include "tunnel/transport.hpp"

namespace tunnel::mux {

namespace asio = boost::asio;

class Loops;

// A step run on the core under the connection's lock; true to be run again,
// the lock let go in between.
class CoreStep {
 public:
  template <class F>
  CoreStep(F& f) : obj_(&f), call_([](void* o, Core& c) { return (*static_cast<F*>(o))(c); }) {}
  bool operator()(Core& core) const { return call_(obj_, core); }

 private:
  void* obj_;
  bool (*call_)(void*, Core&);
};

// What the transport side sees of its connection.
class CoreOwner {
 public:
  // Runs `step` under the connection's lock, then does what follows every
  // call into the core (Loops::settle_locked among it).
  virtual void with_core(CoreStep step) = 0;
  // The runtime destroyed a loop without letting it finish: the connection
  // ends, and its waiting operations are dropped, not run.
  virtual void abandon() = 0;
  // `loops` is being destroyed: nothing may reach it any more.
  virtual void loops_gone(const Loops* loops) = 0;

 protected:
  ~CoreOwner() = default;
};

class Loops : public std::enable_shared_from_this<Loops> {
 public:
  Loops(std::shared_ptr<CoreOwner> conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Spawns the reader and the writer; they own this from then on.
  void start();

  // After every call into the core, under the connection's lock: wakes the
  // loop that waits for what the core now has, arms the close timer the core
  // asks for, and gives a GoAway queued on an error its grace.
  void settle_locked(Core& core);

 private:
  // The transport side's life, in order; it only moves forward.
  enum class Life : std::uint8_t {
    Running,
    Ended,            // the connection has ended (its close timer is cancelled)
    WritesStopped,    // the writer writes nothing more (a write failed, or the grace ran out)
    TransportClosed,  // the transport has been closed, once
    Finished,         // the writer has ended
  };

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
  enum class Input : std::uint8_t { Open, Paused, Ended };
  asio::awaitable<bool> wait_unpaused();
  Input check_input(bool wait = true);
  std::size_t feed(std::span<const std::uint8_t> in, bool* ended);
  void finish_filling();
  bool take_output(std::vector<std::uint8_t>* batch);
  void transport_ended(boost::system::error_code ec);
  void write_failed(boost::system::error_code ec);
  void loop_finished();
  void writer_finished();

  template <class F>
  void post_locked(F f);
  void reach_locked(Life life);
  void wake_writer_locked();
  void arm_close_timer_locked(Clock::time_point when);
  void close_after_grace();
  void close_transport_locked();

  // Set at construction, then only read.
  const std::shared_ptr<CoreOwner> conn_;  // its lock guards the fields below
  const asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Transport> transport_;  // used only on the strand

  // Guarded by the connection's lock (touched in settle_locked and in the
  // steps this runs through with_core).
  Life life_ = Life::Running;
  // What the loops and timers wait for, each on its own.
  bool finish_posted_ = false;  // a turn to finish the reads being filled is queued
  bool writer_idle_ = false;
  bool reader_waiting_ = false;
  bool close_timer_armed_ = false;

  // Only on the strand.
  asio::steady_timer writer_timer_;
  asio::steady_timer reader_timer_;
  asio::steady_timer grace_timer_;
  asio::steady_timer close_timer_;
};

}  // namespace tunnel::mux
