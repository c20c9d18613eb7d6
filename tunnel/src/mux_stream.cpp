#include "mux_stream.hpp"

#include <utility>

namespace tunnel::mux {

OpResult Stream::read(Outbox& out, std::span<std::uint8_t> into) {
  if (read_waiting) return {Status::InProgress, 0};
  if (into.empty()) return {};
  if (buffered() > 0) return {Status::Ok, take(out, into)};
  if (reset()) return {Status::Reset, 0};
  if (remote_fin() || out.ended() || dropped) {
    reader_at_end = true;
    end_wait_if_done(out);
    return {Status::Eof, 0};
  }
  read_waiting = true;
  read_buf = into;
  return {Status::Pending, 0};
}

OpResult Stream::cancel_read() {
  read_waiting = false;
  // Bytes already taken from the stream are handed over, not lost.
  if (read_filled > 0) return {Status::Ok, std::exchange(read_filled, 0)};
  return {Status::Aborted, 0};
}

OpResult Stream::wait_gone(const Outbox& out) {
  if (gone_waiting) return {Status::InProgress, 0};
  if (reset() || out.ended() || done()) return {};
  gone_waiting = true;
  return {Status::Pending, 0};
}

void Stream::end_wait_if_done(Outbox& out) {
  if (!gone_waiting || !done()) return;
  gone_waiting = false;
  out.emit(Event::Kind::Gone, *this, {Status::Ok, 0});
}

// `cause` is Ok at the connection's end, Aborted when the user dropped the
// stream, Reset on a reset. A read hands over what it already holds, or at
// the connection's end what is buffered, before it reports the end.
void Stream::fail_ops(Outbox& out, Status cause) {
  if (read_waiting) {
    const Status end = reset() ? Status::Reset : cause == Status::Aborted ? Status::Aborted : Status::Eof;
    read_waiting = false;
    if (read_filled > 0) {
      out.emit(Event::Kind::Read, *this, {Status::Ok, read_filled});
      read_filled = 0;
    } else if (buffered() > 0 && !reset() && !dropped) {
      out.emit(Event::Kind::Read, *this, {Status::Ok, take(out, read_buf)});
    } else {
      reader_at_end = end == Status::Eof;
      out.emit(Event::Kind::Read, *this, {end, 0});
    }
  }
  if (write_waiting) {
    write_waiting = false;
    window_blocked.store(false, std::memory_order_relaxed);
    const Status st = cause != Status::Ok ? cause : reset() ? Status::Reset : Status::BrokenPipe;
    out.emit(Event::Kind::Write, *this, {st, 0});
  }
  if (gone_waiting) {
    gone_waiting = false;
    out.emit(Event::Kind::Gone, *this, {cause == Status::Aborted ? Status::Aborted : Status::Ok, 0});
  }
}

}  // namespace tunnel::mux
