// A relay connection's places and the streams its workloads keep after the
// relay has ended its side: which kept stream gives up its place when free
// places run short. One object per relay connection, owned jointly by its
// data-stream handlers, which run on several threads (see KeptStreams).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tunnel/mux_settings.hpp"

namespace corvind::supervisor {

// The connection's places (tunnel::mux::kMaxStreams) are shared by every
// stream the relay opens, whichever workspace it names. A workload that
// accepts and never answers nor closes keeps its stream after the relay has
// ended its side, and the daemon relays such a workload's output for as long
// as it comes, however late. One rule keeps any set of workloads from taking
// every place that way: while fewer than `spare` places are free, the kept
// stream whose workload has been silent longest is ended (its input shut, so
// its handler sends the host's empty "close" record and lets go of the
// stream), then the next, until `spare` are free again or none is kept.
// Nothing is ended on time alone; streams the relay still uses are never
// ended here.
//
// One per relay connection, shared by its handlers, which run on several
// threads: one short lock, taken when a stream starts and ends, when the relay
// ends its side of one, and to end one. A kept stream's last output is an
// atomic its handler stores without the lock.
class KeptStreams {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is the clock that orders the kept streams' silences (tests inject
  // one; empty: the steady clock).
  KeptStreams(std::size_t places, std::size_t spare, Clock now = {});
  KeptStreams(const KeptStreams&) = delete;
  KeptStreams& operator=(const KeptStreams&) = delete;

 private:
  struct Kept {
    int fd = -1;                              // the workload connection; open while listed
    std::atomic<std::int64_t> last_output{0};  // clock ticks
    std::atomic<bool> chosen{false};          // ended to free its place
    std::size_t index = 0;                    // in kept_; guarded by mu_
  };

 public:
  // One stream's place, from its handler's start to its end. Held and used by
  // that handler only; the KeptStreams outlive it (it holds them).
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept
        : streams_(std::move(o.streams_)), kept_(std::move(o.kept_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();
    explicit operator bool() const { return streams_ != nullptr; }
    // The relay has ended its side while the workload may still answer on
    // `fd`: from now on the stream may be chosen to end. `fd` must stay open
    // until unlist().
    void keep(int fd);
    // The workload sent output: its silence starts again.
    void output() {
      if (kept_) kept_->last_output.store(streams_->ticks(), std::memory_order_relaxed);
    }
    // Whether the stream was chosen to end (its workload connection's input
    // has been shut, so its reader sees the end).
    bool chosen() const { return kept_ && kept_->chosen.load(std::memory_order_relaxed); }
    // No longer a candidate: called before the workload connection closes.
    void unlist();

   private:
    friend class KeptStreams;
    explicit Place(std::shared_ptr<KeptStreams> s) : streams_(std::move(s)) {}
    std::shared_ptr<KeptStreams> streams_;
    std::unique_ptr<Kept> kept_;
  };

  // A place for a new stream; ends kept streams first if places run short.
  static Place take(const std::shared_ptr<KeptStreams>& streams);

  std::size_t in_use() const;
  std::size_t kept() const;

 private:
  std::int64_t ticks() const;
  void make_room_locked();         // mu_ held
  void unlist_locked(Kept* k);     // mu_ held

  const std::size_t places_;
  const std::size_t spare_;
  const Clock now_;
  mutable std::mutex mu_;
  std::size_t in_use_ = 0;    // guarded by mu_: places taken and not given back
  std::vector<Kept*> kept_;   // guarded by mu_: kept streams not chosen, any order
};

// Places kept free for new streams (health probes, other workspaces) while
// workloads keep streams the relay has ended: the multiplexer's inbound queue.
inline constexpr std::size_t kSparePlaces = tunnel::mux::kInboundQueue;

}  // namespace corvind::supervisor
