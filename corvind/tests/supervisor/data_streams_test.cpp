#include "corvind/supervisor/data_streams.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace {

// ---- the real handler between two in-process multiplexers -------------------

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvind::supervisor::DataStreamOptions;
using corvind::supervisor::WorkspaceEntry;
using corvind::supervisor::WorkspaceTable;

const wsproto::Uuid kBusy = *wsproto::Uuid::parse("11111111-1111-4111-8111-111111111111");
const wsproto::Uuid kOther = *wsproto::Uuid::parse("22222222-2222-4222-8222-222222222222");

// A relay (server side) and a host (client side) on one in-memory pipe, the
// host handing every stream to handle_data_stream with `options`, and a
// workload listening for each workspace of the table.
struct Relayed {
  asio::io_context io;
  tunnel::DuplexPipe pipe = tunnel::make_duplex_pipe(io.get_executor());
  tunnel::Mux host{io.get_executor(), std::move(pipe.client), tunnel::Side::Client};
  tunnel::Mux relay{io.get_executor(), std::move(pipe.server), tunnel::Side::Server};
  std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
  DataStreamOptions options;

  tcp::acceptor listen(const wsproto::Uuid& workspace) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    table->insert(workspace, WorkspaceEntry{.sandbox = {}, .port = a.local_endpoint().port(),
                                            .listener_uid = static_cast<std::uint32_t>(::geteuid())});
    return a;
  }

  void serve() {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto accepting = host.accept();
        auto next = co_await std::move(accepting);
        if (!next) co_return;
        asio::co_spawn(io, corvind::supervisor::handle_data_stream(std::move(*next), "0.1.0", table, 0, options),
                       asio::detached);
      }
    }, asio::detached);
  }
};

wsproto::Frame open_frame(const wsproto::Uuid& workspace) {
  const std::string json = R"({"workspace":")" + workspace.to_string() + R"(","channel":"http"})";
  return wsproto::Frame{0, wsproto::FrameKind::Open, std::vector<std::uint8_t>(json.begin(), json.end())};
}

// Opens a relayed stream to `workspace` and sends `frames` after the open frame.
asio::awaitable<tunnel::MuxStream> open_relayed(tunnel::Mux* relay, wsproto::Uuid workspace,
                                                 std::vector<wsproto::Frame> frames) {
  auto opening = relay->open_stream();
  auto s = co_await std::move(opening);
  EXPECT_TRUE(s.has_value());
  frames.insert(frames.begin(), open_frame(workspace));
  for (const auto& f : frames) {
    auto sending = tunnel::stream::send_frame(*s, f);
    EXPECT_TRUE(co_await std::move(sending));
  }
  co_return std::move(*s);
}

// Every frame the host sends on `s` until it ends the stream.
asio::awaitable<std::vector<wsproto::Frame>> frames_until_end(tunnel::MuxStream* s) {
  std::vector<wsproto::Frame> got;
  for (;;) {
    auto reading = tunnel::stream::recv_frame(*s);
    auto next = co_await std::move(reading);
    if (!next || !*next) co_return got;
    got.push_back(std::move(**next));
  }
}

// Every frame the host sends on `s` up to its close frame (the stream itself
// ends only once the relay has ended its side too).
asio::awaitable<std::vector<wsproto::Frame>> frames_until_close(tunnel::MuxStream* s) {
  std::vector<wsproto::Frame> got;
  for (;;) {
    auto reading = tunnel::stream::recv_frame(*s);
    auto next = co_await std::move(reading);
    if (!next || !*next) co_return got;
    got.push_back(std::move(**next));
    if (got.back().kind == wsproto::FrameKind::Close) co_return got;
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// The relay sends a stream's data and its close frame, then the connection
// ends (the relay leaves with a GoAway, or the host closes its side) while a
// slow workload has taken little of it: every byte still reaches the
// workload, then the end of its input.
TEST(DataStreams, EveryByteReachesTheWorkloadWhenTheConnectionEnds) {
  for (const bool host_closes : {false, true}) {
    Relayed r;
    // A small receive buffer: most of the stream stays with the host.
    tcp::acceptor workload(r.io);
    workload.open(tcp::v4());
    workload.set_option(asio::socket_base::receive_buffer_size(4096));
    workload.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    workload.listen();
    r.table->insert(kBusy, WorkspaceEntry{.sandbox = {}, .port = workload.local_endpoint().port(),
                                          .listener_uid = static_cast<std::uint32_t>(::geteuid())});
    r.serve();
    std::vector<std::uint8_t> sent(200 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> got;
    bool ended = false;
    asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
      std::vector<wsproto::Frame> frames;
      for (std::size_t at = 0; at < sent.size(); at += 16384) {
        const auto end = std::min(sent.size(), at + 16384);
        frames.push_back(wsproto::Frame{0, wsproto::FrameKind::Data, {sent.begin() + at, sent.begin() + end}});
      }
      frames.push_back(wsproto::Frame{0, wsproto::FrameKind::Close, {}});
      auto opening = open_relayed(&r.relay, kBusy, std::move(frames));
      auto s = co_await std::move(opening);
      auto accepting = workload.async_accept(asio::use_awaitable);
      tcp::socket conn = co_await std::move(accepting);
      auto settling = pause(300ms);  // everything sent has reached the host
      co_await std::move(settling);
      if (host_closes)
        r.host.close();
      else
        r.relay.close();
      std::uint8_t buf[4096];
      for (;;) {
        auto waiting = pause(2ms);
        co_await std::move(waiting);
        auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.insert(got.end(), buf, buf + n);
        if (ec) {
          ended = ec == asio::error::eof;
          break;
        }
      }
      r.io.stop();
    }, asio::detached);
    r.io.run_for(30s);
    EXPECT_TRUE(ended) << host_closes;
    EXPECT_EQ(got.size(), sent.size()) << host_closes;
    EXPECT_TRUE(got == sent) << host_closes;
  }
}

// As open_relayed, but a relay with many streams not yet acknowledged opens
// again once the host has taken some.
asio::awaitable<tunnel::MuxStream> open_with_retry(tunnel::Mux* relay, wsproto::Uuid workspace,
                                                    std::vector<wsproto::Frame> frames) {
  for (;;) {
    auto opening = relay->open_stream();
    auto s = co_await std::move(opening);
    if (!s) {
      auto waiting = pause(1ms);
      co_await std::move(waiting);
      continue;
    }
    frames.insert(frames.begin(), open_frame(workspace));
    for (const auto& f : frames) {
      auto sending = tunnel::stream::send_frame(*s, f);
      EXPECT_TRUE(co_await std::move(sending));
    }
    co_return std::move(*s);
  }
}

// Accepts every connection and holds it, never answering nor closing.
asio::awaitable<void> keep_every_connection(tcp::acceptor* a, std::vector<tcp::socket>* held) {
  for (;;) {
    auto [ec, conn] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    held->push_back(std::move(conn));
  }
}

// Accepts every connection, answers what the relay sent with "re:" and the
// same bytes, and closes.
asio::awaitable<void> answer_one(tcp::socket c) {
  char buf[256];
  auto [rec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  const std::string reply = "re:" + std::string(buf, n);
  (void)co_await asio::async_write(c, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> answer_every_connection(tcp::acceptor* a) {
  for (;;) {
    auto [ec, conn] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), answer_one(std::move(conn)), asio::detached);
  }
}

std::vector<std::string> kinds_and_sizes(const std::vector<wsproto::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(std::string(wsproto::debug_name(f.kind)) + ":" + std::to_string(f.payload.size()));
  return out;
}

std::string data_of(const std::vector<wsproto::Frame>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (f.kind == wsproto::FrameKind::Data) out.append(f.payload.begin(), f.payload.end());
  return out;
}

// Room for every descriptor a test holds (each kept stream is two sockets
// here); false when the hard limit leaves too little.
bool room_for_descriptors(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct KeepingCase {
  std::size_t keeping_workspaces;
  std::size_t streams;
  bool burst;  // all open before the relay ends any
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now;
  std::chrono::steady_clock::time_point operator()() const { return *now; }
};

// Workloads that accept and never answer keep every stream the relay ends,
// at the connection's real limit: two and three such workspaces taking
// streams in turn, and a burst of 500 to one (all open before the relay ends
// any). However many they keep, a health probe and a well-behaved workspace
// are still answered; a stream ended to make room sends the host's empty
// "close" record first.
TEST(DataStreams, WorkloadsThatKeepEndedStreamsNeverTakeTheConnectionsPlaces) {
  if (!room_for_descriptors(4096)) GTEST_SKIP() << "needs 4096 open files for its kept streams";
  const wsproto::Uuid keepers[] = {*wsproto::Uuid::parse("33333333-3333-4333-8333-333333333331"),
                                   *wsproto::Uuid::parse("33333333-3333-4333-8333-333333333332"),
                                   *wsproto::Uuid::parse("33333333-3333-4333-8333-333333333333")};
  for (const KeepingCase c : {KeepingCase{2, 540, false}, KeepingCase{3, 540, false}, KeepingCase{1, 500, true}}) {
    SCOPED_TRACE(std::to_string(c.keeping_workspaces) + " workspaces, " + std::to_string(c.streams) + " streams" +
                 (c.burst ? ", at once" : ""));
    Relayed r;
    r.options.kept = std::make_shared<corvind::supervisor::KeptStreams>(tunnel::mux::kMaxStreams,
                                                                        corvind::supervisor::kSparePlaces);
    std::vector<tcp::acceptor> keeping;
    keeping.reserve(c.keeping_workspaces);  // the accepting tasks hold pointers into it
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < c.keeping_workspaces; ++i) {
      keeping.push_back(r.listen(keepers[i]));
      asio::co_spawn(r.io, keep_every_connection(&keeping.back(), &held), asio::detached);
    }
    auto polite = r.listen(kOther);
    asio::co_spawn(r.io, answer_every_connection(&polite), asio::detached);
    r.serve();
    std::size_t ended_by_host = 0, ended_with_close = 0;
    std::vector<std::string> health_kinds;
    constexpr std::size_t kPolite = 2 * corvind::supervisor::kSparePlaces;
    std::size_t polite_answered = 0;
    const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
    // The relay drops a stream once the host has ended it, as a relay does.
    auto read_to_end = [&](tunnel::MuxStream s) -> asio::awaitable<void> {
      auto reading = frames_until_end(&s);
      const auto frames = co_await std::move(reading);
      ++ended_by_host;
      if (kinds_and_sizes(frames) == std::vector<std::string>{"Close:0"}) ++ended_with_close;
    };
    asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
      std::vector<tunnel::MuxStream> opened;
      for (std::size_t i = 0; i < c.streams; ++i) {
        auto opening = open_with_retry(&r.relay, keepers[i % c.keeping_workspaces], {});
        auto s = co_await std::move(opening);
        if (c.burst) {
          opened.push_back(std::move(s));
          continue;
        }
        auto closing = tunnel::stream::send_frame(s, close);
        (void)co_await std::move(closing);
        asio::co_spawn(r.io, read_to_end(std::move(s)), asio::detached);
        // One at a time: the next opens once this one's workload holds it.
        while (held.size() < i + 1) {
          auto waiting = pause(1ms);
          co_await std::move(waiting);
        }
      }
      for (auto& s : opened) {
        auto closing = tunnel::stream::send_frame(s, close);
        (void)co_await std::move(closing);
        asio::co_spawn(r.io, read_to_end(std::move(s)), asio::detached);
      }
      while (held.size() < c.streams) {
        auto waiting = pause(1ms);
        co_await std::move(waiting);
      }
      auto probing = r.relay.open_stream();
      auto probe = co_await std::move(probing);
      EXPECT_TRUE(probe.has_value());
      if (probe) {
        const std::string json = R"({"workspace":")" + kBusy.to_string() + R"(","channel":"health"})";
        const wsproto::Frame open{0, wsproto::FrameKind::Open, std::vector<std::uint8_t>(json.begin(), json.end())};
        auto sending = tunnel::stream::send_frame(*probe, open);
        (void)co_await std::move(sending);
        auto reading = frames_until_end(&*probe);
        const auto frames = co_await std::move(reading);
        for (const auto& f : frames) health_kinds.push_back(std::string(wsproto::debug_name(f.kind)));
      }
      // A burst of well-behaved streams beyond the spare places: all answered.
      std::vector<tunnel::MuxStream> asked;
      for (std::size_t i = 0; i < kPolite; ++i) {
        const std::string hello = "hello" + std::to_string(i);
        auto asking = open_with_retry(&r.relay, kOther, {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}});
        asked.push_back(co_await std::move(asking));
      }
      for (std::size_t i = 0; i < kPolite; ++i) {
        auto reading = frames_until_close(&asked[i]);
        const auto frames = co_await std::move(reading);
        if (data_of(frames) == "re:hello" + std::to_string(i) && !frames.empty() &&
            frames.back().kind == wsproto::FrameKind::Close)
          ++polite_answered;
      }
      r.io.stop();
    }, asio::detached);
    r.io.run_for(120s);
    EXPECT_EQ(health_kinds, std::vector<std::string>{"Data"});
    EXPECT_EQ(polite_answered, kPolite);
    // The host ended only what it had to, each with its close record first,
    // and kept the spare places free.
    EXPECT_GT(ended_by_host, 0u);
    EXPECT_EQ(ended_with_close, ended_by_host);
    EXPECT_LE(c.streams - ended_by_host, tunnel::mux::kMaxStreams - corvind::supervisor::kSparePlaces);
    EXPECT_GE(c.streams - ended_by_host + kPolite, tunnel::mux::kMaxStreams - corvind::supervisor::kSparePlaces);
  }
}

// Once the relay has ended its side, the workload's output is relayed however
// long it was silent (time injected: hours pass), then the close record; when
// places run short, the stream silent longest is the one ended, with its
// close record first, while one that answered lately runs on.
TEST(DataStreams, AKeptStreamRunsOnUntilItsPlaceIsNeededThenTheSilentLongestEnds) {
  Relayed r;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Three places, one kept spare: a third stream beside two kept ones makes room.
  r.options.kept = std::make_shared<corvind::supervisor::KeptStreams>(3, 1, ManualClock{now});
  std::vector<tcp::socket> held;
  auto quiet = r.listen(kBusy);
  auto talking = r.listen(kOther);
  r.serve();
  const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
  std::vector<std::string> silent_frames, talker_frames;
  std::string late_answer, talker_answer;
  std::vector<std::string> late_kinds;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    // A workload that answers after hours of silence.
    auto opening = open_relayed(&r.relay, kBusy, {close});
    auto late = co_await std::move(opening);
    auto accepting = quiet.async_accept(asio::use_awaitable);
    tcp::socket late_conn = co_await std::move(accepting);
    while (r.options.kept->kept() < 1) {
      auto waiting = pause(1ms);
      co_await std::move(waiting);
    }
    *now += std::chrono::hours(6);
    const std::string big(100000, 'x');
    (void)co_await asio::async_write(late_conn, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
    late_conn.close();
    auto reading_late = frames_until_end(&late);
    const auto late_got = co_await std::move(reading_late);
    late_answer = data_of(late_got);
    for (const auto& f : late_got) late_kinds.push_back(std::string(wsproto::debug_name(f.kind)));

    // Two kept streams: one silent since the start, one that answered an hour later.
    auto opening_silent = open_relayed(&r.relay, kBusy, {close});
    auto silent = co_await std::move(opening_silent);
    auto accepting_silent = quiet.async_accept(asio::use_awaitable);
    held.push_back(co_await std::move(accepting_silent));
    auto opening_talker = open_relayed(&r.relay, kOther, {close});
    auto talker = co_await std::move(opening_talker);
    auto accepting_talker = talking.async_accept(asio::use_awaitable);
    held.push_back(co_await std::move(accepting_talker));
    while (r.options.kept->kept() < 2) {
      auto waiting = pause(1ms);
      co_await std::move(waiting);
    }
    *now += std::chrono::hours(1);
    const std::string part = "part";
    (void)co_await asio::async_write(held.back(), asio::buffer(part), asio::as_tuple(asio::use_awaitable));
    auto first_part = tunnel::stream::recv_frame(talker);
    auto part_got = co_await std::move(first_part);
    if (part_got && *part_got) talker_answer.append((**part_got).payload.begin(), (**part_got).payload.end());
    // A third kept stream leaves fewer than one place free: the silent one goes.
    auto opening_third = open_relayed(&r.relay, kBusy, {close});
    auto third = co_await std::move(opening_third);
    auto accepting_third = quiet.async_accept(asio::use_awaitable);
    held.push_back(co_await std::move(accepting_third));
    auto reading_silent = frames_until_end(&silent);
    silent_frames = kinds_and_sizes(co_await std::move(reading_silent));
    // The talker's workload was not touched: it finishes its answer.
    const std::string rest = "-rest";
    (void)co_await asio::async_write(held[1], asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    held[1].close();
    auto reading_talker = frames_until_end(&talker);
    const auto talker_got = co_await std::move(reading_talker);
    talker_answer += data_of(talker_got);
    talker_frames = kinds_and_sizes(talker_got);
    r.io.stop();
  }, asio::detached);
  r.io.run_for(30s);
  EXPECT_EQ(late_answer, std::string(100000, 'x'));
  ASSERT_FALSE(late_kinds.empty());
  EXPECT_EQ(late_kinds.back(), "Close");
  EXPECT_EQ(silent_frames, std::vector<std::string>{"Close:0"});
  EXPECT_EQ(talker_answer, "part-rest");
  ASSERT_FALSE(talker_frames.empty());
  EXPECT_EQ(talker_frames.back(), "Close:0");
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
