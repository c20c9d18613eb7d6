// The streams of a connection whose close time-out runs, in the order their
// deadlines fall. A time-out measures lack of progress, not age: progress
// restarts it with a fresh deadline at the back of the queue, and since
// every time-out is equally long the queue stays in deadline order. The
// deadlines are kept here; each stream holds only its key
// (Stream::closing_key, 0 while none runs). The connection asks for one timer at a time. Guarded like the
// core that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "mux_stream.hpp"

namespace tunnel::mux {

// Part of the connection's StreamTable; guarded by the connection's lock.
class CloseTimeouts {
 public:
  explicit CloseTimeouts(Clock::duration timeout) : timeout_(timeout) {}

  void start(std::shared_ptr<Stream> s, Clock::time_point now);
  // Most frames come on streams without a time-out: those return at once.
  void restart(Stream& s, Clock::time_point now) {
    if (s.closing_key != 0) requeue(s, now);
  }
  void stop(Stream& s) {
    if (s.closing_key != 0) erase(s);
  }
  // Forgets every time-out (the connection has ended).
  void clear();

  // Streams dropped by their users while their time-out runs.
  std::size_t lingering() const { return lingering_; }
  // The lingering stream idle longest.
  std::shared_ptr<Stream> oldest_lingering() const;

  std::optional<Clock::time_point> next_deadline() const;
  // The earliest deadline, unless a timer is armed already: then it is.
  std::optional<Clock::time_point> take_timer_request();
  void timer_fired() { timer_armed_ = false; }
  // A stream whose time-out had expired by `now`, its time-out stopped.
  std::shared_ptr<Stream> pop_expired(Clock::time_point now);

 private:
  void requeue(Stream& s, Clock::time_point now);
  void erase(Stream& s);

  struct Entry {
    std::shared_ptr<Stream> stream;
    Clock::time_point deadline;
  };

  const Clock::duration timeout_;
  std::map<std::uint64_t, Entry> closing_;
  std::uint64_t next_key_ = 0;
  std::size_t lingering_ = 0;
  bool timer_armed_ = false;
};

}  // namespace tunnel::mux
