// How a multiplexed connection ended, as a value its owner can act on
// (Mux::connection_end()): a kind, chosen where the end is seen, and the
// reason's text for the log. The owner decides by the kind, never by the
// text, so a reworded reason cannot turn an orderly end into an error.
// Plain values, shared by the public interface (mux.hpp) and the protocol core.
#pragma once

#include <cstdint>
#include <string>

namespace tunnel {

enum class MuxEndKind : std::uint8_t {
  // The transport's orderly end: the peer closed it (the end of the byte
  // stream; over a WebSocket, the peer's Close).
  PeerClosed,
  // The host's own close: Mux::close(), or the last handle and stream gone.
  HostClosed,
  // Anything else: a transport that failed, a peer that broke the protocol
  // or said GoAway with an error code, a write that failed, the runtime
  // going away.
  Failed,
};

struct MuxEnd {
  MuxEndKind kind = MuxEndKind::Failed;
  std::string reason;

  bool orderly() const { return kind != MuxEndKind::Failed; }
};

}  // namespace tunnel
