#include "mux_leave.hpp"

#include <algorithm>

namespace tunnel::mux {

Leave::Step Leave::look(const Look& seen, Clock::time_point now) {
  if (seen.peer_ended) return Step::Close;
  const auto& d = seen.delivery;
  // A local copy is no progress where the peer's acknowledgements can be read.
  const std::uint64_t progress = d && d->acknowledged ? d->delivered : seen.written + (d ? d->delivered : 0);
  if (seen_ != progress) {
    if (seen_) moved_ = now;
    seen_ = progress;
    poll_ = kPollFirst;
  }
  // The ping's answer is awaited only where acknowledgements are seen: a
  // carrier that cannot tell has its bytes delivered once it took them.
  const bool held = d && d->held > 0;
  const bool answer_awaited = seen.probe_pending && d && d->acknowledged;
  if (!seen.writing && !held && !answer_awaited) return Step::Close;
  if (now - moved_ >= stall_) return Step::Cut;
  return Step::Wait;
}

Clock::time_point Leave::next_look(Clock::time_point now) {
  const Clock::time_point at = std::min(now + poll_, moved_ + stall_);
  poll_ = std::min(poll_ * 2, kPollMax);
  return at;
}

}  // namespace tunnel::mux
