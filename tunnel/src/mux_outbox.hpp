// What a call into the multiplexer's core leaves for the driver: the bytes
// to write, the outcomes of its users' operations, and whether the
// connection has ended. The core and its streams add to one Outbox per
// connection; the driver takes from it. Guarded like the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mux_frame.hpp"

namespace tunnel::mux {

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

struct Stream;

// What the driver has to do for a user after a call into the core.
struct Event {
  enum class Kind : std::uint8_t {
    Read,      // the stream's waiting read finished
    Write,     // the stream's waiting write finished
    Gone,      // the stream's wait_gone finished
    Accepted,  // the oldest waiting accept gets `stream` (or `status` when none)
    GoAway,    // the peer said GoAway, or the connection ended: wake wait_go_away
    Refused,   // an inbound stream was refused at the limit (result.n == 1: the first of a burst)
  };
  Kind kind;
  OpResult result;
  Stream* stream = nullptr;
  std::shared_ptr<Stream> accepted;
};

// Where the connection stands on its way to its end: each state says what is
// true. The core changes it in one place (Core::move_to), along the
// transitions listed below and nowhere else.
enum class ConnState : std::uint8_t {
  Open,           // streams open both ways
  PeerGoingAway,  // the peer said GoAway: nothing new opens, the streams go on
  HostLeaving,    // nothing left to serve: the host's GoAway is queued; the transport closes once the output has gone
  Ended,          // over: the streams' operations have ended, nothing more goes to the peer; the driver's loops end
  EndedClosing,   // over, and the transport closes once the output has gone
};

struct ConnTransition {
  ConnState from;
  ConnState to;
};

// Every change the connection's state may make. A close of the transport,
// once asked for, is never taken back, and an ended connection never runs
// again.
inline constexpr ConnTransition kConnTransitions[] = {
    {ConnState::Open, ConnState::PeerGoingAway},          // the peer's GoAway
    {ConnState::Open, ConnState::HostLeaving},            // no handle and no stream left
    {ConnState::PeerGoingAway, ConnState::HostLeaving},   // the same, after the peer's GoAway
    {ConnState::Open, ConnState::Ended},                  // the driver ends (a write failed, the runtime stops)
    {ConnState::PeerGoingAway, ConnState::Ended},         // the same, after the peer's GoAway
    {ConnState::Open, ConnState::EndedClosing},           // the transport ended, an error, the host's close
    {ConnState::PeerGoingAway, ConnState::EndedClosing},  // the same, after the peer's GoAway
    {ConnState::HostLeaving, ConnState::EndedClosing},    // any end while leaving
    {ConnState::Ended, ConnState::EndedClosing},          // a close asked for after the end
};

constexpr bool conn_transition_allowed(ConnState from, ConnState to) {
  for (const auto& t : kConnTransitions)
    if (t.from == from && t.to == to) return true;
  return false;
}

// One per connection, written by the core and its streams, emptied by the
// driver; guarded by the connection's lock.
struct Outbox {
  std::vector<std::uint8_t> bytes;
  std::size_t control_frames = 0;  // in `bytes`, see kMaxQueuedControlFrames
  std::size_t ping_answers = 0;    // in `bytes`, see kMaxPendingPingAnswers
  std::vector<Event> events;
  ConnState state = ConnState::Open;
  bool ended() const { return state == ConnState::Ended || state == ConnState::EndedClosing; }

  bool full() const { return bytes.size() >= kOutHighWater; }
  void control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    append_header(bytes, type, flags, id, length);
    ++control_frames;
  }
  void emit(Event::Kind kind, Stream& s, OpResult r) { events.push_back(Event{kind, r, &s, nullptr}); }
  void emit(Event::Kind kind, OpResult r = {}, std::shared_ptr<Stream> accepted = nullptr) {
    events.push_back(Event{kind, r, nullptr, std::move(accepted)});
  }
};

}  // namespace tunnel::mux
