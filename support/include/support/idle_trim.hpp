// Gives the heap's free memory back to the system once a burst of work is
// over. glibc keeps what a burst freed in its arenas (a thread's heap is
// trimmed only from the top, and large buffers freed in any order leave it
// fragmented), so a daemon that once moved a lot of data would otherwise sit
// on tens of MiB it no longer uses. Trimming walks every arena and takes
// hundreds of microseconds, too much to do whenever a unit of work ends: it
// runs once no unit has run for the idle period, at most once per period.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace support {

class IdleTrim {
 public:
  // `trim` is what runs once idle (malloc_trim by default).
  explicit IdleTrim(std::chrono::steady_clock::duration idle, std::function<void()> trim = {});

  // A unit of work starts.
  void started();
  // A unit of work ended. When it was the last one running, the trim is
  // timed on `ex` (the ending unit's executor) and runs there unless another
  // unit has started and ended meanwhile (the later end times it again) or
  // one is running.
  void ended(const boost::asio::any_io_executor& ex);

 private:
  struct State {
    std::atomic<std::size_t> running{0};
    std::atomic<std::uint64_t> gen{0};
    std::chrono::steady_clock::duration idle;
    std::function<void()> trim;
  };
  std::shared_ptr<State> state_;
};

}  // namespace support
