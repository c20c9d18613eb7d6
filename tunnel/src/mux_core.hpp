// The yamux protocol of one connection, without I/O: bytes read from the
// transport go in (feed), the bytes to write come out (take_output), and so do
// the stream events the user's waiting operations need (events()) and the
// next time-out (take_timer_request). The time is passed in. Nothing here
// waits, posts or locks: the connection (mux_conn.cpp) holds its lock
// around every call and completes what the events name once it has let go.
//
// Core is the connection: it reads frames, answers pings, handles GoAway and
// the connection's end, and takes the users' calls. Its StreamTable holds
// the streams and their lives: a stream's protocol state is one StreamState,
// changed only by StreamTable::set_state, and a stream ends one way,
// StreamTable::end_stream. A Stream moves its own data. The user's
// operations in progress on a stream (one read, one write, one wait_gone) are
// known here by their buffers, so received data goes from the transport's
// buffer straight into the reader's, and a write goes from the writer's buffer
// straight into the output; their completion handlers belong to the driver,
// which finds them through Stream::user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux_close_timeouts.hpp"
#include "mux_frame.hpp"
#include "mux_outbox.hpp"
#include "mux_stream.hpp"
#include "mux_stream_table.hpp"
#include "tunnel/mux_end.hpp"
#include "tunnel/mux_settings.hpp"

namespace tunnel::mux {

// Every member is guarded by the connection's lock, which the driver holds
// around every call.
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
  std::size_t queued_bytes() const { return out_.bytes.size(); }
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
  // `own`: the connection's own stream (a control stream), which the drain
  // after the peer's GoAway leaves alone.
  std::expected<std::shared_ptr<Stream>, std::string_view> open(bool own = false);
  // The next inbound stream, or nullptr: then the caller waits (Status Pending)
  // for an Accepted event, or none will come (NotConnected).
  std::pair<std::shared_ptr<Stream>, Status> accept() { return table_.accept(); }
  void cancel_accept() { table_.cancel_accept(); }

  OpResult read(Stream& s, std::span<std::uint8_t> buf) { return s.read(out_, buf); }
  OpResult write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now);
  Status shutdown(Stream& s);
  OpResult wait_gone(Stream& s) { return s.wait_gone(out_); }
  OpResult cancel_read(Stream& s) { return s.cancel_read(); }
  void cancel_write(Stream& s) { s.cancel_write(); }
  void cancel_gone(Stream& s) { s.gone_waiting = false; }
  Status write_error(const Stream& s) const;
  void reset(Stream& s) { table_.end_stream(s, StreamTable::End::ResetByUs); }
  void reset_and_release(Stream& s) { table_.reset_and_release(s); }
  void dropped(Stream& s, Clock::time_point now) {
    table_.dropped(s, now);
    maybe_close();
  }

  void add_handle() { ++handles_; }
  void drop_handle();

  // Ends the connection at the host's wish: a normal GoAway, then the close.
  void close();
  // The driver ended (a write failed, the runtime stops, or the host's close
  // has written its last bytes): the connection is over; the driver closes
  // the transport as its loops finish. A close of the host's still awaits
  // the answer to its ping; any other end awaits nothing more.
  void end(MuxEndKind kind, std::string reason) {
    if (kind != MuxEndKind::HostClosed) probe_pending_ = false;
    end_connection(kind, std::move(reason), false);
  }
  // The transport ended (PeerClosed) or failed: the connection is over.
  void transport_ended(MuxEndKind kind, std::string reason);
  // The host cut the connection (Mux::cut(), or its close found the peer
  // acknowledging nothing for the stall bound): whatever was still on its way
  // is lost. A connection still running ends as Failed with `reason`; a close
  // of the host's that ended so is told as the cut it became. An end the peer
  // or an error made stays as it was.
  void cut(std::string reason);

  // ---- state the driver reads ----------------------------------------------
  ConnState state() const { return out_.state; }
  bool ended() const { return out_.ended(); }
  const std::string& end_reason() const { return end_reason_; }
  MuxEndKind end_kind() const { return end_kind_; }
  // The transport is to be closed once the output has gone and the peer has
  // it (mux_leave.hpp bounds the wait).
  bool close_requested() const {
    return out_.state == ConnState::HostLeaving || out_.state == ConnState::EndedClosing;
  }
  // The host's close awaits the answer to the ping it sent behind its last
  // bytes: until it comes, input is still parsed (and dropped) for it,
  // whatever paused reading before the end.
  bool probe_pending() const { return probe_pending_; }
  // The peer has said GoAway, or the connection has ended.
  bool peer_going_away() const { return out_.state == ConnState::PeerGoingAway || ended(); }
  std::size_t live_streams() const { return table_.places_taken(); }
  std::size_t lingering_streams() const { return table_.timeouts().lingering(); }
  std::size_t active_streams() const { return table_.active(); }

 private:
  void move_to(ConnState next);
  void end_connection(MuxEndKind kind, std::string reason, bool close_transport);
  void protocol_error(std::string what);

  void handle_header(const FrameHeader& h, Clock::time_point now);
  void after_end(const FrameHeader& h);
  void handle_stream_frame(const FrameHeader& h, Clock::time_point now);
  void begin_payload(std::shared_ptr<Stream> target, std::shared_ptr<Stream> owner, std::uint32_t length,
                     std::uint16_t close_flags);
  void payload_done(Clock::time_point now);
  void retry_write(Stream& s, Clock::time_point now);
  void maybe_close();
  void queue_goodbye();

  Outbox out_;
  StreamTable table_;
  std::vector<std::shared_ptr<Stream>> filling_;  // see Stream::filling

  // The payload being read: the stream it is for (none when it is
  // discarded), and the stream whose FIN or RST applies after it.
  FrameReader reader_;
  std::shared_ptr<Stream> target_;
  std::shared_ptr<Stream> flags_owner_;
  std::uint16_t pending_flags_ = 0;

  std::size_t handles_ = 0;  // Mux handles: while none, nobody accepts
  bool probe_pending_ = false;  // see probe_pending()
  std::string end_reason_;  // the connection's state is out_.state
  MuxEndKind end_kind_ = MuxEndKind::Failed;
};

}  // namespace tunnel::mux
