#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_rig.hpp"
#include "supervisor/listener_check.hpp"
#include "supervisor/workload_connect.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;
using corvind::supervisor::ListenerLook;
using corvind::supervisor::WorkloadStart;

// The listeners that can take the port, before the connect and after the
// server's end was looked up, decide; the end's own uid counts only once it
// has a file (accepted) and is the workload's. Rows as kernels give them: a
// connection still queued shows the listener's uid on recent kernels and 0 on
// 6.1 and 6.12; a listener always has its creator's uid and an inode; an
// accepted end has the uid of whoever called accept().
TEST(ListenerCheck, TheListenerThatHoldsTheConnectionDecides) {
  using support::sock_diag::Connection;
  using support::sock_diag::Listener;
  using corvind::supervisor::Judgement;
  using corvind::supervisor::Verdict;
  constexpr std::uint32_t kRoot = 0, kNobody = 65534, kUser = 1000;
  const Listener root{.uid = kRoot, .inode = 100}, root_next{.uid = kRoot, .inode = 101},
      user{.uid = kUser, .inode = 200}, nobody{.uid = kNobody, .inode = 300};
  const Connection queued_old{.uid = 0, .inode = 0, .state = TCP_ESTABLISHED};  // 6.1, 6.12: anyone's queue
  const Connection queued_nobody{.uid = kNobody, .inode = 0, .state = TCP_ESTABLISHED};  // recent kernels
  const Connection half_open{.uid = 0, .inode = 0, .state = TCP_SYN_RECV};  // also a deferred accept's
  const Connection by_worker{.uid = kNobody, .inode = 4711, .state = TCP_ESTABLISHED};
  const Connection by_root{.uid = kRoot, .inode = 4711, .state = TCP_ESTABLISHED};
  const Connection by_user{.uid = kUser, .inode = 4711, .state = TCP_ESTABLISHED};
  const Connection closed_unaccepted{.uid = 0, .inode = 0, .state = TCP_CLOSE_WAIT};
  const Judgement workspace{.verdict = Verdict::Workspace}, no_end{.verdict = Verdict::NoServerEnd},
      not_proven{.verdict = Verdict::NotProven}, foreign{.verdict = Verdict::Foreign, .uid = kNobody, .inode = 300},
      prove_holder{.verdict = Verdict::ProveHolder, .uid = kNobody, .inode = 4711};
  const std::vector<Listener> none;
  const struct {
    const char* name;
    std::vector<Listener> before, after;
    std::optional<Connection> end;
    std::uint32_t expected;
    Judgement want;
  } cases[] = {
      {"queued in the workload's listener, older kernel", {root}, {root}, queued_old, kRoot, workspace},
      {"queued in a user workload's listener, older kernel", {user}, {user}, queued_old, kUser, workspace},
      {"half-open or deferred", {root}, {root}, half_open, kRoot, workspace},
      // A worker's accept and a simultaneous open by a socket bound before the
      // listener look alike here; who holds the end tells them apart.
      {"accepted under another uid", {root}, {root}, by_worker, kRoot, prove_holder},
      {"accepted by the workload's user", {root}, {root}, by_root, kRoot, workspace},
      {"closed before anyone accepted it", {root}, {root}, closed_unaccepted, kRoot, workspace},
      {"one of a reuse-port group stayed", {root, root_next}, {root_next}, queued_old, kRoot, workspace},
      {"a squatter's queue, recent kernel", {nobody}, {nobody}, queued_nobody, kRoot, foreign},
      {"a squatter's queue, older kernel (root's uid)", {nobody}, {nobody}, queued_old, kRoot, foreign},
      {"a squatter came after the connect", {root}, {root, nobody}, queued_old, kRoot, foreign},
      {"a squatter accepted, then the workload listened", {nobody}, {root}, by_worker, kRoot, foreign},
      {"a squatter's port, accepted by a third user", {nobody}, {nobody}, by_user, kRoot, foreign},
      {"SYN cookie, the end not there yet", {root}, {root}, std::nullopt, kRoot, no_end},
      {"SYN cookie on a squatter's port", {root}, {nobody}, std::nullopt, kRoot, foreign},
      {"accepted by the workload, then a squatter listened", {root}, {nobody}, by_root, kRoot, workspace},
      {"accepted by the user's workload that closed its listener", {user}, none, by_user, kUser, workspace},
      {"no listener before the connect", none, {root}, queued_old, kRoot, not_proven},
      {"the listener went", {root}, none, queued_old, kRoot, not_proven},
      {"the listener was replaced", {root}, {root_next}, queued_old, kRoot, not_proven},
      {"accepted by another user, no listener left", {root}, none, by_worker, kRoot, not_proven},
  };
  for (const auto& c : cases) {
    ListenerLook before(c.expected);
    for (const auto& l : c.before) before.add(l);
    before.done();
    ListenerLook after(c.expected, &before);
    for (const auto& l : c.after) after.add(l);
    after.done();
    EXPECT_EQ(corvind::supervisor::judge_connection(before, after, c.end, c.expected), c.want) << c.name;
  }
}

// A look keeps a bounded number of the workload's listeners, however many the
// port has, and the look after keeps only those of the look before: one
// listener kept in both still proves a queued connection.
TEST(ListenerCheck, ALookKeepsBoundedListenersThatStayed) {
  using support::sock_diag::Listener;
  constexpr std::uint32_t kOwner = 1000;
  constexpr std::uint64_t kMany = 100'000;
  ListenerLook before(kOwner);
  for (std::uint64_t i = 0; i < kMany; ++i) before.add(Listener{.uid = kOwner, .inode = kMany - i});
  before.done();
  EXPECT_EQ(before.kept().size(), ListenerLook::kKeptListeners);
  EXPECT_FALSE(before.foreign());
  // The group turned over except for one listener the look before kept.
  ListenerLook after(kOwner, &before);
  for (std::uint64_t i = 0; i < kMany; ++i) after.add(Listener{.uid = kOwner, .inode = kMany + 1 + i});
  after.add(Listener{.uid = kOwner, .inode = kMany - 7});
  after.add(Listener{.uid = 65534, .inode = 1});
  after.done();
  EXPECT_EQ(std::vector(after.kept().begin(), after.kept().end()), std::vector<std::uint64_t>{kMany - 7});
  ASSERT_TRUE(after.foreign());
  EXPECT_EQ(after.foreign()->uid, 65534u);
}

// A /proc as far as finding a socket's holder reads it: per process, a status
// file with its uids and the descriptor links.
struct FakeProc {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("proc-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  FakeProc() { std::filesystem::create_directories(root); }
  ~FakeProc() { std::filesystem::remove_all(root); }
  void process(int pid, const std::string& uids, const std::vector<std::string>& links) {
    const auto dir = root / std::to_string(pid);
    std::filesystem::create_directories(dir / "fd");
    std::ofstream(dir / "status") << "Name:\tserver\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << pid
                                  << "\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\n";
    int fd = 0;
    for (const auto& l : links) std::filesystem::create_symlink(l, dir / "fd" / std::to_string(fd++));
  }
  static inline int made = 0;
};

// The end accepted under another uid is the workspace's when a process holds
// it and a listener kept in both looks; a socket of the same user that holds
// no such listener (the simultaneous open's) is not.
TEST(ListenerCheck, TheHolderOfAnAcceptedEndMustHoldTheListener) {
  FakeProc proc;
  proc.process(100, "0\t0\t0\t0", {"/dev/null", "socket:[10]"});                          // root master
  proc.process(101, "65534\t65534\t65534\t65534", {"socket:[10]", "pipe:[3]", "socket:[4711]"});  // worker
  proc.process(102, "65534\t65534\t65534\t65534", {"socket:[10]", "socket:[4712]x", "socket:[]"});
  proc.process(200, "65534\t65534\t65534\t65534", {"socket:[5000]", "socket:[11]"});     // squatter
  proc.process(300, "1000\t1000\t1000\t1000", {"socket:[10]", "socket:[6000]"});
  proc.process(400, "0\t0\t0\t65534", {"socket:[10]", "socket:[7000]"});  // file-system uid only
  const std::vector<std::uint64_t> listener{10}, other_listener{11};
  const struct {
    const char* name;
    std::uint64_t end;
    std::vector<std::uint64_t> listeners;
    std::vector<int> first;
    std::optional<int> want;
  } cases[] = {
      {"a worker's accept", 4711, listener, {}, 101},
      {"asked first", 4711, listener, {300, 101}, 101},
      {"a socket bound before the listener", 5000, listener, {}, std::nullopt},
      {"its holder's listener was not there throughout", 4711, other_listener, {}, std::nullopt},
      {"links that only look like sockets", 4712, listener, {}, std::nullopt},
      {"held under another uid than the end's", 6000, listener, {}, std::nullopt},
      {"the file-system uid counts", 7000, listener, {}, 400},
      {"no listener in both looks", 4711, {}, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvind::supervisor::find_holder(proc.root.c_str(), 65534, c.end, c.listeners, c.first), c.want)
        << c.name;
}

// A proof reads a bounded number of descriptor links: a workload that fills
// its descriptor tables is not proven (connected again, then refused), and
// within the budget the same holder is found.
TEST(ListenerCheck, AProofReadsABoundedNumberOfLinks) {
  FakeProc proc;
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("socket:[" + std::to_string(20000 + i) + "]");
  many.push_back("socket:[10]");
  many.push_back("socket:[4711]");
  proc.process(101, "65534\t65534\t65534\t65534", many);
  const std::vector<std::uint64_t> listener{10};
  const struct {
    std::size_t budget;
    std::optional<int> want;
  } cases[] = {{many.size(), 101}, {1, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cases) {
    for (const std::vector<int>& first : {std::vector<int>{}, std::vector<int>{101}})
      EXPECT_EQ(corvind::supervisor::find_holder(proc.root.c_str(), 65534, 4711, listener, first, c.budget), c.want)
          << "budget " << c.budget << (first.empty() ? ", walked" : ", asked first");
  }
}

std::uint64_t inode_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// In the real /proc: this process accepted a connection from its listener.
TEST(ListenerCheck, FindsTheHolderInProc) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  const std::vector<std::uint64_t> listeners{inode_of(listener.native_handle())};
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_EQ(corvind::supervisor::find_holder("/proc", uid, inode_of(accepted.native_handle()), listeners, {}),
            ::getpid());
  // Once the listener is closed, nothing proves where the end came from.
  listener.close();
  EXPECT_EQ(corvind::supervisor::find_holder("/proc", uid, inode_of(accepted.native_handle()), listeners, {}),
            std::nullopt);
}

// A connection that its listener reset before the check (the listener closed
// with it queued) is connected again, not refused as if the owner could not
// be learnt.
TEST(ListenerCheck, AConnectionResetBeforeItsCheckIsMadeAgain) {
  asio::io_context io;
  auto listener = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = listener->local_endpoint().port();
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  const auto before = corvind::supervisor::listeners_before_connect(kBusy, port, uid);
  ASSERT_TRUE(before.has_value());
  tcp::socket client(io);
  client.connect(listener->local_endpoint());
  listener.reset();  // resets the queued connection
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);  // its reset has arrived
  ASSERT_EQ(ec, asio::error::connection_reset);
  EXPECT_EQ(corvind::supervisor::check_connection(kBusy, port, client.native_handle(), uid, *before),
            corvind::supervisor::ListenerCheck::NotProven);
}

std::shared_ptr<const support::UniqueFd> pidfd_of(pid_t pid) {
  return std::make_shared<const support::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A pidfd of a process that has ended.
std::shared_ptr<const support::UniqueFd> ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  auto fd = pidfd_of(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return fd;
}

// A refused connect waits for the workload only while it may still be about
// to listen: it runs, and it was started less than the bound ago.
TEST(WorkloadStarting, OnlyARunningWorkloadWithinTheBound) {
  const auto now = std::chrono::steady_clock::now();
  const auto alive = pidfd_of(::getpid());
  const auto ended = ended_process();
  ASSERT_TRUE(alive->valid() && ended->valid());
  const struct {
    const char* name;
    std::optional<WorkloadStart> started;
    bool want;
  } cases[] = {
      {"unknown", std::nullopt, false},
      {"no process", WorkloadStart{.at = now, .pidfd = nullptr}, false},
      {"running, just started", WorkloadStart{.at = now, .pidfd = alive}, true},
      {"running, started within the bound", WorkloadStart{.at = now - 9s, .pidfd = alive}, true},
      {"running, started the bound ago", WorkloadStart{.at = now - 10s, .pidfd = alive}, false},
      {"ended", WorkloadStart{.at = now, .pidfd = ended}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvind::supervisor::workload_starting(c.started, 10s, now), c.want) << c.name;
}

// A port nobody listens on yet, and what the kernel chose for it.
std::uint16_t unused_port(asio::io_context* io) {
  tcp::acceptor a(*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The relay sends its request as soon as the workspace is open, while the
// workload still starts (it listens 1.5 s later): the connects refused until
// then are made again, and the answer is whole.
TEST(DataStreams, AWorkloadThatListensLateIsAnswered) {
  Relayed r;
  const std::uint16_t port = unused_port(&r.io);
  r.table->insert(kBusy, WorkspaceEntry{.sandbox = {},
                                        .port = port,
                                        .listener_uid = static_cast<std::uint32_t>(::geteuid()),
                                        .started = WorkloadStart{.at = std::chrono::steady_clock::now(),
                                                                 .pidfd = pidfd_of(::getpid())}});
  r.serve();
  tcp::acceptor late(r.io);
  std::string answer;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    const std::string hello = "hello";
    auto opening = open_relayed(&r.relay, kBusy, {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}});
    auto s = co_await std::move(opening);
    auto waiting = pause(1500ms);
    co_await std::move(waiting);
    late.open(tcp::v4());
    late.set_option(asio::socket_base::reuse_address(true));
    late.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    late.listen();
    asio::co_spawn(r.io, answer_every_connection(&late), asio::detached);
    auto reading = frames_until_close(&s);
    answer = data_of(co_await std::move(reading));
    r.io.stop();
  }, asio::detached);
  r.io.run_for(30s);
  EXPECT_EQ(answer, "re:hello");
}

// A workload that has ended will not listen: its refused connect ends the
// stream at once, as does one whose start is not known.
TEST(DataStreams, ARefusedConnectToAnEndedWorkloadEndsTheStreamAtOnce) {
  const std::optional<WorkloadStart> starts[] = {
      WorkloadStart{.at = std::chrono::steady_clock::now(), .pidfd = ended_process()}, std::nullopt};
  for (const auto& started : starts) {
    Relayed r;
    r.table->insert(kBusy, WorkspaceEntry{.sandbox = {},
                                          .port = unused_port(&r.io),
                                          .listener_uid = static_cast<std::uint32_t>(::geteuid()),
                                          .started = started});
    r.serve();
    std::vector<wsproto::Frame> frames{wsproto::Frame{}};
    auto took = std::chrono::steady_clock::duration::max();
    asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      auto opening = open_relayed(&r.relay, kBusy, {});
      auto s = co_await std::move(opening);
      auto reading = frames_until_end(&s);
      frames = co_await std::move(reading);
      took = std::chrono::steady_clock::now() - t0;
      r.io.stop();
    }, asio::detached);
    r.io.run_for(30s);
    EXPECT_TRUE(frames.empty()) << started.has_value();
    // Far below the connect bound (10 s), with room for a loaded machine.
    EXPECT_LT(took, 2s) << started.has_value();
  }
}

// Takes one stream's answer; the last one stops `io`.
asio::awaitable<void> read_answer(tunnel::MuxStream st, std::string* answer, std::size_t* answered, std::size_t all,
                                  asio::io_context* io) {
  auto reading = frames_until_close(&st);
  *answer = data_of(co_await std::move(reading));
  if (++*answered == all) io->stop();
}

// A listener that cannot take the connections yet (its accept queue is full
// and it accepts only once all of them are waiting) is reached all the same:
// the host connects again until the server's end of its connection is
// there, and every stream is relayed whole.
TEST(DataStreams, AListenerWithFullQueuesIsReachedOnceItAccepts) {
  Relayed r;
  tcp::acceptor slow(r.io);
  slow.open(tcp::v4());
  slow.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  slow.listen(1);
  r.table->insert(kBusy, WorkspaceEntry{.sandbox = {}, .port = slow.local_endpoint().port(),
                                        .listener_uid = static_cast<std::uint32_t>(::geteuid())});
  r.serve();
  constexpr std::size_t kStreams = 24;
  std::size_t answered = 0;
  std::vector<std::string> answers(kStreams);
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      const std::string ask = std::to_string(i);
      auto opening = open_relayed(&r.relay, kBusy, {wsproto::Frame{0, wsproto::FrameKind::Data, {ask.begin(), ask.end()}}});
      auto s = co_await std::move(opening);
      asio::co_spawn(r.io, read_answer(std::move(s), &answers[i], &answered, kStreams, &r.io), asio::detached);
    }
    // Every handler is connecting by now; only then does the workload accept.
    auto waiting = pause(200ms);
    co_await std::move(waiting);
    asio::co_spawn(r.io, answer_every_connection(&slow), asio::detached);
  }, asio::detached);
  r.io.run_for(60s);
  for (std::size_t i = 0; i < kStreams; ++i) EXPECT_EQ(answers[i], "re:" + std::to_string(i)) << i;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A relay that resets streams while their connects wait on a listener that
// never accepts holds no descriptor for them: each reset ends its connect at
// once (the kernel would retry the SYN for two minutes). A healthy workspace
// is still answered.
TEST(DataStreams, AResetDuringTheConnectEndsIt) {
  Relayed r;
  r.options.connect_bound = std::chrono::minutes(5);  // only the resets end them
  tcp::acceptor full(r.io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  r.table->insert(kBusy, WorkspaceEntry{.sandbox = {}, .port = full.local_endpoint().port(),
                                        .listener_uid = static_cast<std::uint32_t>(::geteuid())});
  auto polite = r.listen(kOther);
  asio::co_spawn(r.io, answer_every_connection(&polite), asio::detached);
  // Fill the accept queue, so later connects wait for SYN answers that never come.
  std::vector<tcp::socket> fillers;
  fillers.emplace_back(r.io);
  fillers.back().connect(full.local_endpoint());  // the one the queue takes
  for (int i = 0; i < 3; ++i) {  // these wait in the kernel: only started here
    fillers.emplace_back(r.io);
    fillers.back().open(tcp::v4());
    fillers.back().non_blocking(true);
    const auto to = full.local_endpoint();
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  r.serve();
  constexpr std::size_t kStreams = 50;
  std::size_t before = 0, during = 0, after = 0;
  std::string answer;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    before = open_descriptors();
    std::vector<tunnel::MuxStream> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto opening = open_relayed(&r.relay, kBusy, {});
      streams.push_back(co_await std::move(opening));
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while ((during = open_descriptors()) < before + kStreams && std::chrono::steady_clock::now() < give_up) {
      auto waiting = pause(2ms);
      co_await std::move(waiting);
    }
    for (auto& s : streams) s.reset();
    while ((after = open_descriptors()) > before && std::chrono::steady_clock::now() < give_up) {
      auto waiting = pause(2ms);
      co_await std::move(waiting);
    }
    const std::string hello = "hello";
    auto asking = open_relayed(&r.relay, kOther, {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}});
    auto asked = co_await std::move(asking);
    auto reading = frames_until_close(&asked);
    answer = data_of(co_await std::move(reading));
    r.io.stop();
  }, asio::detached);
  r.io.run_for(60s);
  EXPECT_GE(during, before + kStreams) << "the connects never waited";
  EXPECT_LE(after, before);
  EXPECT_EQ(answer, "re:hello");
}

}  // namespace
