#include "support/output.hpp"

#include <cerrno>
#include <unistd.h>

namespace support {

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

static std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_stdout(std::string_view text) {
  std::lock_guard lock(stdout_lock());
  return write_all(1, text);
}

bool write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  return write_all(2, text);
}

}  // namespace support
