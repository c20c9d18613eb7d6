/*
 * Keeps one daemon per data directory by holding an exclusive, non-blocking flock on a pid file
 * inside it, and writes the holder's pid into that file. acquire_instance_lock creates the
 * directory, opens the file, locks it and writes the pid. The InstanceLock it returns owns the
 * descriptor. release, run from the destructor and from move-assignment, unlocks and closes it.
 * Moves hand the descriptor over and leave -1 behind, so only one object ever releases it.
 */
#include "corvind/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "support/check.hpp"
#include "support/log.hpp"
#include "support/output.hpp"
#include "support/quote.hpp"

namespace corvind::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvind::commands";
constexpr std::string_view kLockAcquired = "single-instance lock acquired";

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ < 0) return;
  int rc = ::flock(fd_, LOCK_UN);
  CORVIND_CHECK(rc == 0, "unlocking the held pid file failed");
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, DaemonError> InstanceLock::write_pid(int fd) {
  int rc;
  do {
    // Truncating first keeps no tail of an older pid: "99\n" written over "12345\n" would
    // otherwise leave "99\n45\n".
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(DaemonError::io(errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(DaemonError::io(errno));

  if (!support::write_all(fd, std::to_string(::getpid()) + "\n")) return std::unexpected(DaemonError::io(errno));
  return {};
}

std::expected<InstanceLock, DaemonError> acquire_instance_lock(const fs::path& data_dir) {
  fs::path path = data_dir / kPidFileName;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DaemonError::io(ec));

  // No O_TRUNC: a loser of the race must leave the holder's pid in place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(DaemonError::io(errno));

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another descriptor holds the lock, so it is reported as a running
    // instance; any other errno is an I/O error.
    if (err == EWOULDBLOCK) return std::unexpected(DaemonError::already_running());
    return std::unexpected(DaemonError::io(err));
  }

  // A failed write unlocks and closes the file, so no half-written pid file stays locked.
  if (auto written = InstanceLock::write_pid(fd); !written) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return std::unexpected(written.error());
  }

  support::log::info(kLogTarget, kLockAcquired, {support::log::Field("pidfile", support::quoted(path.native()))});
  return InstanceLock(std::move(path), fd);
}

}  // namespace corvind::commands
