#include "mux_waiters.hpp"

#include <boost/asio/error.hpp>
#include <algorithm>

namespace tunnel::mux {

bool Waiters::cancel_accept(std::uint64_t gen, std::vector<Ready>& ready) {
  auto it = std::find_if(accepts_.begin(), accepts_.end(), [gen](const auto& w) { return w.gen == gen; });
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

}  // namespace tunnel::mux
