/*
 * Prints a failed internal check's message, expression and source location to stderr, then aborts
 * the process.
 */
#include "support/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace support::detail {
[[noreturn]] void check_failed(const char* expr, const char* msg, const char* file, int line) {
  std::fprintf(stderr, "corvind: internal error: %s (%s) at %s:%d\n", msg, expr, file, line);
  // abort() need not flush stdio buffers, so the message is flushed first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace support::detail
