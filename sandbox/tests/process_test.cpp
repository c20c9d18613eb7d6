#include "sandbox/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <thread>

#include "corvind_test/files.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace daemon_sandbox;
using corvind_test::TempDir;
using std::chrono::steady_clock;

// Runs one backend operation to completion on a private io_context.
template <class Op>
auto run(Op op) {
  asio::io_context io;
  std::optional<decltype(std::declval<Op&>()().await_resume())> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await op()); }, asio::detached);
  io.run();
  return std::move(*out);
}


class ProcessBackendTest : public testing::Test {
 protected:
  // The daemon ignores SIGPIPE; an exec whose command closes its input early
  // must see EPIPE, not end the test program.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  WorkspaceSpec spec(std::vector<std::string> entrypoint, EnvMap env = {}) {
    WorkspaceSpec s;
    s.id = wsproto::Uuid::random_v4();
    s.entrypoint = std::move(entrypoint);
    s.work_dir = dir_ / "workspaces" / s.id.to_string();
    s.env = std::move(env);
    return s;
  }
  SandboxHandle create(const WorkspaceSpec& s) {
    auto h = run([&] { return backend_.create(s); });
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  SandboxResult<void> start(const SandboxHandle& h) { return run([&] { return backend_.start(h); }); }
  SandboxResult<void> stop(const SandboxHandle& h) { return run([&] { return backend_.stop(h); }); }
  SandboxResult<void> destroy(const SandboxHandle& h) { return run([&] { return backend_.destroy(h); }); }
  SandboxResult<void> pause(const SandboxHandle& h) { return run([&] { return backend_.pause(h); }); }
  SandboxResult<SandboxStatus> status(const SandboxHandle& h) { return run([&] { return backend_.status(h); }); }
  SandboxResult<ExecResult> exec(const SandboxHandle& h, const ExecRequest& r) {
    return run([&] { return backend_.exec(h, r); });
  }
  // A running sandbox whose workload sleeps.
  SandboxHandle running() {
    auto h = create(spec({"/bin/sh", "-c", "exec sleep 30"}));
    EXPECT_TRUE(start(h).has_value());
    return h;
  }
  // Waits up to ten seconds for `pred` (a loaded machine under the sanitizers
  // may take seconds to reap and record a child).
  template <class P>
  bool eventually(P pred) {
    for (auto end = steady_clock::now() + std::chrono::seconds(10); steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  TempDir dir_{"corvind-proc"};
  ProcessBackend backend_;
};

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One HTTP GET of "/" on 127.0.0.1:port; empty when nothing answers.
std::string http_get(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return reply;
}

bool process_gone(std::uint32_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

const std::vector<std::string> kDefaultEntrypoint = {
    "/bin/sh", "-c",
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400"};

TEST_F(ProcessBackendTest, DefaultWorkloadServesThroughItsLifecycle) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  std::uint16_t port = free_port();
  auto s = spec(kDefaultEntrypoint, {{"PORT", std::to_string(port)}});
  auto h = create(s);
  EXPECT_EQ(h, (SandboxHandle{"proc-1", s.id, SandboxKind::Process}));
  EXPECT_EQ(create(spec({"/bin/true"})).id, "proc-2");
  EXPECT_EQ(status(h)->state, SandboxState::Created);

  ASSERT_TRUE(start(h).has_value());
  auto first = status(h);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, SandboxState::Running);
  ASSERT_TRUE(first->pid.has_value());
  EXPECT_TRUE(fs::is_directory(s.work_dir));
  std::string reply;
  EXPECT_TRUE(eventually([&] { return !(reply = http_get(port)).empty(); }));
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200")) << reply;

  // A second start spawns nothing.
  ASSERT_TRUE(start(h).has_value());
  EXPECT_EQ(status(h)->pid, first->pid);

  ASSERT_TRUE(stop(h).has_value());
  EXPECT_EQ(*status(h), (SandboxStatus{h, std::nullopt, SandboxState::Stopped}));
  EXPECT_TRUE(process_gone(*first->pid));

  // Start after stop runs the entrypoint again in a new process.
  ASSERT_TRUE(start(h).has_value());
  auto again = status(h);
  EXPECT_EQ(again->state, SandboxState::Running);
  ASSERT_TRUE(again->pid.has_value());
  EXPECT_NE(again->pid, first->pid);

  ASSERT_TRUE(destroy(h).has_value());
  EXPECT_TRUE(process_gone(*again->pid));
  EXPECT_TRUE(fs::is_directory(s.work_dir));  // destroy removes no file
  EXPECT_EQ(status(h).error().message(), "sandbox not found: proc-1");
  EXPECT_EQ(destroy(h).error(), SandboxError::not_found("proc-1"));
}

TEST_F(ProcessBackendTest, WorkloadThatEndsIsSeenStoppedAndSawOnlyItsEnvironment) {
  // Crashes after recording its environment (the block given at exec) and directory.
  auto s = spec({"/bin/sh", "-c", "cat /proc/$$/environ > env.bin; pwd > pwd.txt; kill -SEGV $$"},
                {{"PORT", "4321"}});
  auto h = create(s);
  ASSERT_TRUE(start(h).has_value());
  EXPECT_TRUE(eventually([&] { return status(h)->state == SandboxState::Stopped; }));
  EXPECT_EQ(status(h)->pid, std::nullopt);
  EXPECT_EQ(corvind_test::read_file(s.work_dir / "env.bin"), std::string("PORT=4321\0", 10));
  EXPECT_EQ(corvind_test::read_file(s.work_dir / "pwd.txt"), s.work_dir.string() + "\n");
}

TEST_F(ProcessBackendTest, StartFailuresLeaveTheRecordAsItWas) {
  auto missing = create(spec({"/corvind/no-such-program"}));
  EXPECT_EQ(start(missing).error().message(),
            "spawn/exec failed: spawn entrypoint: No such file or directory (os error 2)");
  EXPECT_EQ(status(missing)->state, SandboxState::Created);

  auto empty = create(spec({}));
  EXPECT_EQ(start(empty).error(), SandboxError::spawn("empty command"));

  // The work directory's parent is a file.
  auto blocked = spec({"/bin/true"});
  corvind_test::write_file(dir_ / "file", "x");
  blocked.work_dir = dir_ / "file" / "ws";
  auto h = create(blocked);
  EXPECT_EQ(start(h).error(), SandboxError::spawn("create work_dir " + blocked.work_dir.string() +
                                                  ": Not a directory (os error 20)"));
  EXPECT_EQ(status(h)->state, SandboxState::Created);
}

// Someone who can write the data directory plants a link as the "workspaces"
// directory or as a workspace's own: the workload never starts there, and
// nothing is created where the link points.
TEST_F(ProcessBackendTest, PlantedWorkspaceLinksAreRefused) {
  const fs::path outside = dir_ / "outside";
  for (int level : {0, 1}) {
    fs::remove_all(dir_ / "workspaces");
    fs::remove_all(outside);
    fs::create_directories(outside);
    auto s = spec({"/bin/sh", "-c", "echo hi > planted.txt"});
    if (level == 0) {
      fs::create_directory_symlink(outside, dir_ / "workspaces");
    } else {
      fs::create_directories(dir_ / "workspaces");
      fs::create_directory_symlink(outside, s.work_dir);
    }
    auto h = create(s);
    EXPECT_EQ(start(h).error(), SandboxError::spawn("create work_dir " + s.work_dir.string() +
                                                    ": is a symbolic link (not followed)"))
        << "level " << level;
    EXPECT_EQ(status(h)->state, SandboxState::Created);
    EXPECT_TRUE(fs::is_empty(outside)) << "level " << level;
    ASSERT_TRUE(destroy(h).has_value());
  }
}

// A directory that someone else owns or can write, from "/" down to the
// workload's own (one above the data directory, the data directory,
// "workspaces", the workspace's): whoever controls it could swap in code (a
// Python package the entrypoint imports from its directory) that would run as
// this user. The start fails naming the directory, its owner or mode and what
// to change, and nothing runs. Directories the backend makes itself are never
// group- or world-writable, whatever the umask.
TEST_F(ProcessBackendTest, WorkspaceDirectoriesOthersControlAreRefused) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  const std::string chown_hint = "; refused: chown it to root, or set data_dir where root owns every directory";
  struct Case {
    const char* name;
    int level;  // -1: above the data directory, 0: the data directory, 1: "workspaces", 2: the workspace's own
    uid_t owner;
    mode_t mode;
    std::string why;  // empty: the workload runs
  };
  const Case cases[] = {
      {"workspaces of another user", 1, kOther, 0755, "owned by uid 65534, not by root" + chown_hint},
      {"workspace of another user", 2, kOther, 0700, "owned by uid 65534, not by root" + chown_hint},
      {"data directory of another user", 0, kOther, 0755, "owned by uid 65534, not by root" + chown_hint},
      {"parent of another user", -1, kOther, 0755, "owned by uid 65534, not by root" + chown_hint},
      {"world-writable workspaces", 1, 0, 0777, "writable by group or others (mode 0777); refused: chmod go-w it"},
      {"group-writable workspace", 2, 0, 0770, "writable by group or others (mode 0770); refused: chmod go-w it"},
      {"sticky shared data directory", 0, 0, 01777,
       "writable by group or others (mode 1777); refused: chmod go-w it"},
      {"world-writable parent", -1, 0, 0777,
       "writable by group or others and not sticky (mode 0777); refused: chmod go-w it, or set data_dir elsewhere"},
      {"group-writable parent", -1, 0, 0775,
       "writable by group or others and not sticky (mode 0775); refused: chmod go-w it, or set data_dir elsewhere"},
      {"sticky shared parent, as /tmp", -1, 0, 01777, ""},
      {"parent private to its owner", -1, 0, 0700, ""},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && !root) {
      std::cout << "skipped \"" << c.name << "\": needs root to give a directory to another user\n";
      continue;
    }
    TempDir temp("corvind-proc");
    const fs::path data = temp.path() / "above" / "data";
    auto s = spec({"/bin/sh", "-c", "echo ran > ran.txt"});
    s.work_dir = data / "workspaces" / s.id.to_string();
    fs::create_directories(s.work_dir);
    const fs::path levels[] = {temp.path() / "above", data, data / "workspaces", s.work_dir};
    const fs::path& target = levels[c.level + 1];
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), c.owner, 0), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    auto h = create(s);
    auto started = start(h);
    if (c.why.empty()) {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().message();
      EXPECT_TRUE(eventually([&] { return fs::exists(s.work_dir / "ran.txt"); })) << c.name;
    } else {
      EXPECT_EQ(started.error(), SandboxError::spawn("create work_dir " + s.work_dir.string() + ": " +
                                                      target.string() + ": " + c.why))
          << c.name;
      EXPECT_EQ(status(h)->state, SandboxState::Created) << c.name;
      EXPECT_FALSE(fs::exists(s.work_dir / "ran.txt")) << c.name;
    }
    ASSERT_TRUE(destroy(h).has_value());
  }
}

// Links on the way to the data directory are the operator's when root (or
// this user) owns them, and followed; one that another user owns, in a
// directory where anyone may add entries, is not.
TEST_F(ProcessBackendTest, LinksAboveTheDataDirectoryAreFollowedOnlyWhenTrusted) {
  const fs::path real = dir_ / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_ / "link");
  auto s = spec({"/bin/sh", "-c", "echo ran > ran.txt"});
  s.work_dir = dir_ / "link" / "data" / "workspaces" / s.id.to_string();
  auto h = create(s);
  auto started = start(h);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(eventually([&] { return fs::exists(real / "data" / "workspaces" / h.workspace.to_string() / "ran.txt"); }));

  if (::geteuid() != 0) {
    std::cout << "skipped the link of another user: needs root\n";
    return;
  }
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(real, shared / "theirs");
  ASSERT_EQ(::lchown((shared / "theirs").c_str(), 65534, 65534), 0);
  auto t = spec({"/bin/sh", "-c", "echo ran > ran.txt"});
  t.work_dir = shared / "theirs" / "data" / "workspaces" / t.id.to_string();
  auto other = create(t);
  EXPECT_EQ(start(other).error(),
            SandboxError::spawn("create work_dir " + t.work_dir.string() + ": " + (shared / "theirs").string() +
                                ": a symbolic link owned by uid 65534, not by root; refused: set data_dir to a "
                                "path without it"));
}

// Under a umask that leaves group write (002), the data directory and
// everything the backend makes on the way to a workspace is still its own
// to use.
TEST_F(ProcessBackendTest, DirectoriesMadeUnderAPermissiveUmaskAreUsed) {
  for (mode_t mask : {mode_t{0}, mode_t{002}}) {
    const fs::path data = dir_ / ("new-" + std::to_string(mask)) / "data";
    auto s = spec({"/bin/sh", "-c", "echo ran > ran.txt"});
    s.work_dir = data / "workspaces" / s.id.to_string();
    auto h = create(s);
    const mode_t old_mask = ::umask(mask);
    auto started = start(h);
    ::umask(old_mask);
    ASSERT_TRUE(started.has_value()) << "umask " << mask << ": " << started.error().message();
    for (const auto& d : {data.parent_path(), data, data / "workspaces", s.work_dir})
      EXPECT_EQ(corvind_test::file_mode(d), 0755) << d;
    EXPECT_TRUE(eventually([&] { return fs::exists(s.work_dir / "ran.txt"); }));
  }
}

TEST_F(ProcessBackendTest, StopKillsAWorkloadThatIgnoresSigterm) {
  auto h = create(spec({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}));
  ASSERT_TRUE(start(h).has_value());
  auto pid = status(h)->pid;
  ASSERT_TRUE(pid.has_value());
  auto begin = steady_clock::now();
  ASSERT_TRUE(stop(h).has_value());
  // One SIGKILL, no grace period: far less than the workload's 30 s sleep, with
  // room for a loaded machine.
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_EQ(status(h)->state, SandboxState::Stopped);
  // Stopping again, or a sandbox never started, just records Stopped.
  EXPECT_TRUE(stop(h).has_value());
  auto fresh = create(spec({"/bin/true"}));
  EXPECT_TRUE(stop(fresh).has_value());
  EXPECT_EQ(status(fresh)->state, SandboxState::Stopped);
}

// Whether `pid` runs (a zombie has ended; only its status waits to be collected).
bool process_running(std::uint32_t pid) {
  std::string stat = corvind_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// A workload's own children (a shell's background job, a server's workers)
// end with it when its workspace is closed, whichever way it is closed.
TEST_F(ProcessBackendTest, ClosingEndsTheWorkloadsChildrenToo) {
  for (const char* how : {"stop", "destroy", "exited, then stop"}) {
    const std::string mode = how;
    auto s = spec({"/bin/sh", "-c",
                   mode == "exited, then stop" ? "sleep 300 & echo $! > child.pid"
                                                : "sleep 300 & echo $! > child.pid; wait"});
    auto h = create(s);
    ASSERT_TRUE(start(h).has_value()) << how;
    std::string text;
    ASSERT_TRUE(eventually([&] {
      text = corvind_test::read_file(s.work_dir / "child.pid");
      return text.ends_with("\n");
    })) << how;
    const auto child = static_cast<std::uint32_t>(std::stoul(text));
    ASSERT_TRUE(process_running(child)) << how;
    if (mode == "destroy") {
      ASSERT_TRUE(destroy(h).has_value());
    } else {
      if (mode == "exited, then stop") {
        EXPECT_TRUE(eventually([&] { return status(h)->state == SandboxState::Stopped; }));
      }
      ASSERT_TRUE(stop(h).has_value());
    }
    EXPECT_TRUE(eventually([&] { return !process_running(child); })) << how;
    if (process_running(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
  }
}

TEST_F(ProcessBackendTest, UnreadWorkloadOutputDoesNotStallIt) {
  // Far more than a pipe holds, on both streams.
  auto s = spec({"/bin/sh", "-c", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; : > done"});
  auto h = create(s);
  ASSERT_TRUE(start(h).has_value());
  EXPECT_TRUE(eventually([&] { return fs::exists(s.work_dir / "done"); }));
}

TEST_F(ProcessBackendTest, DroppingTheBackendKillsItsWorkloads) {
  std::optional<std::uint32_t> pid;
  {
    ProcessBackend local;
    auto s = spec({"/bin/sh", "-c", "exec sleep 30"});
    auto h = run([&] { return local.create(s); });
    ASSERT_TRUE(run([&] { return local.start(*h); }).has_value());
    pid = run([&] { return local.status(*h); })->pid;
  }
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(ProcessBackendTest, PauseIsRefused) {
  auto h = running();
  EXPECT_EQ(pause(h).error().message(),
            "operation not supported on this platform/backend: freeze: process backend has no cgroup "
            "freezer (dev backend, PLAN \u00a78.1)");
  EXPECT_EQ(status(h)->state, SandboxState::Running);
  SandboxHandle unknown{"proc-99", h.workspace, SandboxKind::Process};
  EXPECT_EQ(pause(unknown).error(), SandboxError::not_found("proc-99"));
}

TEST_F(ProcessBackendTest, ExecReportsExitCodesOutputsAndTimeOuts) {
  auto h = running();
  struct Case {
    std::string name;
    ExecRequest request;
    ExecResult expected;
  } cases[] = {
      {"exit 0 with both outputs",
       {{"/bin/sh", "-c", "printf out; printf err >&2"}, {}, std::nullopt, std::nullopt},
       {"out", "err", 0, false}},
      {"exit 3", {{"/bin/sh", "-c", "exit 3"}, {}, std::nullopt, std::nullopt}, {"", "", 3, false}},
      {"SIGTERM is 137, not 143",
       {{"/bin/sh", "-c", "kill -TERM $$"}, {}, std::nullopt, std::nullopt},
       {"", "", 137, false}},
      {"only the request's environment",
       {{"/usr/bin/env"}, {{"A", "1"}, {"B", "two words"}}, std::nullopt, std::nullopt},
       {"A=1\nB=two words\n", "", 0, false}},
      {"stdin written then closed",
       {{"/bin/cat"}, {}, std::string("hello\0world", 11), std::nullopt},
       {std::string("hello\0world", 11), "", 0, false}},
      {"empty stdin is a closed pipe",
       {{"/bin/sh", "-c", "cat; echo done"}, {}, std::string(), std::nullopt},
       {"done\n", "", 0, false}},
      {"no stdin is the null device",
       {{"/bin/sh", "-c", "cat; echo done"}, {}, std::nullopt, std::nullopt},
       {"done\n", "", 0, false}},
      {"time-out kills and empties the outputs",
       {{"/bin/sh", "-c", "echo early; exec sleep 30"}, {}, std::nullopt, 1},
       {"", "", 137, true}},
      {"huge time-out is clamped, not overflowed",
       {{"/bin/sh", "-c", "echo ok"}, {}, std::nullopt, std::numeric_limits<std::uint64_t>::max()},
       {"ok\n", "", 0, false}},
      {"time-out also covers input the command never reads",
       {{"/bin/sh", "-c", "exec sleep 30"}, {}, std::string(4 << 20, 'x'), 1},
       {"", "", 137, true}},
  };
  for (const auto& c : cases) {
    auto begin = steady_clock::now();
    auto r = exec(h, c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5)) << c.name;
  }
  // Exec changes nothing about the sandbox.
  EXPECT_EQ(status(h)->state, SandboxState::Running);
}

TEST_F(ProcessBackendTest, ExecWithLargeInputAndOutputDoesNotDeadlock) {
  auto h = running();
  std::string input;
  for (int i = 0; input.size() < (8u << 20); ++i) input += std::to_string(i) + '\n';
  // cat fills its output pipe long before it has read all of its input.
  ExecRequest req{{"/bin/sh", "-c", "cat; cat /proc/self/status >&2 >/dev/null; head -c 3000000 /dev/zero >&2"},
                  {},
                  input,
                  30};
  auto r = exec(h, req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->stdout == input);
  EXPECT_EQ(r->stderr.size(), 3000000u);
}

TEST_F(ProcessBackendTest, ExecRunsInTheWorkspaceDirectory) {
  auto s = spec({"/bin/sh", "-c", "exec sleep 30"});
  auto h = create(s);
  ASSERT_TRUE(start(h).has_value());
  auto r = exec(h, ExecRequest{{"/bin/pwd"}, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout, s.work_dir.string() + "\n");
}

TEST_F(ProcessBackendTest, ExecFailures) {
  auto created = create(spec({"/bin/true"}));
  EXPECT_EQ(exec(created, ExecRequest{{"/bin/true"}, {}, std::nullopt, std::nullopt}).error().message(),
            "spawn/exec failed: exec on non-running sandbox (state Created)");
  auto stopped = running();
  ASSERT_TRUE(stop(stopped).has_value());
  EXPECT_EQ(exec(stopped, ExecRequest{{"/bin/true"}, {}, std::nullopt, std::nullopt}).error(),
            SandboxError::spawn("exec on non-running sandbox (state Stopped)"));

  auto h = running();
  EXPECT_EQ(exec(h, ExecRequest{}).error(), SandboxError::spawn("empty command"));
  EXPECT_EQ(exec(h, ExecRequest{{"/corvind/no-such-program"}, {}, std::nullopt, std::nullopt}).error(),
            SandboxError::spawn("spawn exec: No such file or directory (os error 2)"));
  EXPECT_EQ(exec(h, ExecRequest{{"/bin/echo", std::string("a\0b", 3)}, {}, std::nullopt, std::nullopt}).error(),
            SandboxError::spawn("spawn exec: Invalid argument (os error 22)"));
  // A command that exits without reading a large input: the write fails.
  auto r = exec(h, ExecRequest{{"/bin/true"}, {}, std::string(4 << 20, 'x'), 10});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SandboxError::spawn("write exec stdin: Broken pipe (os error 32)"));
  SandboxHandle unknown{"proc-7", h.workspace, SandboxKind::Process};
  EXPECT_EQ(exec(unknown, ExecRequest{{"/bin/true"}, {}, std::nullopt, std::nullopt}).error().message(),
            "sandbox not found: proc-7");
}

TEST(ProcessCommandTest, EmptyCommandCreatesNoDirectory) {
  TempDir dir("corvind-cmd");
  auto cmd = ProcessBackend::build_command({}, {}, dir / "ws", true);
  EXPECT_EQ(cmd.error(), SandboxError::spawn("empty command"));
  EXPECT_FALSE(fs::exists(dir / "ws"));
  auto ok = ProcessBackend::build_command({"/bin/true", "x"}, {{"B", "2"}, {"A", "1"}}, dir / "a" / "b", false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_EQ(ok->options.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(ok->options.argv, (std::vector<std::string>{"/bin/true", "x"}));
  EXPECT_FALSE(ok->pipe_stdin);
}

// The command holds its directory open and the child enters that directory, so
// a link swapped in after the check still cannot move the child elsewhere.
TEST(ProcessCommandTest, ChildStartsInTheCheckedDirectoryEvenAfterASwap) {
  TempDir dir("corvind-cmd");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  auto cmd = ProcessBackend::build_command({"/bin/sh", "-c", "echo here > here.txt"}, {},
                                           dir / "workspaces" / "w", false);
  ASSERT_TRUE(cmd.has_value());
  fs::rename(dir / "workspaces", dir / "moved");
  fs::create_directory_symlink(outside, dir / "workspaces");
  fs::create_directories(outside / "w");
  auto child = support::Child::spawn(cmd->options);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(corvind_test::read_file(dir / "moved" / "w" / "here.txt"), "here\n");
  EXPECT_TRUE(fs::is_empty(outside / "w"));
}

// A workload or exec must never inherit a descriptor of the daemon (an inherited
// pid-file lock outlives the daemon), nor its ignored or blocked signals.
TEST_F(ProcessBackendTest, ChildrenGetOnlyStandardDescriptorsAndDefaultSignals) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  struct sigaction ign{}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // Shell built-ins only: a forked helper would see the shell's own transient
  // state, and a directory listing its own descriptor.
  const std::string probe =
      "read -r x; i=3; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && echo \"fd $i\"; i=$((i+1)); done; "
      "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status";
  const std::string expected = "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n";
  auto s = spec({"/bin/sh", "-c", "exec > probe.txt; " + probe + "; exec sleep 30"});
  auto h = create(s);
  ASSERT_TRUE(start(h).has_value());
  auto r = exec(h, ExecRequest{{"/bin/sh", "-c", probe}, {}, std::string("in"), 10});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout, expected);
  EXPECT_TRUE(eventually([&] { return corvind_test::read_file(s.work_dir / "probe.txt") == expected; }))
      << corvind_test::read_file(s.work_dir / "probe.txt");
}

}  // namespace
