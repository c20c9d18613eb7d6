// One stream's flow control, whole: the window the peer may still fill, the
// bytes that have left the stream since the last grant (read by the user or
// discarded), and the window the peer has given us; the rule for granting
// window back, and the two checks a peer's frame must pass. Plain
// arithmetic: the stream that holds it says when bytes arrive, leave or are
// sent, and sends what it grants. Guarded like that stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tunnel/mux_settings.hpp"

namespace tunnel::mux {

// All a peer can make a connection hold is its streams' receive buffers, and
// none holds more than its window: with every place taken the connection's
// buffers stay within its receive window. (A lingering stream keeps granting
// window, but what it receives is discarded, never held.)
static_assert(kMaxStreams * kInitialStreamWindow <= kMaxConnectionReceiveWindow);

class FlowControl {
 public:
  // ---- receive side: what the peer may send ------------------------------------
  // A data frame's header, before any of its payload is taken: false when the
  // frame is larger than the window left (a protocol error).
  bool admit(std::uint32_t length) {
    if (length > recv_window_) return false;
    recv_window_ -= length;
    return true;
  }
  // Bytes that left the stream (to the user, or discarded): they go back to
  // the peer with a later grant.
  void consumed(std::size_t n) { credit_ += static_cast<std::uint32_t>(n); }
  // A window update is due once half the window has left the stream: the
  // peer then always has half a window to send while the update travels, and
  // updates stay few. `force` grants whatever has left (the stream is being
  // let go).
  bool grant_due(bool force) const { return credit_ != 0 && (force || credit_ >= kInitialStreamWindow / 2); }
  // The window update to send: what left the stream is the peer's again.
  std::uint32_t grant() {
    recv_window_ += credit_;
    return std::exchange(credit_, 0);
  }
  // The peer will send nothing more: nothing is granted back.
  void forgo() { credit_ = 0; }

  // ---- send side: what we may send ---------------------------------------------
  std::uint64_t send_window() const { return send_window_; }
  // The peer's window update: false when the window would pass the
  // protocol's 32 bits (a protocol error).
  bool widen(std::uint32_t n) {
    send_window_ += n;
    return send_window_ <= 0xFFFFFFFFu;
  }
  void sent(std::size_t n) { send_window_ -= n; }

 private:
  std::uint32_t recv_window_ = kInitialStreamWindow;
  std::uint32_t credit_ = 0;
  std::uint64_t send_window_ = kInitialStreamWindow;
};

}  // namespace tunnel::mux
