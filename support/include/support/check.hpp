// Always-on invariant check. A broken invariant is a bug: print where and why,
// then abort. Never used for input from outside the process.
#pragma once

namespace support::detail {
[[noreturn]] void check_failed(const char* expr, const char* msg, const char* file, int line);
}

#define CORVIND_CHECK(cond, msg)                                                   \
  do {                                                                             \
    if (!(cond)) [[unlikely]]                                                      \
      ::support::detail::check_failed(#cond, (msg), __FILE__, __LINE__);           \
  } while (0)
