#include "mux_core.hpp"

#include "support/check.hpp"

namespace tunnel::mux {

Core::Core(bool client, Clock::duration close_timeout) : table_(client, close_timeout, &out_) {}

// ---- the connection ----------------------------------------------------------

// The one place the connection's state changes.
void Core::move_to(ConnState next) {
  CORVIND_CHECK(conn_transition_allowed(out_.state, next), "mux connection state change not allowed");
  out_.state = next;
}

// The connection is over: every stream's operations end, and the transport
// closes once the output has gone if `close_transport` (or a close was asked
// for before); otherwise the driver's loops end it as they finish.
void Core::end_connection(MuxEndKind kind, std::string reason, bool close_transport) {
  const bool was_ended = ended();
  const ConnState next = close_transport || close_requested() ? ConnState::EndedClosing : ConnState::Ended;
  if (next != out_.state) move_to(next);
  if (was_ended) return;
  end_kind_ = kind;
  end_reason_ = std::move(reason);
  table_.end_all();
  out_.emit(Event::Kind::GoAway);
}

// A protocol violation: tell the peer, then close.
void Core::protocol_error(std::string what) {
  if (ended()) return;
  out_.control(kTypeGoAway, 0, 0, kGoAwayProtocolError);
  end_connection(MuxEndKind::Failed, "protocol error: " + what, true);
}

// The value of the ping the host's leave sends behind its last bytes.
constexpr std::uint32_t kLeaveProbe = 0x6c656176;

// The host's goodbye, behind everything queued: a ping, whose answer tells
// that the peer has read every byte before it (a peer whose write fails once
// the host has closed may drop what it had not read yet), then the GoAway.
void Core::queue_goodbye() {
  out_.control(kTypePing, kFlagSyn, 0, kLeaveProbe);
  probe_pending_ = true;
  out_.control(kTypeGoAway, 0, 0, kGoAwayNormal);
}

void Core::close() {
  if (close_requested()) return;  // already on its way out
  if (!ended()) queue_goodbye();
  end_connection(MuxEndKind::HostClosed, "closed by the host", true);
}

void Core::transport_ended(MuxEndKind kind, std::string reason) {
  probe_pending_ = false;
  end_connection(kind, std::move(reason), true);
}

void Core::cut(std::string reason) {
  probe_pending_ = false;
  if (!ended()) return end_connection(MuxEndKind::Failed, std::move(reason), true);
  if (end_kind_ != MuxEndKind::HostClosed) return;
  end_kind_ = MuxEndKind::Failed;
  end_reason_ = std::move(reason);
}

// No handle and no stream left: say goodbye and close the transport.
void Core::maybe_close() {
  if (handles_ > 0 || table_.handed_out() > 0 || close_requested()) return;
  if (ended()) return move_to(ConnState::EndedClosing);
  queue_goodbye();
  move_to(ConnState::HostLeaving);
}

void Core::drop_handle() {
  CORVIND_CHECK(handles_ > 0, "mux handle count underflow");
  if (--handles_ > 0) return;
  // Nobody will accept: queued streams are refused, waiters cannot exist.
  table_.refuse_inbound();
  maybe_close();
}

bool Core::input_paused() const {
  if (ended()) return false;
  if (out_.control_frames >= kMaxQueuedControlFrames) return true;
  if (out_.ping_answers >= kMaxPendingPingAnswers) return true;
  return handles_ > 0 && table_.inbound_waiting() > kInboundQueue;
}

void Core::take_output(std::vector<std::uint8_t>& into, Clock::time_point now) {
  std::swap(into, out_.bytes);
  out_.control_frames = 0;
  out_.ping_answers = 0;
  for (auto& c : table_.take_space_waiters()) {
    c->waiting_for_space = false;
    retry_write(*c, now);
  }
}

std::optional<Clock::time_point> Core::take_timer_request() {
  if (ended()) return std::nullopt;
  return table_.timeouts().take_timer_request();
}

std::optional<Clock::time_point> Core::next_deadline() const {
  if (ended()) return std::nullopt;
  return table_.timeouts().next_deadline();
}

void Core::on_timer(Clock::time_point now) {
  table_.timeouts().timer_fired();
  if (ended()) return;
  table_.expire(now);
}

// ---- the user's calls ------------------------------------------------------------

std::expected<std::shared_ptr<Stream>, std::string_view> Core::open(bool own) {
  if (ended()) return std::unexpected(kDriverGone);
  if (out_.state != ConnState::Open) return std::unexpected(kConnectionClosed);
  auto s = table_.open();
  if (s) (*s)->own = own;
  return s;
}

OpResult Core::write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (s.write_waiting) return {Status::InProgress, 0};
  if (Status st = write_error(s); st != Status::Ok) return {st, 0};
  if (bytes.empty()) return {};
  if (std::size_t n = s.put(out_, bytes); n > 0) {
    s.moved(now);
    table_.sent(s, now);
    return {Status::Ok, n};
  }
  s.write_waiting = true;
  s.write_buf = bytes;
  if (out_.full()) table_.wait_for_space(s);
  table_.note_stall(s, now);
  return {Status::Pending, 0};
}

void Core::retry_write(Stream& s, Clock::time_point now) {
  if (!s.write_waiting) return;
  if (Status st = write_error(s); st != Status::Ok) {
    s.write_waiting = false;
    out_.emit(Event::Kind::Write, s, {st, 0});
    return;
  }
  if (std::size_t n = s.put(out_, s.write_buf); n > 0) {
    s.moved(now);
    table_.sent(s, now);
    s.write_waiting = false;
    out_.emit(Event::Kind::Write, s, {Status::Ok, n});
  } else {
    if (out_.full()) table_.wait_for_space(s);
    table_.note_stall(s, now);
  }
}

Status Core::write_error(const Stream& s) const {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::ShutDown;
  if (ended() || close_requested()) return Status::BrokenPipe;
  return Status::Ok;
}

Status Core::shutdown(Stream& s) {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::Ok;
  if (ended()) return Status::BrokenPipe;
  out_.control(kTypeWindowUpdate, kFlagFin | s.ack_flag(), s.id, 0);
  table_.close_side(s, true);
  return Status::Ok;
}

// ---- input ----------------------------------------------------------------------------

std::size_t Core::feed(std::span<const std::uint8_t> in, Clock::time_point now) {
  std::size_t used = 0;
  while (used < in.size() && (!ended() || probe_pending_)) {
    const auto rest = in.subspan(used);
    if (!reader_.in_payload()) {
      if (input_paused()) break;
      std::size_t n = 0;
      const auto h = reader_.header(rest, n);
      used += n;
      if (!h) break;
      handle_header(*h, now);
    } else {
      const auto piece = reader_.payload(rest);
      if (target_ && target_->deliver(out_, piece)) filling_.push_back(target_);
      used += piece.size();
      if (!reader_.in_payload()) payload_done(now);
    }
  }
  return used;
}

void Core::finish_filling() {
  for (auto& c : filling_) {
    c->filling = false;
    if (c->read_waiting && c->read_filled > 0) c->finish_read(out_);
  }
  filling_.clear();
}

void Core::handle_header(const FrameHeader& h, Clock::time_point now) {
  if (ended()) return after_end(h);
  if (h.version != kProtoVersion) return protocol_error("invalid version " + std::to_string(h.version));
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate: return handle_stream_frame(h, now);
    case kTypePing:
      if ((h.flags & kFlagAck) && h.length == kLeaveProbe) probe_pending_ = false;
      if (h.flags & kFlagSyn) {
        out_.control(kTypePing, kFlagAck, 0, h.length);
        ++out_.ping_answers;
      }
      return;
    case kTypeGoAway:
      if (out_.state == ConnState::Open) move_to(ConnState::PeerGoingAway);
      table_.drain(now);
      out_.emit(Event::Kind::GoAway);
      if (h.length != kGoAwayNormal)
        end_connection(MuxEndKind::Failed, "peer sent go away with code " + std::to_string(h.length), true);
      return;
    default: return protocol_error("unknown frame type " + std::to_string(h.type));
  }
}

// Once the connection has ended, input is read only for the answer to the
// leave's ping: everything else is dropped, payloads included.
void Core::after_end(const FrameHeader& h) {
  if (h.version != kProtoVersion) {
    probe_pending_ = false;  // nothing more can be read from this peer
    return;
  }
  if (h.type == kTypeData) return begin_payload(nullptr, nullptr, h.length, 0);
  if (h.type == kTypePing && (h.flags & kFlagAck) && h.length == kLeaveProbe) probe_pending_ = false;
}

void Core::handle_stream_frame(const FrameHeader& h, Clock::time_point now) {
  const bool data = h.type == kTypeData;
  if (h.stream == 0) return protocol_error("stream frame on stream 0");
  std::shared_ptr<Stream> s = table_.find(h.stream);
  if (h.flags & kFlagSyn) {
    if (s) return protocol_error("duplicate SYN for stream " + std::to_string(h.stream));
    if (!table_.peer_parity(h.stream))
      return protocol_error("peer opened stream " + std::to_string(h.stream) + " with our parity");
    s = table_.add_inbound(h.stream, handles_ > 0 && !close_requested(), now);
  }
  if (!s) {
    // Unknown, refused or closed stream: drain its data.
    if (data) begin_payload(nullptr, nullptr, h.length, 0);
    return;
  }
  if (h.flags & kFlagAck) table_.acknowledged(*s);
  s->moved(now);
  // The peer is still at work on this stream: its close time-out counts
  // from now.
  table_.timeouts().restart(*s, now);
  const std::uint16_t close_flags = h.flags & (kFlagFin | kFlagRst);
  if (data) {
    // The window is checked before a single payload byte is taken.
    if (!s->flow.admit(h.length))
      return protocol_error("receive window exceeded on stream " + std::to_string(h.stream));
    if (s->dropped || s->remote_fin()) {
      // Nobody reads it: discard it and grant the window straight back.
      s->flow.consumed(h.length);
      s->grant_window(out_, false);
      begin_payload(nullptr, s, h.length, close_flags);
    } else {
      begin_payload(s, s, h.length, close_flags);
    }
    if (h.length > 0) return;  // flags apply after the payload
  } else {
    if (!s->flow.widen(h.length))
      return protocol_error("send window overflow on stream " + std::to_string(h.stream));
    if (h.length > 0) table_.window_granted(*s, now);
    // Window for a stalled write ends its time-out; while the drain times the
    // stream, the time-out runs on and the frame has restarted it.
    if (h.length > 0 && !s->lingering() && !table_.drains(*s)) table_.timeouts().stop(*s);
    retry_write(*s, now);
  }
  if (close_flags) table_.apply_close_flags(*s, close_flags, now);
}

void Core::begin_payload(std::shared_ptr<Stream> target, std::shared_ptr<Stream> owner, std::uint32_t length,
                         std::uint16_t close_flags) {
  reader_.expect_payload(length);
  if (length == 0) return;
  target_ = std::move(target);
  flags_owner_ = std::move(owner);
  pending_flags_ = close_flags;
}

void Core::payload_done(Clock::time_point now) {
  target_.reset();
  auto owner = std::move(flags_owner_);
  flags_owner_.reset();
  if (owner && pending_flags_) table_.apply_close_flags(*owner, pending_flags_, now);
  pending_flags_ = 0;
}

}  // namespace tunnel::mux
