/*
 * Checks notify against real receivers: each NotifyState arrives as one datagram on the Unix
 * socket that NOTIFY_SOCKET names, whether a path or an "@" abstract name, and every failure is
 * logged while the call still returns a value. Because the tests set NOTIFY_SOCKET for the whole
 * process, the fixture saves it in SetUp and restores or unsets it in TearDown.
 */
#include "corvind/service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvind_test/files.hpp"
#include "captured_log.hpp"
#include "support/log.hpp"
#include "support/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using corvind::systemd::notify;
using corvind::systemd::NotifyState;

using corvind_test::CapturedLog;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable leaves saved_ empty, and TearDown then unsets it again.
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1); else ::unsetenv("NOTIFY_SOCKET");
  }

  // Each call must return a value, including those whose delivery fails in the failure test.
  void send_the_three_states() {
    EXPECT_TRUE(notify(NotifyState::ready()).has_value());
    EXPECT_TRUE(notify(NotifyState::status("serving")).has_value());
    EXPECT_TRUE(notify(NotifyState::stopping()).has_value());
  }

  corvind_test::TempDir tmp_{"corvind-notify"};
  const fs::path dir_ = tmp_.path();
  std::optional<std::string> saved_;
};

// The line captured for each call when NOTIFY_SOCKET names a socket path that does not exist.
const std::string kNotRunning = "DEBUG corvind::systemd: sd_notify: not running under systemd ($NOTIFY_SOCKET unset)\n";

TEST_F(NotifyTest, PythonReceiverGetsOneDatagramPerState) {
  const fs::path sock = dir_ / "notify.sock";
  const fs::path out = dir_ / "received";
  const fs::path bound = dir_ / "bound";
  // Writes each datagram's repr on its own line, so boundaries and bytes both show.
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "s.bind(sys.argv[1]); s.settimeout(10)\n"
      "open(sys.argv[3], 'w').close()\n"
      "with open(sys.argv[2], 'w') as f:\n"
      "    for _ in range(3): f.write(repr(s.recv(4096)) + '\\n')\n";
  // The script binds, then creates the bound file as a readiness mark, and waits up to 10 seconds
  // per datagram; without python3 the test is skipped.
  auto py = support::Child::spawn({{"/usr/bin/python3", "-c", script, sock.string(), out.string(), bound.string()},
                                   std::nullopt});
  if (!py) GTEST_SKIP() << "/usr/bin/python3 cannot be started: " << py.error().message();
  // Polls up to 500 times 10 ms, 5 seconds, for the mark, since a datagram sent before the bind
  // would fail.
  for (int i = 0; i < 500 && !fs::exists(bound); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(bound)) << "the receiver never bound its socket";

  CapturedLog log;
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  send_the_three_states();
  // A successful exit means all three datagrams arrived before the receiver's timeout.
  auto status = py->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->success()) << status->to_string();

  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "b'READY=1\\n'\nb'STATUS=serving\\n'\nb'STOPPING=1\\n'\n");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), sock.c_str()) << "the variable must stay for later notifications";
}

TEST_F(NotifyTest, AbstractSocketNameIsAccepted) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::string name = "corvind-notify-test-" + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays zero from the value-initialised address, which puts the name in the abstract
  // namespace; the length passed below counts that zero byte and the name, with no terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  send_the_three_states();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    char buf[256];
    // MSG_DONTWAIT: the datagrams must already be queued when notify returns, and a missing one
    // fails instead of hanging.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1\n", "STATUS=serving\n", "STOPPING=1\n"}));
}

TEST_F(NotifyTest, FailuresAreLoggedNeverReturned) {
  // A stale socket file: bound once, its owner gone.
  const fs::path stale = dir_ / "stale.sock";
  {
    // Binding creates the socket file; closing the only socket leaves the file with no receiver,
    // so sending to it is refused, as with a regular file.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.c_str(), stale.native().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::ofstream(dir_ / "regular-file") << "not a socket";

  const std::string refused = " WARN corvind::systemd: sd_notify failed; continuing error=\"Connection refused (os error 111)\"\n";
  // The last case, a 121-byte path, cannot fit the 108 bytes of sun_path and is reported as too
  // long.
  struct Case {
    std::optional<std::string> socket;
    std::string logged;  // for each call; empty: nothing
  } cases[] = {
      {std::nullopt, ""},
      {(dir_ / "missing.sock").string(), kNotRunning},
      {(dir_ / "regular-file").string(), refused},
      {stale.string(), refused},
      {"/" + std::string(120, 'x'), " WARN corvind::systemd: sd_notify failed; continuing error=\"socket path too long\"\n"},
  };
  for (const auto& c : cases) {
    if (c.socket) ::setenv("NOTIFY_SOCKET", c.socket->c_str(), 1); else ::unsetenv("NOTIFY_SOCKET");
    CapturedLog log;
    send_the_three_states();
    std::vector<std::string> expected;
    // One identical line per call, three in all; an empty entry means no line.
    if (!c.logged.empty()) expected.assign(3, c.logged);
    EXPECT_EQ(log.lines(), expected) << c.socket.value_or("(unset)");
  }
}

}  // namespace
