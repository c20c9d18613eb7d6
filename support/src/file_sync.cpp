/*
 * Flushes a directory to disk, retrying calls interrupted by a signal, and returns 0 on success or
 * the errno of the failing call.
 */
#include "support/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace support {

int sync_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // An fsync refused with EINVAL counts as success, and the descriptor is closed either way.
  const int err = rc != 0 && errno != EINVAL ? errno : 0;
  ::close(fd);
  return err;
}

}  // namespace support
