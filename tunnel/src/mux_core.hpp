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

#include "mux_frame.hpp"
#include "tunnel/mux_settings.hpp"

namespace tunnel::mux {

using Clock = std::chrono::steady_clock;

// Output waiting for the writer beyond which stream writes wait.
inline constexpr std::size_t kOutHighWater = 512 * 1024;
// Frames other than stream data (ping answers, resets of refused streams,
// window updates, acknowledgements, GoAway) that may wait for the writer
// before reading pauses: most answer something the peer sent, so a peer that
// stops reading could otherwise make them grow without bound. Stream data is
// bounded by the windows and kOutHighWater. The bound (192 KiB of headers)
// is far above what a connection's 512 streams queue between two writes, so
// reading pauses only for a peer that has stopped reading; ping answers have
// a tighter bound of their own.
inline constexpr std::size_t kMaxQueuedControlFrames = 16 * 1024;
// Ping answers that may wait for the writer before reading pauses.
inline constexpr std::size_t kMaxPendingPingAnswers = 256;
// A drained receive buffer keeps at most this much capacity.
inline constexpr std::size_t kKeepRecvCapacity = 16 * 1024;
// A read that drains at least this much marks its stream as in a bulk transfer.
inline constexpr std::size_t kBulkTake = 32 * 1024;

// How a user's operation ended; the driver turns it into an error code.
enum class Status : std::uint8_t {
  Ok,
  Pending,       // not finished: it waits on the stream
  InProgress,    // another operation of its kind is waiting
  Eof,           // the peer closed its side, or the connection ended
  Reset,         // the stream was reset
  Aborted,       // cancelled, or the stream was dropped while it waited
  BrokenPipe,    // the connection has ended
  ShutDown,      // our side is closed
  NotConnected,  // no inbound stream will come
};

struct OpResult {
  Status status = Status::Ok;
  std::size_t n = 0;
};

// A stream's life. Open until a FIN either way; Closed once both FINs have
// passed, Reset after an RST either way (or a refusal). Both take the stream
// out of the connection; only the user's reset() leaves Closed. The connection's end
// leaves the state as it was: reads then end with eof, not a reset.
enum class StreamState : std::uint8_t { Open, LocalClosed, RemoteClosed, Closed, Reset };

// The opening handshake: our SYN waits for the peer's ACK, or the peer's SYN
// waits for ours (sent on the first frame after accept).
enum class Handshake : std::uint8_t { Done, AckAwaited, AckOwed };

struct StreamUser;  // the driver's part of a stream: its completion handlers

struct Stream {
  std::uint32_t id = 0;
  StreamState state = StreamState::Open;
  Handshake handshake = Handshake::Done;
  bool dropped = false;  // every user handle is gone

  bool local_fin() const { return state == StreamState::LocalClosed || state == StreamState::Closed; }
  bool remote_fin() const { return state == StreamState::RemoteClosed || state == StreamState::Closed; }
  bool reset() const { return state == StreamState::Reset; }

  // Receive side: bytes we still allow the peer to send, bytes consumed but
  // not yet granted back, and the bytes buffered for the reader.
  std::uint32_t recv_window = kInitialStreamWindow;
  std::uint32_t credit = 0;
  std::vector<std::uint8_t> buf;
  std::size_t head = 0;
  std::size_t buffered() const { return buf.size() - head; }

  std::uint64_t send_window = kInitialStreamWindow;

  // The waiting read: its buffer and the bytes already copied into it while
  // its frames are parsed. It completes at the end of the input batch (or
  // when full), so one read takes the payload of many frames.
  bool read_waiting = false;
  std::span<std::uint8_t> read_buf;
  std::size_t read_filled = 0;
  bool filling = false;  // on Core::filling_
  // The waiting write: its bytes wait for window or for room in the output.
  bool write_waiting = false;
  std::span<const std::uint8_t> write_buf;
  bool waiting_for_space = false;  // on Core::space_waiters_
  bool gone_waiting = false;

  // While a close time-out runs: its key in Core::closing_ (0 otherwise) and
  // when it expires. A stream the user has dropped while its time-out runs
  // is lingering: FIN sent, the peer's FIN awaited; it does not count toward
  // the stream limit.
  std::uint64_t closing_key = 0;
  Clock::time_point close_deadline;
  bool lingering() const { return dropped && closing_key != 0; }

  StreamUser* user = nullptr;
};

// What the driver has to do for a user after a call into the core.
struct Event {
  enum class Kind : std::uint8_t {
    Read,      // the stream's waiting read finished
    Write,     // the stream's waiting write finished
    Gone,      // the stream's wait_gone finished
    Accepted,  // the oldest waiting accept gets `stream` (or `status` when none)
    GoAway,    // the peer said GoAway, or the connection ended: wake wait_go_away
    Refused,   // an inbound stream was refused at the limit, first of a burst
  };
  Kind kind;
  OpResult result;
  Stream* stream = nullptr;
  std::shared_ptr<Stream> accepted;
};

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

  bool has_output() const { return !out_.empty(); }
  // Hands the queued output over (swapped with `into`, which must be empty)
  // and lets the writes that waited for room continue.
  void take_output(std::vector<std::uint8_t>& into, Clock::time_point now);

  // The earliest close time-out, if one runs and no timer is asked for yet:
  // the driver arms one timer and calls on_timer() when it fires.
  std::optional<Clock::time_point> take_timer_request();
  std::optional<Clock::time_point> next_deadline() const;
  void on_timer(Clock::time_point now);

  std::vector<Event>& events() { return events_; }

  // ---- the user's calls ----------------------------------------------------
  std::expected<std::shared_ptr<Stream>, std::string_view> open();
  // The next inbound stream, or nullptr: then the caller waits (Status Pending)
  // for an Accepted event, or none will come (NotConnected).
  std::pair<std::shared_ptr<Stream>, Status> accept();
  void cancel_accept() { --acceptors_; }

  OpResult read(Stream& s, std::span<std::uint8_t> buf);
  OpResult write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now);
  Status shutdown(Stream& s);
  OpResult wait_gone(Stream& s);
  OpResult cancel_read(Stream& s);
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
  bool ended() const { return ended_; }
  const std::string& end_reason() const { return end_reason_; }
  // The transport is to be closed once the output has gone.
  bool close_requested() const { return close_requested_; }
  // A GoAway was queued on an error or at the host's wish: it gets a grace
  // to leave before the transport closes under it.
  bool take_grace_request() { return std::exchange(grace_requested_, false); }
  bool peer_going_away() const { return remote_goaway_; }
  std::size_t live_streams() const { return live_streams_ + inbound_.size(); }
  std::size_t lingering_streams() const { return lingering_; }
  std::size_t active_streams() const { return streams_.size() - lingering_; }

 private:
  enum class End : std::uint8_t { Closed, ResetByUs, ResetByPeer, ConnectionEnded };

  void set_state(Stream& s, StreamState next);
  void end_stream(Stream& s, End how);
  void close_side(Stream& s, bool local);
  void remove(Stream& s);
  void end_connection(std::string reason);
  void protocol_error(std::string what);
  void fail_ops(Stream& s, Status cause);
  void emit(Event::Kind kind, Stream& s, OpResult r) { events_.push_back(Event{kind, r, &s, nullptr}); }

  void handle_header(const FrameHeader& h, Clock::time_point now);
  void handle_stream_frame(const FrameHeader& h, Clock::time_point now);
  void begin_payload(std::shared_ptr<Stream> target, std::shared_ptr<Stream> owner, std::uint32_t length,
                     std::uint16_t close_flags);
  void payload_done(Clock::time_point now);
  void apply_close_flags(Stream& s, std::uint16_t flags, Clock::time_point now);
  void deliver(const std::shared_ptr<Stream>& target, std::span<const std::uint8_t> bytes);
  void finish_read(Stream& s);
  bool peer_parity(std::uint32_t id) const { return client_ ? id % 2 == 0 : id % 2 == 1; }

  std::size_t take(Stream& s, std::span<std::uint8_t> dst);
  void flush_credit(Stream& s, bool force);
  std::uint16_t ack_flag(Stream& s);
  std::size_t put(Stream& s, std::span<const std::uint8_t> src);
  void retry_write(Stream& s, Clock::time_point now);
  void wait_for_space(Stream& s);
  void queue_control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void refuse(Stream& s) { end_stream(s, End::ResetByUs); }
  std::shared_ptr<Stream> pop_inbound();
  std::shared_ptr<Stream> shared(Stream& s);
  static void release_buffer(Stream& s);
  bool in_map(const Stream& s) const { return !ended_ && !s.reset() && s.state != StreamState::Closed; }
  void maybe_close();

  void start_close_timeout(Stream& s, Clock::time_point now);
  void restart_close_timeout(Stream& s, Clock::time_point now);
  void stop_close_timeout(Stream& s);
  void note_stall(Stream& s, Clock::time_point now);

  const bool client_;
  const Clock::duration close_timeout_;
  std::uint64_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::size_t unacked_ = 0;
  std::deque<std::shared_ptr<Stream>> inbound_;
  std::size_t acceptors_ = 0;  // accept() calls waiting for an inbound stream
  std::vector<std::shared_ptr<Stream>> space_waiters_;
  std::vector<std::shared_ptr<Stream>> filling_;
  std::vector<Event> events_;

  std::vector<std::uint8_t> out_;
  std::size_t queued_control_frames_ = 0;  // in out_, see kMaxQueuedControlFrames
  std::size_t pending_ping_answers_ = 0;   // in out_, see kMaxPendingPingAnswers

  // Frame reader state.
  std::uint8_t hdr_[kHeaderSize] = {};
  std::size_t hdr_have_ = 0;
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<Stream> target_;
  std::shared_ptr<Stream> flags_owner_;
  std::uint16_t pending_flags_ = 0;

  std::size_t handles_ = 0;       // Mux handles: while none, nobody accepts
  std::size_t live_streams_ = 0;  // streams handed to users and not dropped
  bool ended_ = false;
  std::string end_reason_;
  bool remote_goaway_ = false;
  bool close_requested_ = false;
  bool grace_requested_ = false;
  bool refusing_ = false;  // inbound streams are being refused at the limit

  // Streams whose close time-out runs, in the order their deadlines fall
  // (every time-out is equally long).
  std::map<std::uint64_t, std::shared_ptr<Stream>> closing_;
  std::uint64_t closing_next_ = 0;
  std::size_t lingering_ = 0;
  bool timer_armed_ = false;
};

}  // namespace tunnel::mux
