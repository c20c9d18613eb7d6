#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "data_stream_rig.hpp"
#include "supervisor/listener_check.hpp"
#include "supervisor/workload_connect.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;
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
      not_proven{.verdict = Verdict::NotProven}, foreign{.verdict = Verdict::Foreign, .uid = kNobody, .inode = 300};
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
      {"accepted by a worker that dropped privileges", {root}, {root}, by_worker, kRoot, workspace},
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
  for (const auto& c : cases)
    EXPECT_EQ(corvind::supervisor::judge_connection(c.before, c.after, c.end, c.expected), c.want) << c.name;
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
