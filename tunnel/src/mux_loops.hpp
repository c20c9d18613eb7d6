// The transport side of a multiplexed connection: the transport, the reader
// and writer loops that run on the connection's strand, and the timers
// (the writer's and the reader's waits, the GoAway's grace, the close
// time-out). It is a part of the connection (Conn, mux_driver.hpp), which
// owns it: the loops feed input to the connection's core and take its output
// under the connection's lock, and each field below says what guards it.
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

class Conn;

class Loops {
 public:
  // `conn` owns this and outlives it.
  Loops(Conn* conn, asio::any_io_executor ex, std::unique_ptr<Transport> transport);

  // Spawns the reader and the writer.
  void start();

  // After every call into the core, under the connection's lock: wakes the
  // loop that waits for what the core now has, arms the close timer the core
  // asks for, and gives a GoAway queued on an error its grace. Defined after
  // Conn, in mux_driver.hpp.
  void settle_locked();

 private:
  // Ends the connection if a loop's frame is destroyed without finishing
  // (the runtime is being torn down), so no stored completion keeps it alive.
  struct Abandon {
    Conn* conn;
    bool armed = true;
    ~Abandon();
  };

  static asio::awaitable<void> reader_loop(Loops* self);
  static asio::awaitable<void> writer_loop(Loops* self);
  asio::awaitable<bool> wait_unpaused();
  std::size_t feed(std::span<const std::uint8_t> in);
  void finish_filling();
  bool take_output(std::vector<std::uint8_t>* batch);
  void transport_ended(boost::system::error_code ec);
  void write_failed(boost::system::error_code ec);
  void loop_finished();

  void wake_writer_locked();
  void arm_close_timer_locked(Clock::time_point when);
  void close_after_grace();
  void close_transport_locked();
  // What a posted turn or a timer's handler holds, so the connection outlives it.
  std::shared_ptr<Conn> keep() const;

  // Set at construction, then only read.
  Conn* const conn_;  // the owner: its lock guards the fields below, its core is fed here
  const asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Transport> transport_;  // used only on the strand

  // Guarded by the connection's lock: what the loops and timers are doing.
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

}  // namespace tunnel::mux
