#include "corvind/service/instance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    EXPECT_EQ(st.st_mode & 0777, 0644u);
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
