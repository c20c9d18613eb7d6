// Unix time in whole seconds as the wire and the audit log carry it.
#pragma once

#include <cstdint>

namespace corvind::supervisor {

// Seconds since 1970 from the system clock: 0 when the clock reads before 1970,
// at most the largest signed 64-bit value. Any thread.
std::int64_t unix_now_secs();

}  // namespace corvind::supervisor
