#include "corvind/service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

DaemonError path_error(const fs::path& path, const std::error_code& ec) {
  if (ec.category() == support::file_category())
    return DaemonError::io_text(support::utf8_lossy(path.native()) + ": " + support::error_code_text(ec));
  return DaemonError::io(ec);
}

// Gives the locked pid file a new inode that only we can open, in place of one
// that an older version created readable by everyone: a descriptor another
// user opened on the old inode (to wait for the lock in a blocking flock) then
// locks nothing that a later start looks at.
std::expected<support::UniqueFd, std::error_code> replace_readable_pid_file(const fs::path& path) {
  auto dir = support::open_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!dir) return std::unexpected(dir.error());
  const std::string tmp = "." + path.filename().native() + ".new-" + std::to_string(::getpid());
  ::unlinkat(dir->get(), tmp.c_str(), 0);
  const int raw = support::retry_eintr([&] {
    return ::openat(dir->get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    kPidFileMode);
  });
  if (raw < 0) return std::unexpected(support::errno_code(errno));
  support::UniqueFd fd(raw);
  // Nobody else can have this file open yet; lock it before it takes the name.
  if (support::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 ||
      ::renameat(dir->get(), tmp.c_str(), dir->get(), path.filename().c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return std::unexpected(support::errno_code(err));
  }
  return fd;
}

}  // namespace

std::expected<InstanceLock, DaemonError> acquire_instance_lock(const fs::path& data_dir) {
  fs::path path = data_dir / kPidFileName;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DaemonError::io(ec));

  // A lock taken on a file that lost its name in the meantime (replaced by the
  // instance that held it) excludes nobody: take it again on the new one.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    // No O_TRUNC: a loser of the race must leave the holder's pid in place.
    // As root in a data directory that others may write, a link or second
    // hard link planted there would have the pid written over whatever file it
    // names (see open_regular_guarded). The file is ours alone: flock needs
    // only a read descriptor, so anyone who can open it can take the lock and
    // keep the service from starting.
    auto fd = support::open_regular_guarded(path, O_RDWR | O_CREAT, kPidFileMode);
    if (!fd) return std::unexpected(path_error(path, fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(DaemonError::io(errno));
    if (!support::trusted_owner(st.st_uid))
      return std::unexpected(path_error(path, support::make_error_code(support::FileErrc::foreign_owner)));

    if (support::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(DaemonError::already_running());
      return std::unexpected(DaemonError::io(errno));
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      if (attempt < kAttempts) continue;
      return std::unexpected(DaemonError::already_running());
    }

    struct stat entry {};
    if ((st.st_mode & 077) != 0) {
      if (::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
        auto fresh = replace_readable_pid_file(path);
        if (!fresh) return std::unexpected(DaemonError::io(fresh.error()));
        fd = std::move(fresh);
      } else if (::fchmod(fd->get(), st.st_mode & 0700) != 0) {
        // The operator's link leads to it: the name stays, the access goes.
        return std::unexpected(DaemonError::io(errno));
      }
    }

    // On failure, closing the descriptor drops the lock again.
    if (auto written = InstanceLock::write_pid(fd->get()); !written) return std::unexpected(written.error());

    support::log::info(kLogTarget, kLockAcquired, {support::log::Field("pidfile", support::quoted(path.native()))});
    return InstanceLock(std::move(path), std::move(*fd));
  }
}

}  // namespace corvind::commands
