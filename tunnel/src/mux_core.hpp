// The yamux protocol of one connection, without I/O: bytes read from the
// transport go in (feed), the bytes to write come out (take_output), and so do
// the stream events the user's waiting operations need (events()) and the
// next time-out (take_timer_request). The time is passed in. Nothing here
// waits, posts or locks: the driver (mux.cpp) holds the connection's lock
// around every call and completes what the events name once it has let go.
//
// A stream's protocol state is one StreamState, changed only by
// Core::set_state; a stream ends one way, Core::end_stream. The user's
// operations in progress on a stream (one read, one write, one wait_gone) are
// known here by their buffers, so received data goes from the transport's
// buffer straight into the reader's, and a write goes from the writer's buffer
// straight into the output; their completion handlers belong to the driver,
// which finds them through Stream::user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mux_close_timeouts.hpp"
#include "mux_frame.hpp"
#include "mux_outbox.hpp"
#include "mux_stream.hpp"
#include "tunnel/mux_settings.hpp"

namespace tunnel::mux {

class Core {
 public:
  Core(bool client, Clock::duration close_timeout);

  // ---- input and output ----------------------------------------------------
  // Parses bytes read from the transport; returns how many were taken: fewer
  // than given when input must pause (input_paused()) or the connection ended.
  // The driver feeds large input in pieces, so that its lock is never held
  // for long.
  std::size_t feed(std::span<const std::uint8_t> in, Clock::time_point now);
  // Whether reads got bytes during feed() and complete at finish_filling().
  bool filling() const { return !filling_.empty(); }
  void finish_filling();
  bool input_paused() const;

  bool has_output() const { return !out_.bytes.empty(); }
  // Hands the queued output over (swapped with `into`, which must be empty)
  // and lets the writes that waited for room continue.
  void take_output(std::vector<std::uint8_t>& into, Clock::time_point now);

  // The earliest close time-out, if one runs and no timer is asked for yet:
  // the driver arms one timer and calls on_timer() when it fires.
  std::optional<Clock::time_point> take_timer_request();
  std::optional<Clock::time_point> next_deadline() const;
  void on_timer(Clock::time_point now);

  std::vector<Event>& events() { return out_.events; }

  // ---- the user's calls ----------------------------------------------------
  std::expected<std::shared_ptr<Stream>, std::string_view> open();
  // The next inbound stream, or nullptr: then the caller waits (Status Pending)
  // for an Accepted event, or none will come (NotConnected).
  std::pair<std::shared_ptr<Stream>, Status> accept();
  void cancel_accept() { --acceptors_; }

  OpResult read(Stream& s, std::span<std::uint8_t> buf) { return s.read(out_, buf); }
  OpResult write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now);
  Status shutdown(Stream& s);
  OpResult wait_gone(Stream& s) { return s.wait_gone(out_); }
  OpResult cancel_read(Stream& s) { return s.cancel_read(); }
  void cancel_write(Stream& s) { s.write_waiting = false; }
  void cancel_gone(Stream& s) { s.gone_waiting = false; }
  Status write_error(const Stream& s) const;
  void reset(Stream& s);
  void dropped(Stream& s, Clock::time_point now);

  void add_handle() { ++handles_; }
  void drop_handle();

  // Ends the connection at the host's wish: a normal GoAway, then the close.
  void close();
  // The transport ended or failed: the connection is over.
  void end(std::string reason) { end_connection(std::move(reason)); }
  void transport_ended(std::string reason);

  // ---- state the driver reads ----------------------------------------------
  bool ended() const { return out_.ended; }
  const std::string& end_reason() const { return end_reason_; }
  // The transport is to be closed once the output has gone.
  bool close_requested() const { return close_requested_; }
  // A GoAway was queued on an error or at the host's wish: it gets a grace
  // to leave before the transport closes under it.
  bool take_grace_request() { return std::exchange(grace_requested_, false); }
  bool peer_going_away() const { return remote_goaway_; }
  std::size_t live_streams() const { return live_streams_ + inbound_.size(); }
  std::size_t lingering_streams() const { return timeouts_.lingering(); }
  std::size_t active_streams() const { return streams_.size() - timeouts_.lingering(); }

 private:
  enum class End : std::uint8_t { Closed, ResetByUs, ResetByPeer, ConnectionEnded };

  void set_state(Stream& s, StreamState next);
  void end_stream(Stream& s, End how);
  void close_side(Stream& s, bool local);
  void remove(Stream& s);
  void end_connection(std::string reason);
  void protocol_error(std::string what);

  void handle_header(const FrameHeader& h, Clock::time_point now);
  void handle_stream_frame(const FrameHeader& h, Clock::time_point now);
  void begin_payload(std::shared_ptr<Stream> target, std::shared_ptr<Stream> owner, std::uint32_t length,
                     std::uint16_t close_flags);
  void payload_done(Clock::time_point now);
  void apply_close_flags(Stream& s, std::uint16_t flags, Clock::time_point now);
  bool peer_parity(std::uint32_t id) const { return client_ ? id % 2 == 0 : id % 2 == 1; }

  void retry_write(Stream& s, Clock::time_point now);
  void wait_for_space(Stream& s);
  void refuse(Stream& s) { end_stream(s, End::ResetByUs); }
  std::shared_ptr<Stream> pop_inbound();
  std::shared_ptr<Stream> shared(Stream& s);
  bool in_map(const Stream& s) const { return !ended() && !s.reset() && s.state != StreamState::Closed; }
  void maybe_close();

  void start_close_timeout(Stream& s, Clock::time_point now);
  void note_stall(Stream& s, Clock::time_point now);

  const bool client_;
  std::uint64_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::size_t unacked_ = 0;
  std::deque<std::shared_ptr<Stream>> inbound_;
  std::size_t acceptors_ = 0;  // accept() calls waiting for an inbound stream
  std::vector<std::shared_ptr<Stream>> space_waiters_;
  std::vector<std::shared_ptr<Stream>> filling_;
  Outbox out_;

  // The payload being read: the stream it is for (none when it is
  // discarded), and the stream whose FIN or RST applies after it.
  FrameReader reader_;
  std::shared_ptr<Stream> target_;
  std::shared_ptr<Stream> flags_owner_;
  std::uint16_t pending_flags_ = 0;

  std::size_t handles_ = 0;       // Mux handles: while none, nobody accepts
  std::size_t live_streams_ = 0;  // streams handed to users and not dropped
  std::string end_reason_;
  bool remote_goaway_ = false;
  bool close_requested_ = false;
  bool grace_requested_ = false;
  bool refusing_ = false;  // inbound streams are being refused at the limit
  CloseTimeouts timeouts_;
};

}  // namespace tunnel::mux
