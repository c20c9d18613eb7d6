// The periodic self-update task that `run` starts (outside the in-process relay)
// and cancels at shutdown. The self-update module replaces this body with the
// real check, download and swap loop; until then the task ends at once.
#include "corvind/supervisor.hpp"

namespace corvind::supervisor {

boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t interval_secs) {
  (void)manifest_url;
  (void)interval_secs;
  co_return;
}

}  // namespace corvind::supervisor
