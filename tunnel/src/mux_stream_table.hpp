// A connection's streams and their lives: the table of streams in use, the
// inbound streams waiting for accept(), the limits on both, the one place a
// stream's state changes (set_state) and the one way a stream ends
// (end_stream), the writes waiting for room in the output, and the close
// time-outs. What it sends and reports goes to the connection's Outbox.
// Owned by the core and guarded like it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mux_close_timeouts.hpp"
#include "mux_outbox.hpp"
#include "mux_stream.hpp"

namespace tunnel::mux {

// Part of the core; guarded by the connection's lock.
class StreamTable {
 public:
  enum class End : std::uint8_t { Closed, ResetByUs, ResetByPeer, ConnectionEnded };

  StreamTable(bool client, Clock::duration close_timeout, Outbox* out);

  std::shared_ptr<Stream> find(std::uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Streams the protocol still carries for the host: in the table and not
  // lingering.
  std::size_t active() const { return streams_.size() - timeouts_.lingering(); }
  // Places taken toward the stream limit: a stream takes one from its
  // opening (ours, or the peer's SYN that was not refused) until its user
  // lets go of it, however it ended meanwhile, also while it waits for
  // accept(), or until the host cuts it (reset_and_release). Once dropped it
  // no longer counts, lingering or not.
  std::size_t places_taken() const { return handed_out_ + inbound_.size(); }
  // Streams handed to users, not dropped yet and not released.
  std::size_t handed_out() const { return handed_out_; }
  std::size_t inbound_waiting() const { return inbound_.size(); }
  bool peer_parity(std::uint32_t id) const { return client_ ? id % 2 == 0 : id % 2 == 1; }

  // ---- opening and accepting -------------------------------------------------
  std::expected<std::shared_ptr<Stream>, std::string_view> open();
  std::pair<std::shared_ptr<Stream>, Status> accept();
  void cancel_accept() { --acceptors_; }
  // The peer's SYN for a new stream: taken (and handed to a waiting accept
  // at once), or refused when full or while nobody may accept.
  std::shared_ptr<Stream> add_inbound(std::uint32_t id, bool accepting, Clock::time_point now);
  // Nobody will accept any more: the waiting inbound streams are refused.
  void refuse_inbound();
  // The peer's ACK for a stream we opened.
  void acknowledged(Stream& s);

  // ---- a stream's life ---------------------------------------------------------
  void close_side(Stream& s, bool local);
  // The peer's FIN or RST, once the frame that carries it has been read.
  void apply_close_flags(Stream& s, std::uint16_t flags, Clock::time_point now);
  void end_stream(Stream& s, End how);
  // The host cuts a stream its user still holds: the reset and the freeing
  // of its place are one step, so a peer that opens a stream as soon as it
  // reads the reset finds the place.
  void reset_and_release(Stream& s);
  // The user let go of the stream; see the definition.
  void dropped(Stream& s, Clock::time_point now);
  // The connection has ended: every stream's operations end, every waiting
  // accept is answered, the table is emptied.
  void end_all();

  // ---- waits -------------------------------------------------------------------
  void wait_for_space(Stream& s);
  std::vector<std::shared_ptr<Stream>> take_space_waiters() { return std::exchange(space_waiters_, {}); }
  // A writer waits for window on a stream whose peer has closed its side:
  // unless window comes within the close time-out, the stream is reset (the
  // peer stopped reading and will never take the rest). Checked on every
  // write that waits, so the check is inline.
  void note_stall(Stream& s, Clock::time_point now) {
    if (!s.write_waiting || !s.remote_fin() || s.flow.send_window() != 0 || s.closing_key != 0 || !in_map(s)) return;
    start_close_timeout(s, now);
  }
  // The peer granted window on `s`: while its bytes wait for window, it
  // counts as moving until the close time-out after this grant.
  void window_granted(Stream& s, Clock::time_point now) { s.granted(now + close_timeout_); }
  // The peer's GoAway: from now on every stream in the table but the
  // connection's own has a close time-out, which progress either way
  // restarts (see drain()).
  void drain(Clock::time_point now);
  bool draining() const { return draining_; }
  // Whether the drain times `s`: every stream but the connection's own.
  bool drains(const Stream& s) const { return draining_ && !s.own; }
  // The host sent bytes on `s`: while draining, that is progress too.
  void sent(Stream& s, Clock::time_point now) { timeouts_.restart(s, now); }
  CloseTimeouts& timeouts() { return timeouts_; }
  const CloseTimeouts& timeouts() const { return timeouts_; }
  // Resets the streams whose close time-out has expired by `now`.
  void expire(Clock::time_point now);

 private:
  void set_state(Stream& s, StreamState next);
  void remove(Stream& s);
  std::shared_ptr<Stream> pop_inbound();
  void hand_out(Stream& s);
  std::shared_ptr<Stream> shared(Stream& s);
  void start_close_timeout(Stream& s, Clock::time_point now);
  bool in_map(const Stream& s) const { return !out_->ended() && !s.reset() && s.state != StreamState::Closed; }

  Outbox* const out_;
  const bool client_;
  const Clock::duration close_timeout_;
  std::uint64_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::size_t unacked_ = 0;  // streams we opened whose ACK has not come
  std::deque<std::shared_ptr<Stream>> inbound_;
  std::size_t acceptors_ = 0;  // accept() calls waiting for an inbound stream
  std::size_t handed_out_ = 0;
  // Streams out of the table (reset or closed) that their users still hold:
  // wait_gone() on them ends with the connection.
  std::unordered_set<Stream*> ended_held_;
  bool refusing_ = false;  // inbound streams are being refused at the limit
  bool draining_ = false;  // the peer has sent GoAway; see drain()
  std::vector<std::shared_ptr<Stream>> space_waiters_;
  CloseTimeouts timeouts_;
};

}  // namespace tunnel::mux
