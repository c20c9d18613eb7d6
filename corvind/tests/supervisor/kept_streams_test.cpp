#include "corvind/supervisor/kept_streams.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_rig.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;

// Accepts every connection and holds it, never answering nor closing.
asio::awaitable<void> keep_every_connection(tcp::acceptor* a, std::vector<tcp::socket>* held) {
  for (;;) {
    auto [ec, conn] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    held->push_back(std::move(conn));
  }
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

}  // namespace
