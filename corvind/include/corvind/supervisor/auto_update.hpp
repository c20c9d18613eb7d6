// The periodic auto-update task that `run` starts. It runs on a strand of the
// worker pool and shares nothing with the serving loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvind::supervisor {

// The periodic self-update task: checks one full period after it starts, then
// every period; ticks missed during a long check are delivered at once after it.
// It is stopped by cancellation at whatever it waits for; whoever cancels it also
// sets `cancel`, which makes a transfer in progress give up within about a
// second. A swap and its restart request never wait on the runtime, so a stop
// never falls between them.
boost::asio::awaitable<void> auto_update_task(std::string manifest_url, std::uint64_t period_secs,
                                              std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace corvind::supervisor
