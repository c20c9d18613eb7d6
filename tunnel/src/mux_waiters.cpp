#include "mux_waiters.hpp"

#include <boost/asio/error.hpp>
#include <algorithm>

namespace tunnel::mux {

boost::system::error_code to_error(Status st) {
  namespace error = asio::error;
  switch (st) {
    case Status::Ok:
    case Status::Pending: return {};
    case Status::InProgress: return error::in_progress;
    case Status::Eof: return error::eof;
    case Status::Reset: return error::connection_reset;
    case Status::Aborted: return error::operation_aborted;
    case Status::BrokenPipe: return error::broken_pipe;
    case Status::ShutDown: return error::shut_down;
    case Status::NotConnected: return error::not_connected;
  }
  return {};
}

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
