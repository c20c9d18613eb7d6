#include "mux_core.hpp"

#include <algorithm>
#include <cstring>

#include "support/check.hpp"

namespace tunnel::mux {

Core::Core(bool client, Clock::duration close_timeout)
    : client_(client), close_timeout_(close_timeout), next_id_(client ? 1 : 2) {}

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
          queue_control(kTypeWindowUpdate, kFlagRst, s.id, 0);
          remove(s);
        }
      }
      release_buffer(s);
      fail_ops(s, Status::Reset);
      return;
    case End::ResetByPeer:
      set_state(s, StreamState::Reset);
      release_buffer(s);
      fail_ops(s, Status::Reset);
      remove(s);
      return;
    case End::ConnectionEnded: fail_ops(s, Status::Ok); return;
  }
}

void Core::remove(Stream& s) {
  stop_close_timeout(s);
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

// Ends the waiting operations of a stream. `cause` is Ok at the connection's
// end, Aborted when the user dropped the stream, Reset on a reset. A read
// hands over what it already holds, or at the connection's end what is
// buffered, before it reports the end.
void Core::fail_ops(Stream& s, Status cause) {
  if (s.read_waiting) {
    const Status end = s.reset() ? Status::Reset : cause == Status::Aborted ? Status::Aborted : Status::Eof;
    s.read_waiting = false;
    if (s.read_filled > 0) {
      emit(Event::Kind::Read, s, {Status::Ok, s.read_filled});
      s.read_filled = 0;
    } else if (s.buffered() > 0 && !s.reset() && !s.dropped) {
      emit(Event::Kind::Read, s, {Status::Ok, take(s, s.read_buf)});
    } else {
      emit(Event::Kind::Read, s, {end, 0});
    }
  }
  if (s.write_waiting) {
    s.write_waiting = false;
    const Status st = cause != Status::Ok ? cause : s.reset() ? Status::Reset : Status::BrokenPipe;
    emit(Event::Kind::Write, s, {st, 0});
  }
  if (s.gone_waiting) {
    s.gone_waiting = false;
    emit(Event::Kind::Gone, s, {cause == Status::Aborted ? Status::Aborted : Status::Ok, 0});
  }
}

std::shared_ptr<Stream> Core::shared(Stream& s) {
  auto it = streams_.find(s.id);
  CORVIND_CHECK(it != streams_.end() && it->second.get() == &s, "mux stream is not mapped");
  return it->second;
}

void Core::release_buffer(Stream& s) {
  std::vector<std::uint8_t>().swap(s.buf);
  s.head = 0;
}

// ---- the connection ----------------------------------------------------------

void Core::end_connection(std::string reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  for (auto& [id, s] : streams_) end_stream(*s, End::ConnectionEnded);
  streams_.clear();
  // Streams queued before the end are still handed out, then none.
  for (; acceptors_ > 0; --acceptors_) {
    if (!inbound_.empty())
      events_.push_back(Event{Event::Kind::Accepted, {}, nullptr, pop_inbound()});
    else
      events_.push_back(Event{Event::Kind::Accepted, {Status::NotConnected, 0}, nullptr, nullptr});
  }
  for (auto& c : space_waiters_) c->waiting_for_space = false;
  space_waiters_.clear();
  for (auto& [key, s] : closing_) s->closing_key = 0;
  closing_.clear();
  lingering_ = 0;
  events_.push_back(Event{Event::Kind::GoAway, {}, nullptr, nullptr});
}

// A protocol violation: tell the peer, then close after a short grace.
void Core::protocol_error(std::string what) {
  if (ended_) return;
  queue_control(kTypeGoAway, 0, 0, kGoAwayProtocolError);
  end_connection("protocol error: " + what);
  close_requested_ = true;
  grace_requested_ = true;
}

void Core::close() {
  if (close_requested_) return;  // already on its way out
  if (!ended_) queue_control(kTypeGoAway, 0, 0, kGoAwayNormal);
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
  if (!ended_) queue_control(kTypeGoAway, 0, 0, kGoAwayNormal);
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
  if (ended_) return false;
  if (queued_control_frames_ >= kMaxQueuedControlFrames) return true;
  if (pending_ping_answers_ >= kMaxPendingPingAnswers) return true;
  return handles_ > 0 && inbound_.size() > kInboundQueue;
}

void Core::take_output(std::vector<std::uint8_t>& into, Clock::time_point now) {
  std::swap(into, out_);
  queued_control_frames_ = 0;
  pending_ping_answers_ = 0;
  auto waiters = std::move(space_waiters_);
  space_waiters_.clear();
  for (auto& c : waiters) {
    c->waiting_for_space = false;
    retry_write(*c, now);
  }
}

void Core::queue_control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  append_header(out_, type, flags, id, length);
  ++queued_control_frames_;
}

// ---- the user's calls ------------------------------------------------------------

std::expected<std::shared_ptr<Stream>, std::string_view> Core::open() {
  if (ended_) return std::unexpected(kDriverGone);
  if (remote_goaway_ || close_requested_ || next_id_ > 0xFFFFFFFEu) return std::unexpected(kConnectionClosed);
  if (active_streams() >= kMaxStreams) return std::unexpected(kMaxStreamsReached);
  if (unacked_ >= kMaxUnackedOutbound) return std::unexpected(kOutboundLimit);
  auto s = std::make_shared<Stream>();
  s->id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  s->handshake = Handshake::AckAwaited;
  ++unacked_;
  streams_.emplace(s->id, s);
  queue_control(kTypeWindowUpdate, kFlagSyn, s->id, 0);
  ++live_streams_;
  return s;
}

std::pair<std::shared_ptr<Stream>, Status> Core::accept() {
  if (acceptors_ == 0 && !inbound_.empty()) return {pop_inbound(), Status::Ok};
  if (inbound_.empty() && ended_) return {nullptr, Status::NotConnected};
  ++acceptors_;
  return {nullptr, Status::Pending};
}

// Hands the oldest inbound stream to a user: our ACK goes out now.
std::shared_ptr<Stream> Core::pop_inbound() {
  auto s = std::move(inbound_.front());
  inbound_.pop_front();
  if (in_map(*s)) {
    if (std::uint16_t ack = ack_flag(*s)) queue_control(kTypeWindowUpdate, ack, s->id, 0);
  }
  ++live_streams_;
  return s;
}

OpResult Core::read(Stream& s, std::span<std::uint8_t> buf) {
  if (s.read_waiting) return {Status::InProgress, 0};
  if (buf.empty()) return {};
  if (s.buffered() > 0) return {Status::Ok, take(s, buf)};
  if (s.reset()) return {Status::Reset, 0};
  if (s.remote_fin() || ended_ || s.dropped) return {Status::Eof, 0};
  s.read_waiting = true;
  s.read_buf = buf;
  return {Status::Pending, 0};
}

OpResult Core::cancel_read(Stream& s) {
  s.read_waiting = false;
  // Bytes already taken from the stream are handed over, not lost.
  if (s.read_filled > 0) return {Status::Ok, std::exchange(s.read_filled, 0)};
  return {Status::Aborted, 0};
}

OpResult Core::write(Stream& s, std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (s.write_waiting) return {Status::InProgress, 0};
  if (Status st = write_error(s); st != Status::Ok) return {st, 0};
  if (bytes.empty()) return {};
  if (std::size_t n = put(s, bytes); n > 0) return {Status::Ok, n};
  s.write_waiting = true;
  s.write_buf = bytes;
  if (out_.size() >= kOutHighWater) wait_for_space(s);
  note_stall(s, now);
  return {Status::Pending, 0};
}

Status Core::write_error(const Stream& s) const {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::ShutDown;
  if (ended_ || close_requested_) return Status::BrokenPipe;
  return Status::Ok;
}

Status Core::shutdown(Stream& s) {
  if (s.reset()) return Status::Reset;
  if (s.local_fin()) return Status::Ok;
  if (ended_) return Status::BrokenPipe;
  queue_control(kTypeWindowUpdate, kFlagFin | ack_flag(s), s.id, 0);
  close_side(s, true);
  return Status::Ok;
}

OpResult Core::wait_gone(Stream& s) {
  if (s.gone_waiting) return {Status::InProgress, 0};
  if (s.reset() || ended_) return {};
  s.gone_waiting = true;
  return {Status::Pending, 0};
}

void Core::reset(Stream& s) { end_stream(s, End::ResetByUs); }

// Every user handle of the stream is gone. It sends FIN for its write
// direction and is kept only to finish it and drain late data; it is reset if
// the peer never closes its side.
void Core::dropped(Stream& s, Clock::time_point now) {
  stop_close_timeout(s);  // a stalled write's time-out becomes the linger's
  s.dropped = true;
  fail_ops(s, Status::Aborted);
  if (in_map(s)) {
    // Grant back what was buffered: the peer may keep sending until it sees
    // our FIN, and everything it sends is discarded.
    s.credit += static_cast<std::uint32_t>(s.buffered());
    release_buffer(s);
    if (!s.local_fin()) {
      queue_control(kTypeWindowUpdate, kFlagFin | ack_flag(s), s.id, 0);
      close_side(s, true);
    }
    flush_credit(s, true);
    if (s.state != StreamState::Closed) start_close_timeout(s, now);
  } else {
    release_buffer(s);
  }
  CORVIND_CHECK(live_streams_ > 0, "mux stream count underflow");
  --live_streams_;
  maybe_close();
}

// ---- buffers and windows -------------------------------------------------------

// Copies buffered bytes to `dst` and grants them back to the peer.
std::size_t Core::take(Stream& s, std::span<std::uint8_t> dst) {
  std::size_t n = std::min(dst.size(), s.buffered());
  std::memcpy(dst.data(), s.buf.data() + s.head, n);
  s.head += n;
  if (s.head == s.buf.size()) {
    s.buf.clear();
    s.head = 0;
    // A stream drained in a large piece is in a bulk transfer and keeps its
    // buffer (its window bounds it); one drained in a small piece is taken
    // as going idle.
    if (n < kBulkTake && s.buf.capacity() > kKeepRecvCapacity) release_buffer(s);
  }
  s.credit += static_cast<std::uint32_t>(n);
  flush_credit(s, false);
  return n;
}

// Sends a window update once half the window has been consumed (or at once
// when `force`).
void Core::flush_credit(Stream& s, bool force) {
  if (s.credit == 0 || s.reset() || s.state == StreamState::Closed || ended_) return;
  if (!force && s.credit < kInitialStreamWindow / 2) return;
  if (s.remote_fin()) {
    s.credit = 0;
    return;
  }
  s.recv_window += s.credit;
  queue_control(kTypeWindowUpdate, ack_flag(s), s.id, s.credit);
  s.credit = 0;
}

std::uint16_t Core::ack_flag(Stream& s) {
  if (s.handshake != Handshake::AckOwed) return 0;
  s.handshake = Handshake::Done;
  return kFlagAck;
}

// Queues as much of `src` as the window and the output buffer allow.
std::size_t Core::put(Stream& s, std::span<const std::uint8_t> src) {
  if (out_.size() >= kOutHighWater || s.send_window == 0) return 0;
  std::size_t total = std::min<std::uint64_t>(src.size(), s.send_window);
  total = std::min(total, kOutHighWater);
  const auto* p = src.data();
  std::size_t done = 0;
  std::uint16_t flags = ack_flag(s);
  const std::size_t need = out_.size() + total + (total / kMaxDataFrameBody + 1) * kHeaderSize;
  if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
  while (done < total) {
    std::size_t n = std::min(kMaxDataFrameBody, total - done);
    append_header(out_, kTypeData, flags, s.id, static_cast<std::uint32_t>(n));
    out_.insert(out_.end(), p + done, p + done + n);
    flags = 0;
    done += n;
  }
  s.send_window -= total;
  return total;
}

void Core::retry_write(Stream& s, Clock::time_point now) {
  if (!s.write_waiting) return;
  if (Status st = write_error(s); st != Status::Ok) {
    s.write_waiting = false;
    emit(Event::Kind::Write, s, {st, 0});
    return;
  }
  if (std::size_t n = put(s, s.write_buf); n > 0) {
    s.write_waiting = false;
    emit(Event::Kind::Write, s, {Status::Ok, n});
  } else {
    if (out_.size() >= kOutHighWater) wait_for_space(s);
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
  s.closing_key = ++closing_next_;
  s.close_deadline = now + close_timeout_;
  if (s.lingering()) ++lingering_;
  closing_.emplace(s.closing_key, shared(s));
  if (lingering_ > kMaxLingeringStreams) {
    // The lingering stream idle longest goes first.
    for (auto& [key, c] : closing_) {
      if (c->lingering()) {
        auto oldest = c;
        end_stream(*oldest, End::ResetByUs);
        break;
      }
    }
  }
}

// The time-out measures lack of progress, not age: a frame on the stream
// moves it to the back of the queue with a fresh deadline. Every time-out is
// equally long, so the queue stays in deadline order; the timer, armed for an
// earlier deadline, finds nothing due and is armed again.
void Core::restart_close_timeout(Stream& s, Clock::time_point now) {
  if (s.closing_key == 0) return;
  auto node = closing_.extract(s.closing_key);
  s.closing_key = ++closing_next_;
  s.close_deadline = now + close_timeout_;
  node.key() = s.closing_key;
  closing_.insert(std::move(node));
}

void Core::stop_close_timeout(Stream& s) {
  if (s.closing_key == 0) return;
  if (s.lingering()) --lingering_;
  closing_.erase(s.closing_key);
  s.closing_key = 0;
}

// A writer waits for window on a stream whose peer has closed its side:
// unless window comes within the close time-out, the stream is reset (the
// peer stopped reading and will never take the rest).
void Core::note_stall(Stream& s, Clock::time_point now) {
  if (!s.write_waiting || !s.remote_fin() || s.send_window != 0 || s.closing_key != 0 || !in_map(s)) return;
  start_close_timeout(s, now);
}

std::optional<Clock::time_point> Core::take_timer_request() {
  if (closing_.empty() || timer_armed_ || ended_) return std::nullopt;
  timer_armed_ = true;
  return closing_.begin()->second->close_deadline;
}

std::optional<Clock::time_point> Core::next_deadline() const {
  if (closing_.empty() || ended_) return std::nullopt;
  return closing_.begin()->second->close_deadline;
}

void Core::on_timer(Clock::time_point now) {
  timer_armed_ = false;
  if (ended_) return;
  while (!closing_.empty() && closing_.begin()->second->close_deadline <= now) {
    auto s = closing_.begin()->second;
    stop_close_timeout(*s);
    end_stream(*s, End::ResetByUs);
  }
}

// ---- input ----------------------------------------------------------------------------

std::size_t Core::feed(std::span<const std::uint8_t> in, Clock::time_point now) {
  std::size_t used = 0;
  while (used < in.size() && !ended_) {
    if (payload_left_ == 0) {
      if (input_paused()) break;
      std::size_t n = std::min(kHeaderSize - hdr_have_, in.size() - used);
      std::memcpy(hdr_ + hdr_have_, in.data() + used, n);
      hdr_have_ += n;
      used += n;
      if (hdr_have_ < kHeaderSize) break;
      hdr_have_ = 0;
      handle_header(parse_header(hdr_), now);
    } else {
      std::size_t n = std::min<std::size_t>(payload_left_, in.size() - used);
      if (target_) deliver(target_, in.subspan(used, n));
      used += n;
      payload_left_ -= static_cast<std::uint32_t>(n);
      if (payload_left_ == 0) payload_done(now);
    }
  }
  return used;
}

void Core::finish_filling() {
  for (auto& c : filling_) {
    c->filling = false;
    if (c->read_waiting && c->read_filled > 0) finish_read(*c);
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
        queue_control(kTypePing, kFlagAck, 0, h.length);
        ++pending_ping_answers_;
      }
      return;
    case kTypeGoAway:
      remote_goaway_ = true;
      events_.push_back(Event{Event::Kind::GoAway, {}, nullptr, nullptr});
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
      queue_control(kTypeWindowUpdate, kFlagRst, h.stream, 0);
      if (active_streams() >= kMaxStreams && !refusing_ && handles_ > 0 && !close_requested_) {
        refusing_ = true;
        events_.push_back(Event{Event::Kind::Refused, {}, nullptr, nullptr});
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
        events_.push_back(Event{Event::Kind::Accepted, {}, nullptr, pop_inbound()});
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
  restart_close_timeout(*s, now);
  const std::uint16_t close_flags = h.flags & (kFlagFin | kFlagRst);
  if (data) {
    // The window is checked before a single payload byte is taken.
    if (h.length > s->recv_window)
      return protocol_error("receive window exceeded on stream " + std::to_string(h.stream));
    s->recv_window -= h.length;
    if (s->dropped || s->remote_fin()) {
      // Nobody reads it: discard it and grant the window straight back.
      s->credit += h.length;
      flush_credit(*s, false);
      begin_payload(nullptr, s, h.length, close_flags);
    } else {
      begin_payload(s, s, h.length, close_flags);
    }
    if (h.length > 0) return;  // flags apply after the payload
  } else {
    s->send_window += h.length;
    if (s->send_window > 0xFFFFFFFFull)
      return protocol_error("send window overflow on stream " + std::to_string(h.stream));
    if (h.length > 0 && !s->lingering()) stop_close_timeout(*s);
    retry_write(*s, now);
  }
  apply_close_flags(*s, close_flags, now);
}

void Core::begin_payload(std::shared_ptr<Stream> target, std::shared_ptr<Stream> owner, std::uint32_t length,
                         std::uint16_t close_flags) {
  payload_left_ = length;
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
      finish_read(s);
    } else if (s.read_waiting && s.buffered() == 0) {
      s.read_waiting = false;
      emit(Event::Kind::Read, s, {Status::Eof, 0});
    }
    note_stall(s, now);
  }
}

void Core::finish_read(Stream& s) {
  emit(Event::Kind::Read, s, {Status::Ok, s.read_filled});
  s.read_waiting = false;
  s.read_filled = 0;
  flush_credit(s, false);
}

void Core::deliver(const std::shared_ptr<Stream>& target, std::span<const std::uint8_t> bytes) {
  Stream& s = *target;
  if (s.reset() || s.dropped) return;
  if (s.read_waiting && s.buffered() == 0) {
    // A reader is waiting: copy straight into its buffer.
    std::size_t n = std::min(bytes.size(), s.read_buf.size() - s.read_filled);
    std::memcpy(s.read_buf.data() + s.read_filled, bytes.data(), n);
    s.read_filled += n;
    s.credit += static_cast<std::uint32_t>(n);
    bytes = bytes.subspan(n);
    if (s.read_filled == s.read_buf.size()) {
      finish_read(s);
    } else {
      // The bytes are the reader's now, not held here: the window they took
      // goes back at once rather than when the read completes, or a large
      // read would hold back the update until its turn ends and the sender
      // would wait for it every window.
      flush_credit(s, false);
      if (!s.filling) {
        s.filling = true;
        filling_.push_back(target);
      }
    }
  }
  if (!bytes.empty()) {
    if (s.head > 0 && s.head >= s.buf.size() / 2) {
      s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.head));
      s.head = 0;
    }
    s.buf.insert(s.buf.end(), bytes.begin(), bytes.end());
  }
}

}  // namespace tunnel::mux
