#include "corvind/service/instance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include <mutex>
#include <sstream>

#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using corvind::DaemonError;
using corvind::commands::acquire_instance_lock;

using corvind_test::read_file;

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = root_ / "var" / "lib" / "daemon";
  }
  fs::path pid_file() const { return data_dir_ / "corvind.pid"; }

  // A child process that takes the lock, reports on a pipe, and holds the lock
  // until told to go (or killed). The parent gets the child's pid.
  pid_t start_holder(int& go_fd) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = acquire_instance_lock(data_dir_);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      if (lock) lock->release();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the holder could not take the lock";
    ::close(ready[0]);
    go_fd = go[1];
    return pid;
  }

  corvind_test::TempDir tmp_{"corvind-lock"};
  const fs::path root_ = tmp_.path();
  fs::path data_dir_;
};

TEST_F(InstanceLockTest, SecondProcessIsRefusedUntilTheFirstReleases) {
  int go_fd;
  pid_t holder = start_holder(go_fd);

  auto second = acquire_instance_lock(data_dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DaemonError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().message(), "another instance is already running");
  EXPECT_EQ(read_file(pid_file()), pid_line(holder));

  // The holder unlocks and exits; its pid stays in the file until we take over.
  ASSERT_EQ(::write(go_fd, "x", 1), 1);
  ::close(go_fd);
  int status;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(read_file(pid_file()), pid_line(holder));

  auto third = acquire_instance_lock(data_dir_);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(read_file(pid_file()), pid_line(::getpid()));
}

TEST_F(InstanceLockTest, KilledHolderDoesNotBlockTheNextStart) {
  int go_fd;
  pid_t holder = start_holder(go_fd);
  ::kill(holder, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(go_fd);

  auto lock = acquire_instance_lock(data_dir_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(read_file(pid_file()), pid_line(::getpid()));
}

TEST_F(InstanceLockTest, SameProcessCannotTakeItTwice) {
  auto first = acquire_instance_lock(data_dir_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = acquire_instance_lock(data_dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DaemonError::Kind::AlreadyRunning);

  // A different data directory is a different instance.
  auto other = acquire_instance_lock(root_ / "other");
  EXPECT_TRUE(other.has_value());

  first->release();
  EXPECT_EQ(read_file(pid_file()), pid_line(::getpid())) << "release keeps the file and its content";
  EXPECT_TRUE(acquire_instance_lock(data_dir_).has_value());
}

// Closing the file is what releases the lock, so a failing unlock before it is
// no reason to stop the process. Here the descriptor was closed behind the
// lock's back, which makes the unlock fail with EBADF.
TEST_F(InstanceLockTest, ReleaseSurvivesAFailingUnlock) {
  auto lock = acquire_instance_lock(data_dir_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_EQ(::close(lock->fd()), 0);
  lock->release();
  EXPECT_TRUE(acquire_instance_lock(data_dir_).has_value());
}

TEST_F(InstanceLockTest, CreatesDirectoriesAndReplacesALongerStalePid) {
  mode_t old_umask = ::umask(022);
  {
    auto lock = acquire_instance_lock(data_dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    struct stat st;
    ASSERT_EQ(::stat(pid_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "anyone who can open it can lock it";
    int flags = ::fcntl(lock->fd(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "a child process must not inherit the lock";
  }
  ::umask(old_umask);

  std::ofstream(pid_file(), std::ios::trunc) << "12345678901234567890\nleftover\n";
  auto lock = acquire_instance_lock(data_dir_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(read_file(pid_file()), pid_line(::getpid()));
}

TEST_F(InstanceLockTest, FileSystemFailuresAreIoErrors) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "";
  auto under_file = acquire_instance_lock(root_ / "file" / "data");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "io error: Not a directory (os error 20)");

  fs::create_directories(data_dir_ / "corvind.pid");
  auto pid_is_dir = acquire_instance_lock(data_dir_);
  ASSERT_FALSE(pid_is_dir.has_value());
  EXPECT_EQ(pid_is_dir.error().message(), "io error: Is a directory (os error 21)");
}

// Someone who can write the data directory plants a link (or a FIFO) where the
// pid file goes before the daemon starts: the lock refuses it and writes nothing
// through it.
TEST_F(InstanceLockTest, PlantedLinkOrSpecialFileIsRefusedAndLeftAlone) {
  fs::create_directories(data_dir_);
  ASSERT_EQ(::chmod(data_dir_.c_str(), 0777), 0);  // anyone may have made what is there
  const fs::path precious = root_ / "precious";
  corvind_test::write_file(precious, "root only\n");
  const fs::path absent = root_ / "absent";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string text;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(precious, pid_file()); }, "is a symbolic link (not followed)"},
      {"dangling link", [&] { fs::create_symlink(absent, pid_file()); }, "is a symbolic link (not followed)"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(pid_file().c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove(pid_file());
    c.plant();
    auto lock = acquire_instance_lock(data_dir_);
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_EQ(lock.error().kind(), DaemonError::Kind::Io) << c.name;
    EXPECT_EQ(lock.error().message(), "io error: " + pid_file().string() + ": " + c.text) << c.name;
    EXPECT_EQ(read_file(precious), "root only\n") << c.name;
    EXPECT_FALSE(fs::exists(absent)) << c.name;
  }
}

// Runs `attempt` in a child process as uid and gid 65534 and gives its exit
// status (or -1). Only async-signal-safe calls may happen in `attempt`.
int as_nobody(const std::function<int()>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(attempt());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another local user must never be able to take the lock: flock needs only a
// descriptor that reads, so the file is its owner's alone. One that an older
// version left readable gets a new inode once the lock is held, so that a
// descriptor opened on the old one (waiting in a blocking lock) holds nothing.
TEST_F(InstanceLockTest, AnotherUserCannotTakeTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = pid_file().string();
  const char* p = path.c_str();
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // others may reach the data directory
  {
    auto lock = acquire_instance_lock(data_dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
  }
  EXPECT_EQ(as_nobody([p] { return ::open(p, O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0)
      << "another user could open the pid file";

  // A file left mode 0644 by an older version, opened by another user first.
  ASSERT_EQ(::chmod(p, 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(p, &before), 0);
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    const int fd = ::open(p, O_RDONLY);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    // The service has stopped: take the lock and keep it.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    (void)!::write(ready[1], "l", 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    auto lock = acquire_instance_lock(data_dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    struct stat now {};
    ASSERT_EQ(::stat(p, &now), 0);
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    EXPECT_NE(now.st_ino, before.st_ino);
    EXPECT_EQ(read_file(pid_file()), pid_line(::getpid()));
  }
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'l');
  {
    auto lock = acquire_instance_lock(data_dir_);
    EXPECT_TRUE(lock.has_value()) << "the other user's lock held the start back: " << lock.error().message();
  }
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(go[0]);
  ::close(ready[1]);

  // A pid file another user made (in a data directory it can write) is not used.
  // The file readable again, as an older version left it, and its lock taken
  // before the start: by another user it does not hold the start back; by a
  // process of root (an instance of the older version) it does.
  for (uid_t holder_uid : {uid_t{65534}, uid_t{0}}) {
    ASSERT_EQ(::chmod(p, 0644), 0);
    struct stat old {};
    ASSERT_EQ(::stat(p, &old), 0);
    int locked[2], release[2];
    ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(locked[0]);
      ::close(release[1]);
      if (::setgid(holder_uid) != 0 || ::setuid(holder_uid) != 0) ::_exit(99);
      const int fd = ::open(p, O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      (void)!::write(locked[1], "l", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    char l = 0;
    EXPECT_EQ(::read(locked[0], &l, 1), 1);
    auto lock = acquire_instance_lock(data_dir_);
    struct stat now {};
    ASSERT_EQ(::stat(p, &now), 0);
    if (holder_uid != 0) {
      EXPECT_TRUE(lock.has_value()) << "another user's lock held the start back: " << lock.error().message();
      EXPECT_NE(now.st_ino, old.st_ino);
      EXPECT_EQ(now.st_mode & 0777, 0600u);
      EXPECT_EQ(read_file(pid_file()), pid_line(::getpid()));
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().kind(), DaemonError::Kind::AlreadyRunning);
      EXPECT_EQ(now.st_ino, old.st_ino) << "the instance's file keeps its name";
    }
    ::close(release[1]);
    ::close(locked[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }

  ASSERT_EQ(::chown(p, 65534, 65534), 0);
  auto foreign = acquire_instance_lock(data_dir_);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "io error: " + path + ": is owned by another user");
}

// Links and second names at the pid file: followed only where no one but us
// (or root) can write the directory, as for the audit log.
TEST_F(InstanceLockTest, LinksAreTheOperatorsOnlyInAPrivateDirectory) {
  fs::create_directories(data_dir_);
  const fs::path target = root_ / "elsewhere.pid";
  struct Case {
    const char* name;
    mode_t dir_mode;
    std::function<void()> make;
    std::string refusal;  // empty: locked, the pid written to `target`
  } cases[] = {
      {"operator's link", 0755, [&] { fs::create_symlink(target, pid_file()); }, ""},
      {"hard link in a private directory", 0700, [&] { fs::create_hard_link(target, pid_file()); }, ""},
      {"hard link in a shared directory", 0777, [&] { fs::create_hard_link(target, pid_file()); },
       "has more than one hard link (not written through)"},
      {"link in a shared directory", 0777, [&] { fs::create_symlink(target, pid_file()); },
       "is a symbolic link (not followed)"},
  };
  for (const auto& c : cases) {
    fs::remove(pid_file());
    corvind_test::write_file(target, "");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    c.make();
    ASSERT_EQ(::chmod(data_dir_.c_str(), c.dir_mode), 0);
    auto lock = acquire_instance_lock(data_dir_);
    if (c.refusal.empty()) {
      ASSERT_TRUE(lock.has_value()) << c.name << ": " << lock.error().message();
      EXPECT_EQ(read_file(target), pid_line(::getpid())) << c.name;
    } else {
      ASSERT_FALSE(lock.has_value()) << c.name;
      EXPECT_EQ(lock.error().message(), "io error: " + pid_file().string() + ": " + c.refusal) << c.name;
      EXPECT_EQ(read_file(target), "") << c.name;
    }
  }
}

TEST_F(InstanceLockTest, LogsThePidFileQuoted) {
  std::mutex mu;
  std::vector<std::string> lines;
  support::log::install(*support::log::Filter::parse("info"), false, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line.substr(28));
  });
  data_dir_ = root_ / "a \"b\"";
  auto lock = acquire_instance_lock(data_dir_);
  support::log::uninstall_for_tests();
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " INFO corvind::commands: single-instance lock acquired pidfile=\"" + root_.string() +
                          "/a \\\"b\\\"/corvind.pid\"\n");
}

}  // namespace
