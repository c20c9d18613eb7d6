// Gives the heap's free memory back to the system once a burst of work is
// over. glibc keeps what a burst freed in its arenas (a thread's heap is
// trimmed only from the top, and large buffers freed in any order leave it
// fragmented), so a daemon that once moved a lot of data would otherwise sit
// on tens of MiB it no longer uses. Trimming walks every arena and takes
// hundreds of microseconds, too much to do whenever a unit of work ends: it
// runs once no unit has run for the idle period, with one timer at most
// pending however many units come and go.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace support {

class IdleTrim {
 public:
  // `trim` is what runs once idle (malloc_trim by default).
  explicit IdleTrim(std::chrono::steady_clock::duration idle, std::function<void()> trim = {});

  // A unit of work starts.
  void started();
  // A unit of work ended. When it was the last one running, the trim is due
  // an idle period later, on `ex` (whose context must last) unless a timer is
  // pending already; a timer that finds a unit running is dropped, and the
  // end of that unit times the trim again.
  void ended(const boost::asio::any_io_executor& ex);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace support
