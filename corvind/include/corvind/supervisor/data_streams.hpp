// Data streams of a real relay session: every stream the relay opens after the
// control stream names a workspace and a channel in its first frame. Health
// probes are answered here; "http", "file" and "ws" are relayed to the
// workspace's port on 127.0.0.1; anything else is closed.
//
// One accept task per relay session hands each stream to a handler task of its
// own at once (a full inbound queue would stall the whole connection) and never
// waits for one. A handler owns its stream and its TCP connection; it reads the
// workspace table only for one port look-up. Handlers run on the accept task's
// executor; given data threads, a stream that starts while another runs there
// goes to one of those (the least busy), so the system calls of many
// workspace connections run beside the connection's own. Whatever a handler
// shares with others (the workspace table, the connection's places, the
// relay buffer cache, the log) is locked.
//
// A relayed stream runs its two directions in one task: relay to workspace
// reads the stream in large pieces and writes the data payloads of whole
// records (or of a record too large to hold, as it arrives) in one gathering
// write; workspace to relay fills several records at once with one scatter
// read and hands them to the stream in one write. A reset ends both at once;
// the end of the connection ends only the workspace-to-relay direction, and
// what the stream had received still reaches the workspace before its input
// ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvind/supervisor/workspace_table.hpp"
#include "support/io_threads.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// The workspace's output is cut into data frames of at most this much: each
// area of a scatter read holds one frame's payload.
inline constexpr std::size_t kRelayChunk = 16384;

// One scatter read fills up to this many chunks, each already behind its
// record prefix and frame header, and the records go to the stream in one
// write (one pass through the connection instead of one per frame); a read
// that comes back short ends the batch, so nothing waits for bytes that are
// not there.
inline constexpr std::size_t kRelayBatch = 4;

// Relay-to-workspace reads take up to this much of a stream at once; a record
// larger than that goes to the workspace in pieces as it arrives. Relays commonly send
// four records of 16 KiB payloads in one stream write: the buffer holds all
// four whole, so they reach the workspace in one system call (64 KiB held
// only three, and every such write cost two).
inline constexpr std::size_t kRelayReadBuffer = 80 * 1024;

// Accepts inbound streams until the multiplexer closes (DEBUG "data-stream
// accept ended (mux closed)") or the task is cancelled. `data_threads`, when
// given, must outlive every handler (a process-wide pool does).
boost::asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table,
                                                 std::int64_t start_time,
                                                 support::IoThreads* data_threads = nullptr);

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

// How long a data stream may take to reach its workload: the connect, and the
// connects again while the server's end of each does not appear (a listener
// whose queues are full). A reset of the stream ends it sooner.
inline constexpr std::chrono::seconds kWorkspaceConnectBound{10};

// What bounds a relayed stream; tests shorten the times.
struct DataStreamOptions {
  // How long a stream whose connection has ended may wait on a workspace that
  // takes none of what the stream still holds for it.
  std::chrono::steady_clock::duration drain_stall = std::chrono::seconds(30);
  // The bound on reaching the workload (kWorkspaceConnectBound).
  std::chrono::steady_clock::duration connect_bound = kWorkspaceConnectBound;
  // The connection's places (null: unlimited).
  std::shared_ptr<KeptStreams> kept;
};

// One data stream from its open frame to the end of its relaying. The error is
// the outermost context text that the task logs. When the connection ends,
// what the stream has received is still written to the workspace before its
// input ends.
boost::asio::awaitable<std::expected<void, std::string>> handle_data_stream(
    tunnel::MuxStream stream, std::string version, std::shared_ptr<WorkspaceTable> table,
    std::int64_t start_time, DataStreamOptions options = {});

// Seconds since `start_time`, 0 when the clock reads earlier; never overflows.
std::uint64_t uptime_secs(std::int64_t now, std::int64_t start_time);

}  // namespace corvind::supervisor
