// Leave: the host's close of a connection, from the moment it is asked for
// (Mux::close(), the last handle and stream gone, or an end on an error) to
// the transport's close. What the host queued leaves first (the streams'
// data, their FINs and window updates, then a ping and the GoAway), and the
// transport closes once the peer has all of it: the socket holds nothing the
// peer has not acknowledged and the peer has answered the ping, which it
// reads behind the last bytes.
//
// One rule bounds the wait, wherever the bytes are (in the multiplexer, in a
// write under way, in the kernel): the close is cut only when the peer has
// acknowledged nothing for the stall bound, or at once when the peer's side
// has ended (its close, a reset, a failed read or write): then nothing more
// can reach it. A peer that reads slowly or pauses acknowledges in steps
// seconds apart, and a socket closed with bytes queued is reset by its next
// segment, which throws them away: the close never closes the socket while
// the peer still acknowledges.
//
// Progress is what the peer acknowledged, read afresh from the socket's send
// queue (Transport::delivery()); a carrier that cannot tell counts what it
// took, and one without a count at all counts the writes completed.
//
// Plain code: the time and what the connection sees come in (look()), what
// to do comes out. The transport side (mux_loops.cpp) owns it, on its strand,
// and feeds it whenever something may have moved and at next_look().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tunnel/transport.hpp"

namespace tunnel::mux {

using Clock = std::chrono::steady_clock;

class Leave {
 public:
  enum class Step : std::uint8_t {
    Wait,   // bytes or the ping's answer are still on their way
    Close,  // the peer has everything, or nothing more can reach it
    Cut,    // the peer acknowledged nothing for the stall bound
  };

  // What the connection shows at a look.
  struct Look {
    bool writing = false;  // output is still queued or being written
    std::optional<Transport::Delivery> delivery;  // the transport's count, read now
    std::uint64_t written = 0;                    // bytes of the writes completed
    bool probe_pending = false;  // the ping behind the last bytes is unanswered
    bool peer_ended = false;     // the transport ended or failed under a read or a write
  };

  Leave(Clock::duration stall, Clock::time_point now) : stall_(stall), moved_(now) {}

  Step look(const Look& seen, Clock::time_point now);
  // When to look again: soon (the send queue shows acknowledgements only when
  // read), backing off to kPollMax, and at the latest when the cut is due.
  Clock::time_point next_look(Clock::time_point now);
  // How long the peer has acknowledged nothing.
  Clock::duration since_progress(Clock::time_point now) const { return now - moved_; }
  Clock::duration stall() const { return stall_; }

  static constexpr Clock::duration kPollFirst = std::chrono::milliseconds(2);
  static constexpr Clock::duration kPollMax = std::chrono::milliseconds(64);

 private:
  const Clock::duration stall_;
  Clock::time_point moved_;  // when the count last moved
  std::optional<std::uint64_t> seen_;
  Clock::duration poll_ = kPollFirst;
};

}  // namespace tunnel::mux
