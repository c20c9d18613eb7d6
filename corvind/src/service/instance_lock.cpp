#include "corvind/service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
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

constexpr std::string_view kLockLogTarget = "corvind::commands";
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

// The result of putting a new pid file in place of an old one.
enum class Replaced { Yes, Lost };

// Gives the pid file a new inode that only we can open and that we hold
// locked, in place of `old`, one an older version created readable by
// everyone: a descriptor another user opened on the old inode (to wait for the
// lock in a blocking flock) then locks nothing that a later start looks at.
// The swap is an exchange of names, kept only when what it took away is `old`
// itself: when another instance replaced it first (it holds the file now at the
// name), the swap is undone and the result is Lost. A file system that cannot
// exchange names (EINVAL) gets a plain rename, but only from the holder of the
// old file's lock (`holding_old`): nobody else can be replacing it then.
std::expected<std::pair<Replaced, support::UniqueFd>, std::error_code> replace_pid_file(const fs::path& path,
                                                                                       const struct stat& old,
                                                                                       bool holding_old) {
  auto dir = support::open_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!dir) return std::unexpected(dir.error());
  const std::string name = path.filename().native();
  const std::string tmp = "." + name + ".new-" + std::to_string(::getpid());
  ::unlinkat(dir->get(), tmp.c_str(), 0);
  const int raw = support::retry_eintr([&] {
    return ::openat(dir->get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    kPidFileMode);
  });
  if (raw < 0) return std::unexpected(support::errno_code(errno));
  support::UniqueFd fd(raw);
  auto fail = [&](int err) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return std::unexpected(support::errno_code(err));
  };
  // Nobody else can have this file open yet; lock it before it takes the name.
  if (support::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return fail(errno);
  if (::renameat2(dir->get(), tmp.c_str(), dir->get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL || !holding_old) return fail(errno);
    if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
    return std::pair{Replaced::Yes, std::move(fd)};
  }
  struct stat away {};
  if (::fstatat(dir->get(), tmp.c_str(), &away, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (away.st_dev != old.st_dev || away.st_ino != old.st_ino) {
    if (::renameat2(dir->get(), tmp.c_str(), dir->get(), name.c_str(), RENAME_EXCHANGE) != 0) return fail(errno);
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return std::pair{Replaced::Lost, support::UniqueFd()};
  }
  ::unlinkat(dir->get(), tmp.c_str(), 0);
  return std::pair{Replaced::Yes, std::move(fd)};
}

// The effective uid of process `pid`, from its status (readable whatever the
// process did to its own dumpable flag).
std::optional<uid_t> process_euid(const std::string& pid) {
  auto status = support::read_file("/proc/" + pid + "/status", 1 << 16);
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(status->substr(at + 5, 64));
  unsigned long real = 0, effective = 0;
  if (!(fields >> real >> effective)) return std::nullopt;
  return static_cast<uid_t>(effective);
}

// Whether the flock on the file `st` describes is held by a process of another
// user (not ours, not root), as /proc/locks shows its holders. Any doubt (a
// holder we cannot see, a process gone meanwhile) answers false: the lock is
// then taken as another instance's.
bool lock_held_by_another_user(const struct stat& st) {
  auto locks = support::read_file("/proc/locks", 1 << 24);
  if (!locks) return false;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  bool found = false;
  std::istringstream lines(*locks);
  for (std::string line; std::getline(lines, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    std::istringstream words(line);
    std::string number, type, mode, access, pid, file;
    if (!(words >> number >> type >> mode >> access >> pid >> file) || type != "FLOCK" || file != want) continue;
    const auto euid = process_euid(pid);
    if (!euid || support::trusted_owner(*euid)) return false;
    found = true;
  }
  return found;
}

}  // namespace

std::expected<InstanceLock, DaemonError> acquire_instance_lock(const fs::path& data_dir) {
  fs::path path = data_dir / kPidFileName;
  // Made without group or other write whatever the umask: the workspaces the
  // process backend opens below it must pass the checks it makes on it.
  if (auto made = support::create_private_directories(data_dir); !made)
    return std::unexpected(DaemonError::io(made.error()));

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
    // A file others can read may have been opened by anyone, and its lock
    // taken by a user who is no instance at all; as for a file we hold, its
    // name then goes to a new file of ours (only a plain file at the name: an
    // operator's link keeps its target, whose access is narrowed instead).
    const bool readable_by_others = (st.st_mode & 077) != 0;
    struct stat entry {};
    const bool replaceable = readable_by_others && ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
                             entry.st_dev == st.st_dev && entry.st_ino == st.st_ino;

    const bool holding = support::retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0;
    if (!holding) {
      if (errno != EWOULDBLOCK) return std::unexpected(DaemonError::io(errno));
      if (!replaceable || !lock_held_by_another_user(st)) return std::unexpected(DaemonError::already_running());
    } else {
      struct stat now {};
      if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        if (attempt < kAttempts) continue;
        return std::unexpected(DaemonError::already_running());
      }
      if (readable_by_others && !replaceable && ::fchmod(fd->get(), st.st_mode & 0700) != 0)
        return std::unexpected(DaemonError::io(errno));
    }
    if (replaceable) {
      auto fresh = replace_pid_file(path, st, holding);
      if (!fresh) return std::unexpected(DaemonError::io(fresh.error()));
      if (fresh->first == Replaced::Lost) return std::unexpected(DaemonError::already_running());
      fd = std::move(fresh->second);
    }

    // On failure, closing the descriptor drops the lock again.
    if (auto written = InstanceLock::write_pid(fd->get()); !written) return std::unexpected(written.error());

    support::log::info(kLockLogTarget, kLockAcquired, {support::log::Field("pidfile", support::quoted(path.native()))});
    return InstanceLock(std::move(path), std::move(*fd));
  }
}

}  // namespace corvind::commands
