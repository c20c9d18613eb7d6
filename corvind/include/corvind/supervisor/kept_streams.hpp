// A relay connection's places and the streams its workloads keep after the
// relay has ended its side: which kept stream gives up its place when the
// connection's stream limit turns a new stream away. One object per relay
// connection, owned jointly by its data-stream handlers and the connection's
// refusal hook, which run on several threads (see KeptStreams).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "wsproto/json_uuid.hpp"

namespace corvind::supervisor {

// The connection's places (tunnel::mux::kMaxStreams) are shared by every
// stream the relay opens, whichever workspace it names. A workload that
// accepts and never answers nor closes keeps its stream after the relay has
// ended its side, and the daemon relays such a workload's output for as long
// as it comes, however late. One rule keeps any set of workloads from taking
// every place that way: when the multiplexer refuses a new stream because
// every place is taken, one kept stream is cut (reset: its relay must not
// take a cut answer for a whole one, so no "close" record goes first), so
// that the next stream finds a place. The one cut is the kept stream that
// has gone longest without moving either way: no byte from its workload, no
// frame from the relay on it (a window update, as the relay takes the
// stream's bytes, included) and no byte the host queued on it. A stream
// whose answer waits for the relay's window moves at the relay's pace: it
// counts as moving now as long as the relay granted window on it within the
// multiplexer's close time-out. Between streams equally still, the one whose
// workspace holds the most places goes. The cut's reset and the freeing of
// its place are one step, so a relay that opens a stream again as soon as it
// reads the reset finds the place. The refused stream itself is lost: the
// relay went past the limit.
//
// Nothing is ended while the streams in use stay within the limit, and
// nothing on time alone. A stream counts as kept only once its workload has
// been reached and the relay has ended its side; a stream still connecting,
// one the relay still uses, and one whose workload's output has ended (its
// "close" record sent or on its way) is never ended here.
//
// One per relay connection, shared by its handlers and the refusal hook: one
// short lock, taken when a stream starts and ends, when it is attributed to
// its workspace, when the relay ends its side of one, and to end one. A kept
// stream's last output is an atomic its handler stores without the lock.
class KeptStreams {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is the clock of the kept streams' workload-side stamps and of the
  // choice (tests inject one; empty: the steady clock). The relay side's
  // stamps come from Relay::last_movement(), on the same clock.
  explicit KeptStreams(Clock now = {});
  KeptStreams(const KeptStreams&) = delete;
  KeptStreams& operator=(const KeptStreams&) = delete;

  // A kept stream's relay side, as the choice sees it. Owned by the stream's
  // handler, which keeps it valid until it unlists the stream; called under
  // the lock, from the thread of the refusal hook.
  class Relay {
   public:
    // When the stream last moved on the relay's side, as seen at `now` (a
    // frame from the relay on it, or bytes the host queued on it; `now`
    // while its bytes wait for a window the relay still grants).
    virtual std::chrono::steady_clock::time_point last_movement(std::chrono::steady_clock::time_point now) const = 0;
    // Cuts the stream: a reset, so that its relay never reads it as whole,
    // and its place is free in the same step. Place::chosen() is already
    // true; the reset wakes the handler, which then lets go of the stream.
    virtual void cut() = 0;

   protected:
    ~Relay() = default;
  };

 private:
  struct Kept {
    Relay* relay = nullptr;                    // set while listed; guarded by mu_
    std::optional<wsproto::Uuid> workspace;    // whose place it is, when attributed
    std::atomic<std::int64_t> last_output{0};  // clock ticks
    std::atomic<bool> chosen{false};           // cut to free its place
    std::size_t index = 0;                     // in kept_; guarded by mu_
  };

 public:
  // One stream's place, from its handler's start to its end. Held and used by
  // that handler only; the KeptStreams outlive it (it holds them).
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept
        : streams_(std::move(o.streams_)), workspace_(std::move(o.workspace_)), kept_(std::move(o.kept_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();
    explicit operator bool() const { return streams_ != nullptr; }
    // The stream is relayed to `workspace`: from now on its place counts as
    // that workspace's. Called at most once.
    void attribute(const wsproto::Uuid& workspace);
    // The workload has been reached and the relay has ended its side, while
    // the workload may still answer: from now on the stream may be chosen to
    // be cut through `relay`, which must stay valid until unlist().
    void keep(Relay* relay);
    // The workload sent output: its stillness starts again.
    void output() {
      if (kept_) kept_->last_output.store(streams_->ticks(), std::memory_order_relaxed);
    }
    // Whether the stream was cut to free its place.
    bool chosen() const { return kept_ && kept_->chosen.load(); }
    // No longer a candidate: called before the stream or its Relay goes,
    // and before the stream's "close" record is sent. Once it returns,
    // chosen() no longer changes.
    void unlist();

   private:
    friend class KeptStreams;
    explicit Place(std::shared_ptr<KeptStreams> s) : streams_(std::move(s)) {}
    std::shared_ptr<KeptStreams> streams_;
    std::optional<wsproto::Uuid> workspace_;  // counted in streams_->held_ while set
    std::unique_ptr<Kept> kept_;
  };

  // A place for a new stream. Never ends a stream: the multiplexer has
  // already admitted this one.
  static Place take(const std::shared_ptr<KeptStreams>& streams);

  // The multiplexer refused a new stream at the connection's limit: cuts the
  // kept stream chosen by the rule above, if any stream is kept. Returns
  // whether one was cut; its place is free on return.
  bool end_one();

  std::size_t in_use() const;
  std::size_t kept() const;

 private:
  std::int64_t ticks() const;
  void unlist_locked(Kept* k);                            // mu_ held
  void release_locked(std::optional<wsproto::Uuid>* ws);  // mu_ held

  const Clock now_;
  mutable std::mutex mu_;
  std::size_t in_use_ = 0;                   // guarded by mu_: places taken and not given back
  std::vector<Kept*> kept_;                  // guarded by mu_: kept streams not chosen, any order
  std::map<wsproto::Uuid, std::size_t> held_;  // guarded by mu_: places per workspace, ended ones not counted
};

// The connection's refusal hook (MuxOptions::on_limit_refusal): ends one of
// `kept`'s kept streams for each stream the limit turns away (cuts it).
std::function<void()> end_kept_stream_on_refusal(std::shared_ptr<KeptStreams> kept);

}  // namespace corvind::supervisor
