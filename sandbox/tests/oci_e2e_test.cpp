// The OCI backend with the real crun and nft, as root, inside private mount and
// network namespaces: each test re-executes this binary under
// `unshare -m -n --propagation private`, where it mounts cgroup2 on
// /sys/fs/cgroup and a tmpfs on /run/crun, brings lo up and uses a cgroup parent
// of its own. Nothing here touches the host's network namespace or nftables.
// The container's root file system is Debian's static busybox, put in place by
// the test through the backend's rootfs seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "corvind_test/files.hpp"
#include "oci_test_util.hpp"
#include "sandbox/oci/backend.hpp"
#include "support/child_io.hpp"
#include "support/spawn.hpp"

// The whole environment is copied from here into the re-executed child.
extern char** environ;

namespace {

using daemon_sandbox::ExecRequest;
using daemon_sandbox::OciBackend;
using daemon_sandbox::SandboxError;
using daemon_sandbox::SandboxState;
using oci_test::run;
namespace fs = std::filesystem;
namespace oci = daemon_sandbox::oci;

// Set only in the child started under unshare; its presence marks the inner run.
constexpr const char* kInnerVar = "CORVIND_OCI_E2E_INNER";
// A host file copied into each container's rootfs as /bin/sh.
constexpr const char* kBusybox = "/bin/busybox";

// Searches PATH for an executable, falling back to a fixed list when PATH is unset. The loop runs
// while pos <= size, so the last entry is checked too, even when it is empty.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (std::size_t pos = 0; pos <= dirs.size();) {
    auto end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    if (::access((fs::path(dirs.substr(pos, end - pos)) / name).c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Why the privileged tests cannot run here, or empty.
std::string missing_facility() {
  // Only the outer run checks these; the inner run is already root inside its namespaces.
  if (::geteuid() != 0) return "needs root";
  for (const char* tool : {"unshare", "crun", "nft", "nsenter", "ip"}) {
    if (!on_path(tool)) return std::string(tool) + " is not installed";
  }
  if (::access(kBusybox, X_OK) != 0) return "busybox-static is not installed";
  return {};
}

class OciE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The outer run only checks its tools and returns, leaving the body to call inner(). The inner
    // run alone sets up mounts and lo.
    inner_ = std::getenv(kInnerVar) != nullptr;
    if (!inner_) {
      if (auto why = missing_facility(); !why.empty()) GTEST_SKIP() << why;
      return;
    }
    // cgroup2 is mounted over /sys/fs/cgroup only inside the private mount namespace. Propagation
    // is private, so the host's view is untouched.
    if (::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0)
      GTEST_SKIP() << "cannot mount cgroup2 in a private mount namespace: " << std::strerror(errno);
    fs::create_directories("/run/crun");
    // The tmpfs on /run/crun keeps crun's state for these containers inside this mount namespace.
    if (::mount("tmpfs", "/run/crun", "tmpfs", 0, "mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs on /run/crun: " << std::strerror(errno);
    ASSERT_TRUE(bring_up_lo());
    controllers_ = corvind_test::read_file("/sys/fs/cgroup/cgroup.controllers");
    // The pid in the name gives every inner run a cgroup parent of its own.
    cgroup_parent_ = "/sys/fs/cgroup/corvind-test-" + std::to_string(::getpid()) + ".slice";
  }

  void TearDown() override {
    // Leaf cgroup directories are removed before their parent, because rmdir on a cgroup directory
    // only succeeds once it has no children. Errors are ignored.
    if (!inner_ || cgroup_parent_.empty()) return;
    std::error_code ec;
    if (fs::exists(cgroup_parent_, ec)) {
      for (const auto& leaf : fs::directory_iterator(cgroup_parent_, ec)) {
        if (leaf.is_directory()) ::rmdir(leaf.path().c_str());
      }
      ::rmdir(cgroup_parent_.c_str());
    }
  }

  // Re-executes the current test in the namespaces; true when this is the inner
  // run (the caller goes on with the body).
  bool inner() {
    if (inner_) return true;
    run_inside();
    return false;
  }

  void run_inside() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The gtest filter names only the current test, so the child runs this one test and nothing
    // else.
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kInnerVar) + "=1");
    support::SpawnOptions opts{{"unshare", "-m", "-n", "--propagation", "private",
                                fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                               env};
    // The outer result reports a spawn error; an empty inner value is reported as a time-out.
    auto ran = support::run_child_io_blocking({opts, support::ChildStdin::Pipe, "", std::nullopt});
    if (!ran || !*ran) {
      ADD_FAILURE() << "cannot run unshare: " << (ran ? std::string("timed out") : ran.error().text());
      return;
    }
    auto& result = *ran;
    std::cout << result->out << result->err;
    // A successful inner run that printed SKIPPED (missing cgroup2 or tmpfs) marks the outer test
    // skipped too, rather than passed.
    if (auto at = result->out.find("[  SKIPPED ]"); at != std::string::npos && result->status.success()) {
      GTEST_SKIP() << "the inner run skipped (see its output above)";
    }
    EXPECT_TRUE(result->status.success()) << "inner run: " << result->status.to_string();
  }

  // Reads lo's flags, adds IFF_UP and writes them back through ioctls on a datagram socket. Both
  // ioctls must succeed.
  static bool bring_up_lo() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    // ifr is zero-initialized and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
  }

  // Settings for a backend whose containers get busybox as their /bin/sh. Where
  // cgroup v2 lacks a controller the limit is left out of config.json (and not
  // asserted), with the reason printed.
  oci::OciSettings settings(const daemon_sandbox::WorkspaceSpec& spec) {
    oci::OciSettings s;
    s.bundles_dir = tmp_ / "bundles";
    s.cgroup_parent = cgroup_parent_;
    const bool all_limits = this->all_limits();
    if (!all_limits) {
      std::cout << "note: cgroup v2 here lacks the pids, memory or cpu controller (controllers: \""
                << controllers_.substr(0, controllers_.find('\n'))
                << "\"); the container runs without those limits and they are not asserted\n";
    }
    // The hook captures copies of spec and of settings taken before prepare_rootfs is assigned, so
    // the inner copy has no hook. It puts busybox at bin/sh. When a controller is missing, it
    // overwrites config.json with the same document minus its resources.
    s.prepare_rootfs = [spec, s, all_limits](const oci::BundlePaths& paths) {
      fs::create_directories(paths.rootfs / "bin");
      fs::copy_file(kBusybox, paths.rootfs / "bin" / "sh");
      if (all_limits) return;
      auto doc = oci::build_oci_spec(spec, s);
      doc.linux_section.resources = {};
      corvind_test::write_file(paths.config, *oci::serialize_oci_spec(doc));
    };
    return s;
  }

  bool all_limits() const { return has_controller("pids") && has_controller("memory") && has_controller("cpu"); }

  bool has_controller(const std::string& name) const {
    // Newlines become spaces and the list is padded at both ends, so a whole-word search for " cpu
    // " does not match "cpuset".
    std::string list = " " + controllers_;
    for (char& c : list) {
      if (c == '\n') c = ' ';
    }
    return (list + " ").find(" " + name + " ") != std::string::npos;
  }

  SandboxState state_of(OciBackend& b, const daemon_sandbox::SandboxHandle& h) {
    // A failed status query is recorded as a test failure and read as Gone.
    auto s = run(b.status(h));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? s->state : SandboxState::Gone;
  }

  bool inner_ = false;
  std::string controllers_;
  std::string cgroup_parent_;
  corvind_test::TempDir tmp_{"corvind-oci-e2e"};
};

TEST_F(OciE2E, ContainerLifecycle) {
  if (!inner()) return;
  auto spec = oci_test::spec_for("3d5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  // 256 MiB, which memory.max later reports in bytes.
  spec.memory_bytes = 256ull << 20;
  spec.cpus = 1;
  auto s = settings(spec);
  OciBackend b(s);
  const auto bundle = oci::bundle_paths(s.bundles_dir, spec.id).dir;

  auto h = run(b.create(spec));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  auto st = run(b.status(*h));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, SandboxState::Created);
  // A created container already has an init process, so a pid is expected.
  EXPECT_TRUE(st->pid.has_value());

  ASSERT_TRUE(run(b.start(*h)).has_value());
  EXPECT_EQ(state_of(b, *h), SandboxState::Running);
  const auto cgroup = fs::path(cgroup_parent_) / ("ws-" + spec.id.to_string());
  if (all_limits()) {
    // pids.max is the fixed 512. cpu.max "100000 100000" is a quota of one cpu times the 100000
    // period.
    EXPECT_EQ(corvind_test::read_file(cgroup / "pids.max"), "512\n");
    EXPECT_EQ(corvind_test::read_file(cgroup / "memory.max"), std::to_string(256ull << 20) + "\n");
    EXPECT_EQ(corvind_test::read_file(cgroup / "cpu.max"), "100000 100000\n");
  }

  ASSERT_TRUE(run(b.pause(*h)).has_value());
  EXPECT_EQ(state_of(b, *h), SandboxState::Frozen);
  // No resume operation exists: thaw through the cgroup directly.
  corvind_test::write_file(cgroup / "cgroup.freeze", "0");
  EXPECT_EQ(state_of(b, *h), SandboxState::Running);

  ExecRequest req;
  // The container's hostname is ws-<id>. The stdin line is echoed to standard error and the exit
  // status is 3.
  req.cmd = {"/bin/sh", "-c", "cat /proc/sys/kernel/hostname; read line; echo \"$line\" >&2; exit 3"};
  req.stdin = "from stdin\n";
  auto ex = run(b.exec(*h, req));
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(*ex, (daemon_sandbox::ExecResult{"ws-" + spec.id.to_string() + "\n", "from stdin\n", 3, false}));

  req = {};
  req.cmd = {"/bin/sh", "-c", "sleep 5"};
  // A 1 s limit on a 5 s sleep: output is empty, the status is 137 and the run is marked timed
  // out.
  req.timeout_secs = 1;
  ex = run(b.exec(*h, req));
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(*ex, (daemon_sandbox::ExecResult{"", "", 137, true}));

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(b.stop(*h)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
  st = run(b.status(*h));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, SandboxState::Stopped);
  // Once stopped, there is no pid.
  EXPECT_FALSE(st->pid.has_value());

  ASSERT_TRUE(run(b.destroy(*h)).has_value());
  EXPECT_FALSE(fs::exists(bundle));
  // After destroy, the runtime no longer knows the container, so status reads Gone.
  EXPECT_EQ(state_of(b, *h), SandboxState::Gone);
  EXPECT_FALSE(b.has_container(h->id));
}

TEST_F(OciE2E, SharedNetworkNamespaceIsNeverFiltered) {
  if (!inner()) return;
  auto spec = oci_test::spec_for("4e6f8a01-2b3c-4d5e-9f60-718293a4b5c6");
  spec.policy.emplace();
  spec.policy->default_action = daemon_sandbox::SeccompAction::Allow;
  // An allowlist policy: one whose egress ruleset would have to be loaded, if the container had a
  // namespace of its own.
  spec.policy->net = wsproto::NetPolicy::allowlist({"198.51.100.1:443"});
  OciBackend b(settings(spec));

  auto h = run(b.create(spec));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  auto r = run(b.start(*h));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SandboxError::Kind::Spawn);
  EXPECT_NE(r.error().text().find("shares the daemon's network namespace"), std::string::npos) << r.error().text();
  // The failed start leaves the container created.
  EXPECT_EQ(state_of(b, *h), SandboxState::Created);
  // Nothing was loaded into this (the daemon's) namespace.
  auto ran = support::run_child_io_blocking(
      {support::SpawnOptions{{"nft", "list", "tables"}, std::nullopt}, support::ChildStdin::Pipe, "", std::nullopt});
  ASSERT_TRUE(ran.has_value() && ran->has_value());
  auto& listed = *ran;
  // nft lists this (the daemon's) namespace, and no table named with daemon_egress must appear
  // there.
  EXPECT_EQ(listed->out.find("daemon_egress"), std::string::npos) << listed->out;
  ASSERT_TRUE(run(b.destroy(*h)).has_value());
}

// A listening socket bound to `addr` port 0; returns its port.
int listen_on(const char* addr, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Whether a TCP connection to addr:port completes within 300 ms.
bool connects(const char* addr, int port) {
  // A non-blocking connect: an immediate success counts, and EINPROGRESS waits up to 300 ms for
  // writability. SO_ERROR must then be 0, so dropped packets that never complete read as false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, 300) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(OciE2E, RulesetInAFreshNamespaceDropsAllButTheAllowedDestination) {
  if (!inner()) return;
  // A process in a network namespace of its own stands in for the container.
  auto holder = support::Child::spawn(support::SpawnOptions{{"unshare", "-n", "sleep", "30"}, std::nullopt});
  ASSERT_TRUE(holder.has_value());
  const auto ns = "/proc/" + std::to_string(holder->pid()) + "/ns/net";
  struct stat mine {}, theirs {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &mine), 0);
  // Waits up to 200 × 5 ms = 1 s until the holder's ns/net link shows a different inode from ours,
  // i.e. unshare has switched namespaces.
  for (int i = 0; i < 200; ++i) {
    if (::stat(ns.c_str(), &theirs) == 0 && theirs.st_ino != mine.st_ino) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(theirs.st_ino, mine.st_ino);
  const std::string pid = std::to_string(holder->pid());
  // Run inside the holder's namespace through nsenter: bring lo up and give it the two test
  // addresses.
  for (const char* script : {"ip link set lo up", "ip addr add 198.51.100.1/32 dev lo",
                             "ip addr add 10.9.9.9/32 dev lo"}) {
    auto st = support::run_and_wait(
        support::SpawnOptions{{"nsenter", "-t", pid, "-n", "--", "/bin/sh", "-c", script}, std::nullopt});
    ASSERT_TRUE(st && st->success()) << script;
  }

  // Descriptors for both namespaces let this thread switch with setns and return.
  const int own_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int their_ns = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own_ns, 0);
  ASSERT_GE(their_ns, 0);
  int fds[4];
  ASSERT_EQ(::setns(their_ns, CLONE_NEWNET), 0);
  // Sockets created while this thread is in the holder's namespace belong to that namespace.
  const int allowed = listen_on("198.51.100.1", fds[0]);
  const int unlisted = listen_on("198.51.100.1", fds[1]);
  const int private_range = listen_on("10.9.9.9", fds[2]);
  const int loopback = listen_on("127.0.0.1", fds[3]);
  // Before the ruleset every listener answers.
  const bool all_before = connects("198.51.100.1", unlisted) && connects("10.9.9.9", private_range) &&
                          connects("127.0.0.1", loopback);
  // Switching back before any ASSERT means a failing assertion cannot leave the test in the
  // holder's namespace.
  ASSERT_EQ(::setns(own_ns, CLONE_NEWNET), 0);
  ASSERT_TRUE(allowed > 0 && unlisted > 0 && private_range > 0 && loopback > 0);
  EXPECT_TRUE(all_before);

  std::vector<std::string> entries = {"198.51.100.1:" + std::to_string(allowed),
                                      "10.9.9.9:" + std::to_string(private_range),
                                      "127.0.0.1:" + std::to_string(loopback)};
  auto egress = oci::parse_egress_list(entries);
  ASSERT_TRUE(egress.has_value());
  const std::string cgroup = "ws-e2e";
  // The rendered ruleset is loaded into the network namespace of the holder's pid.
  auto loaded = oci::load_egress_ruleset(cgroup, holder->pid(),
                                         oci::render_egress_ruleset(oci::egress_table_name(cgroup), *egress));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();

  // The connections are tried from inside the holder's namespace. Results are asserted only after
  // switching back.
  ASSERT_EQ(::setns(their_ns, CLONE_NEWNET), 0);
  const bool allowed_ok = connects("198.51.100.1", allowed);
  const bool unlisted_ok = connects("198.51.100.1", unlisted);
  const bool private_ok = connects("10.9.9.9", private_range);
  const bool loopback_ok = connects("127.0.0.1", loopback);
  ASSERT_EQ(::setns(own_ns, CLONE_NEWNET), 0);
  EXPECT_TRUE(allowed_ok);
  EXPECT_FALSE(unlisted_ok);
  EXPECT_FALSE(private_ok);   // listed, but inside a dropped range
  EXPECT_FALSE(loopback_ok);  // likewise

  // A ruleset nft refuses comes back with nft's own words.
  auto bad = oci::load_egress_ruleset(cgroup, holder->pid(), "table inet x { chain y { nonsense; } }\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("`nft -f -` rejected the egress ruleset for ws-e2e (exit Some(1)): "))
      << bad.error();

  // Listeners and namespace descriptors are closed, and the holder is killed and reaped.
  for (int fd : fds) ::close(fd);
  ::close(own_ns);
  ::close(their_ns);
  ::kill(holder->pid(), SIGKILL);
  (void)holder->wait();
}

}  // namespace
