/*
 * Ends the waits of one connection. A cancellation looks up the waiter of its generation in its
 * queue and moves the handler into `ready` with operation_aborted. The live-count settle moves out
 * every wait whose bound now holds. No handler runs here; each is only gathered into `ready` for
 * the caller.
 */
#include "mux_waiters.hpp"

#include <boost/asio/error.hpp>
#include <algorithm>

namespace tunnel::mux {

bool Waiters::cancel_accept(std::uint64_t gen, std::vector<Ready>& ready) {
  auto it = std::find_if(accepts_.begin(), accepts_.end(), [gen](const auto& w) { return w.gen == gen; });
  // False when no accept of that generation still waits, for instance because dispatch already
  // handed it a stream.
  if (it == accepts_.end()) return false;
  ready.push_back(Ready{.accept = std::move(it->h.h), .ec = asio::error::operation_aborted});
  accepts_.erase(it);
  return true;
}

void Waiters::cancel_go_away(std::uint64_t gen, std::vector<Ready>& ready) {
  auto it = std::find_if(go_aways_.begin(), go_aways_.end(), [gen](const auto& w) { return w.gen == gen; });
  if (it == go_aways_.end()) return;
  ready.push_back(Ready{.err = std::move(it->h.h), .ec = asio::error::operation_aborted});
  go_aways_.erase(it);
}

void Waiters::cancel_live(std::uint64_t gen, std::vector<Ready>& ready) {
  auto it = std::find_if(lives_.begin(), lives_.end(), [gen](const auto& w) { return w.gen == gen; });
  if (it == lives_.end()) return;
  ready.push_back(Ready{.err = std::move(it->h.h), .ec = asio::error::operation_aborted});
  lives_.erase(it);
}

void Waiters::settle_live_slow(std::size_t live, bool ended, std::vector<Ready>& ready) {
  for (auto it = lives_.begin(); it != lives_.end();) {
    // A wait with most = 3 ends once `live` is 3 or less; once the connection has ended, every
    // wait ends, with no error code set.
    if (ended || live <= it->most) {
      ready.push_back(Ready{.err = std::move(it->h.h)});
      it = lives_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tunnel::mux
