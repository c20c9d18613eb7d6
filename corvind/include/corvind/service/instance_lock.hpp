// The single-instance lock of `run`: the pid file "corvind.pid" in the data
// directory, held under an exclusive flock(2) and filled with our process id.
//
// The lock belongs to the open file description, so a second acquire refuses even
// within the same process, and the kernel drops it when the holder dies, so a
// crashed instance never blocks the next start. The file is close-on-exec: no
// child process can keep the lock alive. `run` owns the one `InstanceLock` and
// drops it at shutdown; the file stays behind with the last holder's pid.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "corvind/error.hpp"
#include "support/fd.hpp"

namespace corvind::commands {

inline constexpr std::string_view kPidFileName = "corvind.pid";
// Readable by its owner only: anyone who can open the file can lock it.
inline constexpr mode_t kPidFileMode = 0600;

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Unlocks and closes; the file is neither truncated nor removed.
  ~InstanceLock();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Replaces the content of the locked file `fd` with our pid and a line feed.
  static std::expected<void, DaemonError> write_pid(int fd);

  // Releases now rather than at destruction. Closing the file is what drops the
  // lock, so an unlock that fails first changes nothing.
  void release();

 private:
  friend std::expected<InstanceLock, DaemonError> acquire_instance_lock(const std::filesystem::path& data_dir);
  InstanceLock(std::filesystem::path path, support::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  support::UniqueFd fd_;
};

// Creates `data_dir` (with missing parents), opens and locks its pid file without
// blocking, and writes our pid. DaemonError::AlreadyRunning when another open file
// holds the lock (the file's content is left alone); DaemonError::Io otherwise,
// also for a pid file owned by another user. The file is created mode 0600; one
// left readable by others (by an older version) is replaced by a new one of
// mode 0600 once the lock is held, so that no one else can ever lock it.
std::expected<InstanceLock, DaemonError> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace corvind::commands
