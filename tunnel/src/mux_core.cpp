#include "mux_core.hpp"

#include <algorithm>
#include <cstring>

#include "support/check.hpp"

namespace tunnel::mux {

Core::Core(bool client, Clock::duration close_timeout)
    : client_(client), next_id_(client ? 1 : 2), timeouts_(close_timeout) {}

// ---- stream life ---------------------------------------------------------------

namespace {
bool allowed(StreamState from, StreamState to) {
  switch (from) {
    case StreamState::Open: return to != StreamState::Open && to != StreamState::Closed;
    case StreamState::LocalClosed:
    case StreamState::RemoteClosed: return to == StreamState::Closed || to == StreamState::Reset;
    // A closed stream may still be reset by its user, which drops what it
    // buffered; nothing goes to the peer.
    case StreamState::Closed: return to == StreamState::Reset;
    case StreamState::Reset: return false;
  }
  return false;
}
}  // namespace

// The one place a stream's state changes.
void Core::set_state(Stream& s, StreamState next) {
  CORVIND_CHECK(allowed(s.state, next), "mux stream state change not allowed");
  s.state = next;
}

// A FIN either way: the stream is closed once both have passed.
void Core::close_side(Stream& s, bool local) {
  const bool other = local ? s.remote_fin() : s.local_fin();
  if (other) return end_stream(s, End::Closed);
  set_state(s, local ? StreamState::LocalClosed : StreamState::RemoteClosed);
}

// The one way a stream ends: both FINs passed, a reset either way (a refused
// stream is reset by us), or the connection's end, which fails its waiting
// operations but leaves its state (buffered data stays readable).
void Core::end_stream(Stream& s, End how) {
  switch (how) {
    case End::Closed:
      set_state(s, StreamState::Closed);
      remove(s);
      return;
    case End::ResetByUs:
      if (!s.reset()) {
        const bool mapped = in_map(s);
        set_state(s, StreamState::Reset);
        if (mapped) {
          out_.control(kTypeWindowUpdate, kFlagRst, s.id, 0);
          remove(s);
        }
      }
      s.release_buffer();
      s.fail_ops(out_, Status::Reset);
      return;
    case End::ResetByPeer:
      set_state(s, StreamState::Reset);
      s.release_buffer();
      s.fail_ops(out_, Status::Reset);
      remove(s);
      return;
    case End::ConnectionEnded: s.fail_ops(out_, Status::Ok); return;
  }
}

void Core::remove(Stream& s) {
  timeouts_.stop(s);
  if (s.handshake == Handshake::AckAwaited) {
    s.handshake = Handshake::Done;
    --unacked_;
  }
  if (s.waiting_for_space) {
    s.waiting_for_space = false;
    std::erase_if(space_waiters_, [&](const auto& c) { return c.get() == &s; });
  }
  streams_.erase(s.id);
}

std::shared_ptr<Stream> Core::shared(Stream& s) {
  auto it = streams_.find(s.id);
  CORVIND_CHECK(it != streams_.end() && it->second.get() == &s, "mux stream is not mapped");
  return it->second;
}

// ---- the connection ----------------------------------------------------------

void Core::end_connection(std::string reason) {
  if (ended()) return;
  out_.ended = true;
  end_reason_ = std::move(reason);
  for (auto& [id, s] : streams_) end_stream(*s, End::ConnectionEnded);
  streams_.clear();
  // Streams queued before the end are still handed out, then none.
  for (; acceptors_ > 0; --acceptors_) {
    if (!inbound_.empty())
      out_.emit(Event::Kind::Accepted, {}, pop_inbound());
    else
      out_.emit(Event::Kind::Accepted, {Status::NotConnected, 0});
  }
  for (auto& c : space_waiters_) c->waiting_for_space = false;
  space_waiters_.clear();
  timeouts_.clear();
  out_.emit(Event::Kind::GoAway);
}

// A protocol violation: tell the peer, then close after a short grace.
void Core::protocol_error(std::string what) {
  if (ended()) return;
  out_.control(kTypeGoAway, 0, 0, kGoAwayProtocolError);
  end_connection("protocol error: " + what);
  close_requested_ = true;
  grace_requested_ = true;
}

void Core::close() {
  if (close_requested_) return;  // already on its way out
  if (!ended()) out_.control(kTypeGoAway, 0, 0, kGoAwayNormal);
  end_connection("closed by the host");
  close_requested_ = true;
  grace_requested_ = true;
}

void Core::transport_ended(std::string reason) {
  end_connection(std::move(reason));
  close_requested_ = true;
}

// No handle and no stream left: say goodbye and close the transport.
void Core::maybe_close() {
  if (handles_ > 0 || live_streams_ > 0 || close_requested_) return;
  if (!ended()) out_.control(kTypeGoAway, 0, 0, kGoAwayNormal);
  close_requested_ = true;
}

void Core::drop_handle() {
  CORVIND_CHECK(handles_ > 0, "mux handle count underflow");
  if (--handles_ > 0) return;
  // Nobody will accept: queued streams are refused, waiters cannot exist.
  for (auto& s : inbound_) refuse(*s);
  inbound_.clear();
  maybe_close();
}

bool Core::input_paused() const {
  if (ended()) return false;
  if (out_.control_frames >= kMaxQueuedControlFrames) return true;
  if (out_.ping_answers >= kMaxPendingPingAnswers) return true;
  return handles_ > 0 && inbound_.size() > kInboundQueue;
}

void Core::take_output(std::vector<std::uint8_t>& into, Clock::time_point now) {
  std::swap(into, out_.bytes);
  out_.control_frames = 0;
  out_.ping_answers = 0;
  auto waiters = std::move(space_waiters_);
  space_waiters_.clear();
  for (auto& c : waiters) {
    c->waiting_for_space = false;
    retry_write(*c, now);
  }
}

// ---- the user's calls ------------------------------------------------------------

std::expected<std::shared_ptr<Stream>, std::string_view> Core::open() {
  if (ended()) return std::unexpected(kDriverGone);
  if (remote_goaway_ || close_requested_ || next_id_ > 0xFFFFFFFEu) return std::unexpected(kConnectionClosed);
  if (active_streams() >= kMaxStreams) return std::unexpected(kMaxStreamsReached);
  if (unacked_ >= kMaxUnackedOutbound) return std::unexpected(kOutboundLimit);
  auto s = std::make_shared<Stream>();
  s->id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  s->handshake = Handshake::AckAwaited;
  ++unacked_;
  streams_.emplace(s->id, s);
  out_.control(kTypeWindowUpdate, kFlagSyn, s->id, 0);
  ++live_streams_;
  return s;
}

std::pair<std::shared_ptr<Stream>, Status> Core::accept() {
  if (acceptors_ == 0 && !inbound_.empty()) return {pop_inbound(), Status::Ok};
  if (inbound_.empty() && ended()) return {nullptr, Status::NotConnected};
  ++acceptors_;
  return {nullptr, Status::Pending};
}

// Hands the oldest inbound stream to a user: our ACK goes out now.
std::shared_ptr<Stream> Core::pop_inbound() {
  auto s = std::move(inbound_.front());
  inbound_.pop_front();
  if (in_map(*s)) {
    if (std::uint16_t ack = s->ack_flag()) out_.control(kTypeWindowUpdate, ack, s->id, 0);
  }
  ++live_streams_;
  return s;
}

OpResult Core::write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (s.write_waiting) return {Status::InProgress, 0};
  if (Status st = write_error(s); st != Status::Ok) return {st, 0};
  if (bytes.empty()) return {};
  if (std::size_t n = s.put(out_, bytes); n > 0) return {Status::Ok, n};
  s.write_waiting = true;
  s.write_buf = bytes;
  if (out_.full()) wait_for_space(s);
  note_stall(s, now);
  return {Status::Pending, 0};
}

Status Core::write_error(const Stream& s) const {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::ShutDown;
  if (ended() || close_requested_) return Status::BrokenPipe;
  return Status::Ok;
}

Status Core::shutdown(Stream& s) {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::Ok;
  if (ended()) return Status::BrokenPipe;
  out_.control(kTypeWindowUpdate, kFlagFin | s.ack_flag(), s.id, 0);
  close_side(s, true);
  return Status::Ok;
}

void Core::reset(Stream& s) { end_stream(s, End::ResetByUs); }

// Every user handle of the stream is gone. It sends FIN for its write
// direction and is kept only to finish it and drain late data; it is reset if
// the peer never closes its side.
void Core::dropped(Stream& s, Clock::time_point now) {
  timeouts_.stop(s);  // a stalled write's time-out becomes the linger's
  s.dropped = true;
  s.fail_ops(out_, Status::Aborted);
  if (in_map(s)) {
    // Grant back what was buffered: the peer may keep sending until it sees
    // our FIN, and everything it sends is discarded.
    s.credit += static_cast<std::uint32_t>(s.buffered());
    s.release_buffer();
    if (!s.local_fin()) {
      out_.control(kTypeWindowUpdate, kFlagFin | s.ack_flag(), s.id, 0);
      close_side(s, true);
    }
    s.flush_credit(out_, true);
    if (s.state != StreamState::Closed) start_close_timeout(s, now);
  } else {
    s.release_buffer();
  }
  CORVIND_CHECK(live_streams_ > 0, "mux stream count underflow");
  --live_streams_;
  maybe_close();
}

void Core::retry_write(Stream& s, Clock::time_point now) {
  if (!s.write_waiting) return;
  if (Status st = write_error(s); st != Status::Ok) {
    s.write_waiting = false;
    out_.emit(Event::Kind::Write, s, {st, 0});
    return;
  }
  if (std::size_t n = s.put(out_, s.write_buf); n > 0) {
    s.write_waiting = false;
    out_.emit(Event::Kind::Write, s, {Status::Ok, n});
  } else {
    if (out_.full()) wait_for_space(s);
    note_stall(s, now);
  }
}

void Core::wait_for_space(Stream& s) {
  if (s.waiting_for_space) return;
  s.waiting_for_space = true;
  space_waiters_.push_back(shared(s));
}

// ---- close time-outs ------------------------------------------------------------

void Core::start_close_timeout(Stream& s, Clock::time_point now) {
  if (!in_map(s) || s.closing_key != 0) return;
  timeouts_.start(shared(s), now);
  // Past the cap, the lingering stream idle longest goes first.
  if (timeouts_.lingering() > kMaxLingeringStreams) end_stream(*timeouts_.oldest_lingering(), End::ResetByUs);
}

// A writer waits for window on a stream whose peer has closed its side:
// unless window comes within the close time-out, the stream is reset (the
// peer stopped reading and will never take the rest).
void Core::note_stall(Stream& s, Clock::time_point now) {
  if (!s.write_waiting || !s.remote_fin() || s.send_window != 0 || s.closing_key != 0 || !in_map(s)) return;
  start_close_timeout(s, now);
}

std::optional<Clock::time_point> Core::take_timer_request() {
  if (ended()) return std::nullopt;
  return timeouts_.take_timer_request();
}

std::optional<Clock::time_point> Core::next_deadline() const {
  if (ended()) return std::nullopt;
  return timeouts_.next_deadline();
}

void Core::on_timer(Clock::time_point now) {
  timeouts_.timer_fired();
  if (ended()) return;
  while (auto s = timeouts_.pop_expired(now)) end_stream(*s, End::ResetByUs);
}

// ---- input ----------------------------------------------------------------------------

std::size_t Core::feed(std::span<const std::uint8_t> in, Clock::time_point now) {
  std::size_t used = 0;
  while (used < in.size() && !ended()) {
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
  if (h.version != kProtoVersion) return protocol_error("invalid version " + std::to_string(h.version));
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate: return handle_stream_frame(h, now);
    case kTypePing:
      if (h.flags & kFlagSyn) {
        out_.control(kTypePing, kFlagAck, 0, h.length);
        ++out_.ping_answers;
      }
      return;
    case kTypeGoAway:
      remote_goaway_ = true;
      out_.emit(Event::Kind::GoAway);
      if (h.length != kGoAwayNormal) {
        end_connection("peer sent go away with code " + std::to_string(h.length));
        close_requested_ = true;
      }
      return;
    default: return protocol_error("unknown frame type " + std::to_string(h.type));
  }
}

void Core::handle_stream_frame(const FrameHeader& h, Clock::time_point now) {
  const bool data = h.type == kTypeData;
  if (h.stream == 0) return protocol_error("stream frame on stream 0");
  std::shared_ptr<Stream> s;
  if (auto it = streams_.find(h.stream); it != streams_.end()) s = it->second;
  if (h.flags & kFlagSyn) {
    if (s) return protocol_error("duplicate SYN for stream " + std::to_string(h.stream));
    if (!peer_parity(h.stream))
      return protocol_error("peer opened stream " + std::to_string(h.stream) + " with our parity");
    if (active_streams() >= kMaxStreams || handles_ == 0 || close_requested_) {
      out_.control(kTypeWindowUpdate, kFlagRst, h.stream, 0);
      if (active_streams() >= kMaxStreams && !refusing_ && handles_ > 0 && !close_requested_) {
        refusing_ = true;
        out_.emit(Event::Kind::Refused);
      }
    } else {
      refusing_ = false;
      s = std::make_shared<Stream>();
      s->id = h.stream;
      s->handshake = Handshake::AckOwed;
      streams_.emplace(h.stream, s);
      inbound_.push_back(s);
      if (acceptors_ > 0) {
        --acceptors_;
        out_.emit(Event::Kind::Accepted, {}, pop_inbound());
      }
    }
  }
  if (!s) {
    // Unknown, refused or closed stream: drain its data.
    if (data) begin_payload(nullptr, nullptr, h.length, 0);
    return;
  }
  if ((h.flags & kFlagAck) && s->handshake == Handshake::AckAwaited) {
    s->handshake = Handshake::Done;
    --unacked_;
  }
  // The peer is still at work on this stream: its close time-out counts
  // from now.
  timeouts_.restart(*s, now);
  const std::uint16_t close_flags = h.flags & (kFlagFin | kFlagRst);
  if (data) {
    // The window is checked before a single payload byte is taken.
    if (h.length > s->recv_window)
      return protocol_error("receive window exceeded on stream " + std::to_string(h.stream));
    s->recv_window -= h.length;
    if (s->dropped || s->remote_fin()) {
      // Nobody reads it: discard it and grant the window straight back.
      s->credit += h.length;
      s->flush_credit(out_, false);
      begin_payload(nullptr, s, h.length, close_flags);
    } else {
      begin_payload(s, s, h.length, close_flags);
    }
    if (h.length > 0) return;  // flags apply after the payload
  } else {
    s->send_window += h.length;
    if (s->send_window > 0xFFFFFFFFull)
      return protocol_error("send window overflow on stream " + std::to_string(h.stream));
    if (h.length > 0 && !s->lingering()) timeouts_.stop(*s);
    retry_write(*s, now);
  }
  apply_close_flags(*s, close_flags, now);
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
  if (owner && pending_flags_) apply_close_flags(*owner, pending_flags_, now);
  pending_flags_ = 0;
}

void Core::apply_close_flags(Stream& s, std::uint16_t flags, Clock::time_point now) {
  if (s.reset() || s.state == StreamState::Closed) return;
  if (flags & kFlagRst) {
    end_stream(s, End::ResetByPeer);
  } else if ((flags & kFlagFin) && !s.remote_fin()) {
    close_side(s, false);
    if (s.read_waiting && s.read_filled > 0) {
      s.finish_read(out_);
    } else if (s.read_waiting && s.buffered() == 0) {
      s.read_waiting = false;
      out_.emit(Event::Kind::Read, s, {Status::Eof, 0});
    }
    note_stall(s, now);
  }
}

}  // namespace tunnel::mux
