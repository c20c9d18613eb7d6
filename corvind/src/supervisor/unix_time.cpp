/*
 * Gives the current wall-clock time in whole Unix seconds, clamped to zero for clocks before the
 * epoch.
 */
#include "corvind/supervisor/unix_time.hpp"

#include <chrono>
#include <limits>

namespace corvind::supervisor {

std::int64_t unix_now_secs() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0 rather than a negative time.
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since).count();
  if (secs > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(secs);
}

}  // namespace corvind::supervisor
