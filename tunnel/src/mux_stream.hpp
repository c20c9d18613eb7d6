// One stream of a multiplexed connection: its protocol state, its receive
// buffer and windows, and the user's operations that wait on it. Its member
// functions are the stream's own data path (buffering and taking received
// bytes, granting window back, framing writes, ending waiting operations);
// they write frames and events to the connection's Outbox and never touch
// the other streams. Guarded like the core that owns the stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "mux_flow.hpp"
#include "mux_frame.hpp"
#include "mux_outbox.hpp"
#include "tunnel/mux_settings.hpp"

namespace tunnel::mux {

using Clock = std::chrono::steady_clock;

// A drained receive buffer keeps at most this much capacity.
inline constexpr std::size_t kKeepRecvCapacity = 16 * 1024;
// A read that drains at least this much marks its stream as in a bulk transfer.
inline constexpr std::size_t kBulkTake = 32 * 1024;

// A stream's life. Open until a FIN either way; Closed once both FINs have
// passed, Reset after an RST either way (or a refusal). Both take the stream
// out of the connection; only the user's reset() leaves Closed. The connection's end
// leaves the state as it was: reads then end with eof, not a reset.
enum class StreamState : std::uint8_t { Open, LocalClosed, RemoteClosed, Closed, Reset };

// The opening handshake: our SYN waits for the peer's ACK, or the peer's SYN
// waits for ours (sent on the first frame after accept).
enum class Handshake : std::uint8_t { Done, AckAwaited, AckOwed };

struct StreamUser;  // the driver's part of a stream: its completion handlers

// Shared by the connection's table and the user's handles; guarded by the
// connection's lock.
struct Stream {
  std::uint32_t id = 0;
  StreamState state = StreamState::Open;
  Handshake handshake = Handshake::Done;
  bool dropped = false;  // every user handle is gone
  bool handed = false;   // given to a user (opened, or taken by accept)
  bool reader_at_end = false;  // a read has reported the end of the stream
  // The host cut the stream and gave its place back while its user still
  // holds it (StreamTable::reset_and_release): letting go frees nothing more.
  bool place_released = false;
  // The connection's own stream (a control stream), in use as long as the
  // connection: the drain after the peer's GoAway does not time it, since
  // only its owner's own pace (heartbeats) moves it.
  bool own = false;

  bool local_fin() const { return state == StreamState::LocalClosed || state == StreamState::Closed; }
  bool remote_fin() const { return state == StreamState::RemoteClosed || state == StreamState::Closed; }
  bool reset() const { return state == StreamState::Reset; }

  // Both directions' windows and the rule for granting window back.
  FlowControl flow;

  // ---- receive side ---------------------------------------------------------
  // The bytes buffered for the reader.
  std::vector<std::uint8_t> buf;
  std::size_t head = 0;
  std::size_t buffered() const { return buf.size() - head; }
  // The waiting read: its buffer and the bytes already copied into it while
  // its frames are parsed. It completes at the end of the input batch (or
  // when full), so one read takes the payload of many frames.
  bool read_waiting = false;
  std::span<std::uint8_t> read_buf;
  std::size_t read_filled = 0;

  // ---- send side ------------------------------------------------------------
  // The waiting write: its bytes wait for window or for room in the output.
  bool write_waiting = false;
  std::span<const std::uint8_t> write_buf;

  bool gone_waiting = false;
  StreamUser* user = nullptr;

  // When the stream last moved either way (Clock ticks): a frame from the
  // peer on it, or bytes the host queued on it. Stamped under the
  // connection's lock where those are handled anyway; read without it by
  // whoever asks which stream has been still longest.
  std::atomic<Clock::rep> last_moved{0};
  void moved(Clock::time_point now) {
    last_moved.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // A stream whose bytes wait for the peer's window moves at the peer's
  // pace: it counts as moving for as long as the peer keeps granting on it,
  // i.e. until the close time-out after its last grant. `window_blocked`
  // says that the last attempt to queue bytes found no window (stored by
  // put(), cleared when the write ends otherwise); `granted_until` is the
  // last grant plus the close time-out. Both are read without the lock.
  std::atomic<bool> window_blocked{false};
  std::atomic<Clock::rep> granted_until{0};
  void granted(Clock::time_point until) {
    granted_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // When the stream last moved, as seen at `now`: `now` itself while its
  // bytes wait for a window the peer still grants.
  Clock::time_point last_movement(Clock::time_point now) const {
    const Clock::time_point moved_at{Clock::duration(last_moved.load(std::memory_order_relaxed))};
    if (window_blocked.load(std::memory_order_relaxed) &&
        now <= Clock::time_point(Clock::duration(granted_until.load(std::memory_order_relaxed))))
      return std::max(now, moved_at);
    return moved_at;
  }

  // ---- on the lists of others -------------------------------------------------
  // Each says that the stream is on a list its owner keeps, so that it goes
  // on it once; finding it there instead would cost a search per frame.
  bool filling = false;            // Core's reads to complete after this input
  bool waiting_for_space = false;  // StreamTable's writes waiting for output room
  // Its key in CloseTimeouts while a close time-out runs (0 otherwise). A
  // stream the user has dropped while its time-out runs is lingering: FIN
  // sent, the peer's FIN awaited; it does not count toward the stream limit.
  std::uint64_t closing_key = 0;
  bool lingering() const { return dropped && closing_key != 0; }

  // ---- the user's operations -------------------------------------------------
  OpResult read(Outbox& out, std::span<std::uint8_t> into);
  OpResult cancel_read();
  void cancel_write() {
    write_waiting = false;
    window_blocked.store(false, std::memory_order_relaxed);
  }
  OpResult wait_gone(const Outbox& out);
  // Closed both ways and its reader told so: nothing more can pass, so a
  // waiting wait_gone ends.
  bool done() const { return state == StreamState::Closed && reader_at_end; }
  void end_wait_if_done(Outbox& out);
  // Ends the waiting operations; see the definition for `cause`.
  void fail_ops(Outbox& out, Status cause);

  // ---- received data ---------------------------------------------------------
  // Payload bytes for this stream: into the waiting read's buffer, the rest
  // into the receive buffer. True when a read began filling, to complete at
  // the end of the input batch (or sooner, when full).
  bool deliver(Outbox& out, std::span<const std::uint8_t> bytes);
  void finish_read(Outbox& out);
  std::size_t take(Outbox& out, std::span<std::uint8_t> dst);
  void release_buffer() {
    std::vector<std::uint8_t>().swap(buf);
    head = 0;
  }

  // ---- windows and frames ----------------------------------------------------
  // Sends the window update the flow control has due (see FlowControl).
  void grant_window(Outbox& out, bool force);
  // The ACK our first frame on an accepted stream carries, once.
  std::uint16_t ack_flag() {
    if (handshake != Handshake::AckOwed) return 0;
    handshake = Handshake::Done;
    return kFlagAck;
  }
  std::size_t put(Outbox& out, std::span<const std::uint8_t> src);
};

// The data path is defined here so the core's translation unit can inline it.

inline bool Stream::deliver(Outbox& out, std::span<const std::uint8_t> bytes) {
  if (reset()) return false;
  if (dropped) {
    // The rest of a frame that was being read when the user let go: nobody
    // will read it, and the window it took goes back as it arrives.
    flow.consumed(bytes.size());
    grant_window(out, false);
    return false;
  }
  bool began = false;
  if (read_waiting && buffered() == 0) {
    // A reader is waiting: copy straight into its buffer.
    std::size_t n = std::min(bytes.size(), read_buf.size() - read_filled);
    std::memcpy(read_buf.data() + read_filled, bytes.data(), n);
    read_filled += n;
    flow.consumed(n);
    bytes = bytes.subspan(n);
    if (read_filled == read_buf.size()) {
      finish_read(out);
    } else {
      // The bytes are the reader's now, not held here: the window they took
      // goes back at once rather than when the read completes, or a large
      // read would hold back the update until its turn ends and the sender
      // would wait for it every window.
      grant_window(out, false);
      began = !filling;
      filling = true;
    }
  }
  if (!bytes.empty()) {
    if (head > 0 && head >= buf.size() / 2) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    buf.insert(buf.end(), bytes.begin(), bytes.end());
  }
  return began;
}

inline void Stream::finish_read(Outbox& out) {
  out.emit(Event::Kind::Read, *this, {Status::Ok, read_filled});
  read_waiting = false;
  read_filled = 0;
  grant_window(out, false);
}

// Copies buffered bytes to `dst` and grants them back to the peer.
inline std::size_t Stream::take(Outbox& out, std::span<std::uint8_t> dst) {
  std::size_t n = std::min(dst.size(), buffered());
  std::memcpy(dst.data(), buf.data() + head, n);
  head += n;
  if (head == buf.size()) {
    buf.clear();
    head = 0;
    // A stream drained in a large piece is in a bulk transfer and keeps its
    // buffer (its window bounds it); one drained in a small piece is taken
    // as going idle.
    if (n < kBulkTake && buf.capacity() > kKeepRecvCapacity) release_buffer();
  }
  flow.consumed(n);
  grant_window(out, false);
  return n;
}

inline void Stream::grant_window(Outbox& out, bool force) {
  if (reset() || state == StreamState::Closed || out.ended() || !flow.grant_due(force)) return;
  if (remote_fin()) return flow.forgo();
  out.control(kTypeWindowUpdate, ack_flag(), id, flow.grant());
}

// Queues as much of `src` as the window and the output buffer allow.
inline std::size_t Stream::put(Outbox& out, std::span<const std::uint8_t> src) {
  const bool no_window = flow.send_window() == 0;
  if (window_blocked.load(std::memory_order_relaxed) != no_window)
    window_blocked.store(no_window, std::memory_order_relaxed);
  if (out.full() || no_window) return 0;
  std::size_t total = std::min<std::uint64_t>(src.size(), flow.send_window());
  total = std::min(total, kOutHighWater);
  auto& o = out.bytes;
  const auto* p = src.data();
  std::size_t done = 0;
  std::uint16_t flags = ack_flag();
  const std::size_t need = o.size() + total + (total / kMaxDataFrameBody + 1) * kHeaderSize;
  if (need > o.capacity()) o.reserve(std::max(need, 2 * o.capacity()));
  while (done < total) {
    std::size_t n = std::min(kMaxDataFrameBody, total - done);
    append_header(o, kTypeData, flags, id, static_cast<std::uint32_t>(n));
    o.insert(o.end(), p + done, p + done + n);
    flags = 0;
    done += n;
  }
  flow.sent(total);
  return total;
}

}  // namespace tunnel::mux
