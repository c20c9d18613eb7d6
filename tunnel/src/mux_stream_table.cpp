#include "mux_stream_table.hpp"

#include <algorithm>

#include "support/check.hpp"

namespace tunnel::mux {

StreamTable::StreamTable(bool client, Clock::duration close_timeout, Outbox* out)
    : out_(out), client_(client), close_timeout_(close_timeout), next_id_(client ? 1 : 2), timeouts_(close_timeout) {}

// ---- opening and accepting -------------------------------------------------------

std::expected<std::shared_ptr<Stream>, std::string_view> StreamTable::open() {
  if (next_id_ > 0xFFFFFFFEu) return std::unexpected(kConnectionClosed);
  if (places_taken() >= kMaxStreams) return std::unexpected(kMaxStreamsReached);
  if (unacked_ >= kMaxUnackedOutbound) return std::unexpected(kOutboundLimit);
  auto s = std::make_shared<Stream>();
  s->id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  s->handshake = Handshake::AckAwaited;
  ++unacked_;
  streams_.emplace(s->id, s);
  out_->control(kTypeWindowUpdate, kFlagSyn, s->id, 0);
  hand_out(*s);
  return s;
}

std::pair<std::shared_ptr<Stream>, Status> StreamTable::accept() {
  if (acceptors_ == 0 && !inbound_.empty()) return {pop_inbound(), Status::Ok};
  if (inbound_.empty() && out_->ended()) return {nullptr, Status::NotConnected};
  ++acceptors_;
  return {nullptr, Status::Pending};
}

// Hands the oldest inbound stream to a user: our ACK goes out now.
std::shared_ptr<Stream> StreamTable::pop_inbound() {
  auto s = std::move(inbound_.front());
  inbound_.pop_front();
  if (in_map(*s)) {
    if (std::uint16_t ack = s->ack_flag()) out_->control(kTypeWindowUpdate, ack, s->id, 0);
  }
  hand_out(*s);
  return s;
}

void StreamTable::hand_out(Stream& s) {
  s.handed = true;
  ++handed_out_;
  // Reset by the peer while it waited for accept: its user may still wait on it.
  if (!in_map(s)) ended_held_.insert(&s);
}

std::shared_ptr<Stream> StreamTable::add_inbound(std::uint32_t id, bool accepting, Clock::time_point now) {
  const bool full = places_taken() >= kMaxStreams;
  if (full || !accepting) {
    out_->control(kTypeWindowUpdate, kFlagRst, id, 0);
    if (full && accepting) {
      // n = 1 marks the first refusal of a burst.
      out_->emit(Event::Kind::Refused, OpResult{.n = refusing_ ? 0u : 1u});
      refusing_ = true;
    }
    return nullptr;
  }
  refusing_ = false;
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->handshake = Handshake::AckOwed;
  streams_.emplace(id, s);
  inbound_.push_back(s);
  if (draining_) timeouts_.start(s, now);
  if (acceptors_ > 0) {
    --acceptors_;
    out_->emit(Event::Kind::Accepted, {}, pop_inbound());
  }
  return s;
}

void StreamTable::refuse_inbound() {
  for (auto& s : inbound_) end_stream(*s, End::ResetByUs);
  inbound_.clear();
}

void StreamTable::acknowledged(Stream& s) {
  if (s.handshake != Handshake::AckAwaited) return;
  s.handshake = Handshake::Done;
  --unacked_;
}

// ---- a stream's life ---------------------------------------------------------------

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
void StreamTable::set_state(Stream& s, StreamState next) {
  CORVIND_CHECK(allowed(s.state, next), "mux stream state change not allowed");
  s.state = next;
}

// A FIN either way: the stream is closed once both have passed.
void StreamTable::close_side(Stream& s, bool local) {
  const bool other = local ? s.remote_fin() : s.local_fin();
  if (other) return end_stream(s, End::Closed);
  set_state(s, local ? StreamState::LocalClosed : StreamState::RemoteClosed);
}

void StreamTable::apply_close_flags(Stream& s, std::uint16_t flags, Clock::time_point now) {
  if (s.reset() || s.state == StreamState::Closed) return;
  if (flags & kFlagRst) {
    end_stream(s, End::ResetByPeer);
  } else if ((flags & kFlagFin) && !s.remote_fin()) {
    close_side(s, false);
    if (s.read_waiting && s.read_filled > 0) {
      s.finish_read(*out_);
    } else if (s.read_waiting && s.buffered() == 0) {
      s.read_waiting = false;
      s.reader_at_end = true;
      out_->emit(Event::Kind::Read, s, {Status::Eof, 0});
      s.end_wait_if_done(*out_);
    }
    note_stall(s, now);
  }
}

// The one way a stream ends: both FINs passed, a reset either way (a refused
// stream is reset by us), or the connection's end, which fails its waiting
// operations but leaves its state (buffered data stays readable).
void StreamTable::end_stream(Stream& s, End how) {
  switch (how) {
    case End::Closed:
      set_state(s, StreamState::Closed);
      remove(s);
      s.end_wait_if_done(*out_);
      return;
    case End::ResetByUs:
      if (!s.reset()) {
        const bool mapped = in_map(s);
        set_state(s, StreamState::Reset);
        if (mapped) {
          out_->control(kTypeWindowUpdate, kFlagRst, s.id, 0);
          remove(s);
        }
      }
      s.release_buffer();
      s.fail_ops(*out_, Status::Reset);
      return;
    case End::ResetByPeer:
      set_state(s, StreamState::Reset);
      s.release_buffer();
      s.fail_ops(*out_, Status::Reset);
      remove(s);
      return;
    case End::ConnectionEnded: s.fail_ops(*out_, Status::Ok); return;
  }
}

void StreamTable::reset_and_release(Stream& s) {
  end_stream(s, End::ResetByUs);
  if (!s.handed || s.dropped || s.place_released) return;
  s.place_released = true;
  CORVIND_CHECK(handed_out_ > 0, "mux stream count underflow");
  --handed_out_;
}

void StreamTable::remove(Stream& s) {
  timeouts_.stop(s);
  acknowledged(s);  // an ACK that never came no longer counts
  if (s.waiting_for_space) {
    s.waiting_for_space = false;
    std::erase_if(space_waiters_, [&](const auto& c) { return c.get() == &s; });
  }
  streams_.erase(s.id);
  if (s.handed && !s.dropped) ended_held_.insert(&s);
}

// Every user handle of the stream is gone. It sends FIN for its write
// direction and is kept only to finish it and drain late data; it is reset if
// the peer never closes its side.
void StreamTable::dropped(Stream& s, Clock::time_point now) {
  timeouts_.stop(s);  // a stalled write's time-out becomes the linger's
  s.dropped = true;
  ended_held_.erase(&s);
  s.fail_ops(*out_, Status::Aborted);
  if (in_map(s)) {
    // Grant back what was buffered: the peer may keep sending until it sees
    // our FIN, and everything it sends is discarded.
    s.flow.consumed(s.buffered());
    s.release_buffer();
    if (!s.local_fin()) {
      out_->control(kTypeWindowUpdate, kFlagFin | s.ack_flag(), s.id, 0);
      close_side(s, true);
    }
    s.grant_window(*out_, true);
    if (s.state != StreamState::Closed) start_close_timeout(s, now);
  } else {
    s.release_buffer();
  }
  if (s.place_released) return;
  CORVIND_CHECK(handed_out_ > 0, "mux stream count underflow");
  --handed_out_;
}

void StreamTable::end_all() {
  for (auto& [id, s] : streams_) end_stream(*s, End::ConnectionEnded);
  streams_.clear();
  // Their users may still wait on the streams that ended before.
  for (Stream* s : ended_held_) end_stream(*s, End::ConnectionEnded);
  // Streams queued before the end are still handed out, then none.
  for (; acceptors_ > 0; --acceptors_) {
    if (!inbound_.empty())
      out_->emit(Event::Kind::Accepted, {}, pop_inbound());
    else
      out_->emit(Event::Kind::Accepted, {Status::NotConnected, 0});
  }
  for (auto& c : space_waiters_) c->waiting_for_space = false;
  space_waiters_.clear();
  timeouts_.clear();
}

std::shared_ptr<Stream> StreamTable::shared(Stream& s) {
  auto it = streams_.find(s.id);
  CORVIND_CHECK(it != streams_.end() && it->second.get() == &s, "mux stream is not mapped");
  return it->second;
}

// ---- waits ---------------------------------------------------------------------------

void StreamTable::wait_for_space(Stream& s) {
  if (s.waiting_for_space) return;
  s.waiting_for_space = true;
  space_waiters_.push_back(shared(s));
}

void StreamTable::start_close_timeout(Stream& s, Clock::time_point now) {
  if (!in_map(s) || s.closing_key != 0) return;
  timeouts_.start(shared(s), now);
  // Past the cap, the lingering stream idle longest goes first.
  if (timeouts_.lingering() > kMaxLingeringStreams) end_stream(*timeouts_.oldest_lingering(), End::ResetByUs);
}

// After the peer's GoAway a stream ends when it stops moving: every stream
// gets the close time-out, which any frame from the peer on it, or bytes the
// host sends on it, starts again. A stream that keeps moving is never cut,
// however long it runs; one that stops is reset, so a drain cannot last for
// ever on a stream that will carry nothing more. The connection's own stream
// is left alone: it lives as long as the connection, moved only by its
// owner's heartbeats, which may well come slower than the time-out.
void StreamTable::drain(Clock::time_point now) {
  if (draining_) return;
  draining_ = true;
  for (auto& [id, s] : streams_)
    if (s->closing_key == 0 && drains(*s)) timeouts_.start(s, now);
}

void StreamTable::expire(Clock::time_point now) {
  while (auto s = timeouts_.pop_expired(now)) end_stream(*s, End::ResetByUs);
}

}  // namespace tunnel::mux
