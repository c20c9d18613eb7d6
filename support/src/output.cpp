/*
 * Writes whole strings to standard output and standard error, each behind its own process-wide
 * mutex, so two calls to the same stream never mix their bytes.
 */
#include "support/output.hpp"

#include <unistd.h>

#include <cstdlib>

#include "support/fd.hpp"

namespace support {

bool plain_output_wanted() {
  // Any NO_COLOR, even an empty one, asks for plain output.
  if (std::getenv("NO_COLOR") != nullptr) return true;
  return isatty(1) == 0;
}

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

static std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

std::expected<void, std::error_code> write_stdout(std::string_view text) {
  std::lock_guard lock(stdout_lock());
  return write_all(1, text);
}

std::expected<void, std::error_code> write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  return write_all(2, text);
}

}  // namespace support
