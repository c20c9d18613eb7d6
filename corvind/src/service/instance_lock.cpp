#include "corvind/service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "support/log.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvind::commands";
constexpr std::string_view kLockAcquired = "single-instance lock acquired";

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (!fd_.valid()) return;
  // Only a copy of the descriptor made behind our back could keep the lock past
  // the close; the unlock covers that case, and its failure is of no consequence.
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<void, DaemonError> InstanceLock::write_pid(int fd) {
  if (support::retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0)
    return std::unexpected(DaemonError::io(errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(DaemonError::io(errno));
  if (auto r = support::write_all(fd, std::to_string(::getpid()) + "\n"); !r)
    return std::unexpected(DaemonError::io(r.error()));
  return {};
}

std::expected<InstanceLock, DaemonError> acquire_instance_lock(const fs::path& data_dir) {
  fs::path path = data_dir / kPidFileName;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DaemonError::io(ec));

  // No O_TRUNC: a loser of the race must leave the holder's pid in place. No
  // link is followed and only a regular file is kept: as root, a link planted in
  // a data directory that others can write would have the pid written over
  // whatever file it names.
  auto fd = support::open_regular_nofollow(path, O_RDWR | O_CREAT, 0666);
  if (!fd) {
    if (fd.error().category() == support::file_category())
      return std::unexpected(
          DaemonError::io_text(support::utf8_lossy(path.native()) + ": " + support::error_code_text(fd.error())));
    return std::unexpected(DaemonError::io(fd.error()));
  }

  if (support::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DaemonError::already_running());
    return std::unexpected(DaemonError::io(errno));
  }

  // On failure, closing the descriptor drops the lock again.
  if (auto written = InstanceLock::write_pid(fd->get()); !written) return std::unexpected(written.error());

  support::log::info(kLogTarget, kLockAcquired, {support::log::Field("pidfile", support::quoted(path.native()))});
  return InstanceLock(std::move(path), std::move(*fd));
}

}  // namespace corvind::commands
