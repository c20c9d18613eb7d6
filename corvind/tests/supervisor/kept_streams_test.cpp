#include "corvind/supervisor/kept_streams.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_rig.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;
using corvind::supervisor::KeptStreams;

// Accepts every connection and holds it, never answering nor closing.
asio::awaitable<void> keep_every_connection(tcp::acceptor* a, std::vector<tcp::socket>* held) {
  for (;;) {
    auto [ec, conn] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    held->push_back(std::move(conn));
  }
}

// Answers once its input has ended, `size` bytes after `delay`: a workload
// that is slow to answer after the relay's close.
asio::awaitable<void> answer_after_input(tcp::socket c, std::size_t size, std::chrono::milliseconds delay) {
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  auto waiting = pause(delay);
  co_await std::move(waiting);
  const std::string answer(size, 'a');
  (void)co_await asio::async_write(c, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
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

// What the relay saw on one stream until the host ended it.
struct Ending {
  bool refused = false;  // reset before any frame: turned away at the limit
  std::vector<wsproto::Frame> frames;
};

// Reads up to the end of the stream (the host has let go of it), or up to
// the host's close record when `until_close`.
asio::awaitable<Ending> read_ending(tunnel::MuxStream* s, bool until_close) {
  Ending e;
  for (;;) {
    auto reading = tunnel::stream::recv_frame(*s);
    auto next = co_await std::move(reading);
    if (!next) {
      e.refused = e.frames.empty();
      co_return e;
    }
    if (!*next) co_return e;
    e.frames.push_back(std::move(**next));
    if (until_close && e.frames.back().kind == wsproto::FrameKind::Close) co_return e;
  }
}

// Opens a stream and sends its open record and `frames`, ignoring a failed
// send (the host may have turned the stream away meanwhile).
asio::awaitable<tunnel::MuxStream> open_relay_stream(tunnel::Mux* relay, std::string open_json,
                                                     std::vector<wsproto::Frame> frames) {
  for (;;) {
    auto opening = relay->open_stream();
    auto s = co_await std::move(opening);
    if (!s) {  // too many not yet acknowledged: the host takes them soon
      auto waiting = pause(1ms);
      co_await std::move(waiting);
      continue;
    }
    frames.insert(frames.begin(), wsproto::Frame{0, wsproto::FrameKind::Open, {open_json.begin(), open_json.end()}});
    for (const auto& f : frames) {
      auto sending = tunnel::stream::send_frame(*s, f);
      (void)co_await std::move(sending);
    }
    co_return std::move(*s);
  }
}

std::string open_json(const wsproto::Uuid& workspace, const char* channel) {
  return R"({"workspace":")" + workspace.to_string() + R"(","channel":")" + channel + R"("})";
}

struct KeepingCase {
  std::size_t keeping_workspaces;
  std::size_t burst;  // streams opened at once, each ended by the relay at once
};

// Workloads that accept and never answer keep every stream the relay ends
// (the relay sends its close record and lets go of the stream, so its own
// count stays low while the host's places fill). A burst within the limit
// (500 to one such workspace) ends none of them; a burst past it (540 over
// two or three) ends at most one kept stream per stream turned away. Once
// every place is taken by kept streams, each stream the limit turns away
// frees one place and only then: requests to a third workspace and a health
// probe are answered after at most one refusal each.
TEST(DataStreams, AKeptStreamIsEndedOnlyWhenTheLimitTurnsAStreamAway) {
  if (!room_for_descriptors(4096)) GTEST_SKIP() << "needs 4096 open files for its kept streams";
  const wsproto::Uuid keepers[] = {*wsproto::Uuid::parse("33333333-3333-4333-8333-333333333331"),
                                   *wsproto::Uuid::parse("33333333-3333-4333-8333-333333333332"),
                                   *wsproto::Uuid::parse("33333333-3333-4333-8333-333333333333")};
  for (const KeepingCase c : {KeepingCase{1, 500}, KeepingCase{2, 540}, KeepingCase{3, 540}}) {
    SCOPED_TRACE(std::to_string(c.keeping_workspaces) + " keeping workspaces, a burst of " + std::to_string(c.burst));
    Relayed r;
    r.options.kept = std::make_shared<KeptStreams>();
    KeptStreams& kept = *r.options.kept;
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

    std::size_t opened = 0, ended_after_burst = 0, refused_after_burst = 0;
    std::size_t top_up_before_refusal = 0, ended_during_top_up = 0;
    std::size_t probe_refusals = 0, polite_refusals = 0, polite_answered = 0;
    std::vector<std::string> health_kinds;
    constexpr std::size_t kPolite = 5;
    const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
    auto keep_one = [&](std::size_t i) -> asio::awaitable<void> {
      auto opening = open_relay_stream(&r.relay, open_json(keepers[i % c.keeping_workspaces], "http"), {close});
      (void)co_await std::move(opening);  // dropped: the relay ends its side
      ++opened;
    };
    // Every stream opened so far is turned away, or held by its workload and
    // kept by the host (or ended and gone).
    auto settled = [&] { return r.limit_refusals + held.size() == opened && kept.in_use() == kept.kept(); };
    // Asks until answered, at most three times: after a refusal, asks again
    // once the host has a free place. `most` is the most refusals one request
    // met.
    auto ask = [&](std::string json, std::vector<wsproto::Frame> frames,
                   std::size_t* most) -> asio::awaitable<std::vector<wsproto::Frame>> {
      for (std::size_t refusals = 0; refusals < 3; ++refusals) {
        *most = std::max(*most, refusals);
        auto opening = open_relay_stream(&r.relay, json, frames);
        auto s = co_await std::move(opening);
        auto reading = read_ending(&s, true);
        Ending e = co_await std::move(reading);
        if (!e.refused) co_return std::move(e.frames);
        auto waiting = until([&] { return kept.in_use() < tunnel::mux::kMaxStreams; });
        co_await std::move(waiting);
      }
      *most = 3;
      co_return std::vector<wsproto::Frame>{};
    };
    asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < c.burst; ++i) {
        auto keeping_one = keep_one(i);
        co_await std::move(keeping_one);
      }
      auto settling = until(settled);
      co_await std::move(settling);
      ended_after_burst = r.kept_ended;
      refused_after_burst = r.limit_refusals;
      // Top up, one stream at a time, until the limit turns one away.
      for (std::size_t i = 0; r.limit_refusals == refused_after_burst; ++i) {
        const std::size_t ended_before = r.kept_ended;
        auto keeping_one = keep_one(i);
        co_await std::move(keeping_one);
        auto waiting = until(settled);
        co_await std::move(waiting);
        if (r.limit_refusals == refused_after_burst) {
          ++top_up_before_refusal;
          ended_during_top_up += r.kept_ended - ended_before;
        }
      }
      for (std::size_t i = 0; i < kPolite; ++i) {
        const std::string hello = "hello" + std::to_string(i);
        auto asking = ask(open_json(kOther, "http"),
                          {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}}, &polite_refusals);
        const auto frames = co_await std::move(asking);
        if (data_of(frames) == "re:" + hello && !frames.empty() && frames.back().kind == wsproto::FrameKind::Close)
          ++polite_answered;
        // The request's place goes to a kept stream again.
        auto keeping_one = keep_one(i);
        co_await std::move(keeping_one);
        auto waiting = until(settled);
        co_await std::move(waiting);
      }
      auto probing = ask(open_json(kBusy, "health"), {}, &probe_refusals);
      for (const auto& f : co_await std::move(probing)) health_kinds.push_back(std::string(wsproto::debug_name(f.kind)));
      r.io.stop();
    }, asio::detached);
    r.io.run_for(120s);
    // Within the limit nothing was ended; past it, at most one per refusal,
    // and none while a place was free.
    if (c.burst <= tunnel::mux::kMaxStreams) {
      EXPECT_EQ(ended_after_burst, 0u);
    }
    EXPECT_LE(ended_after_burst, refused_after_burst);
    EXPECT_EQ(ended_during_top_up, 0u);
    EXPECT_EQ(c.burst - refused_after_burst - ended_after_burst + top_up_before_refusal, tunnel::mux::kMaxStreams);
    EXPECT_EQ(polite_answered, kPolite);
    EXPECT_LE(polite_refusals, 1u);
    EXPECT_EQ(health_kinds, std::vector<std::string>{"Data"});
    EXPECT_LE(probe_refusals, 1u);
    EXPECT_GT(r.kept_ended, 0u);
  }
}

// Beside 490 streams the relay keeps open to one workspace, a request to
// another whose workload answers only a while after the relay's close gets
// its whole answer.
TEST(DataStreams, ARequestBesideManyOpenStreamsIsAnsweredWhole) {
  if (!room_for_descriptors(2048)) GTEST_SKIP() << "needs 2048 open files for its streams";
  Relayed r;
  r.options.kept = std::make_shared<KeptStreams>();
  std::vector<tcp::socket> held;
  auto busy = r.listen(kBusy);
  asio::co_spawn(r.io, keep_every_connection(&busy, &held), asio::detached);
  auto slow = r.listen(kOther);
  constexpr std::size_t kAnswer = 20042;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, conn] = co_await slow.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(r.io, answer_after_input(std::move(conn), kAnswer, 200ms), asio::detached);
    }
  }, asio::detached);
  r.serve();
  std::vector<std::string> got;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    std::vector<tunnel::MuxStream> open;
    for (std::size_t i = 0; i < 490; ++i) {
      auto opening = open_relay_stream(&r.relay, open_json(kBusy, "http"), {});
      open.push_back(co_await std::move(opening));
    }
    auto waiting = until([&] { return held.size() == 490; });
    co_await std::move(waiting);
    for (int round = 0; round < 2; ++round) {
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      auto opening = open_relay_stream(&r.relay, open_json(kOther, "http"),
                                       {wsproto::Frame{0, wsproto::FrameKind::Data, {request.begin(), request.end()}},
                                        wsproto::Frame{0, wsproto::FrameKind::Close, {}}});
      auto s = co_await std::move(opening);
      auto reading = frames_until_end(&s);
      const auto frames = co_await std::move(reading);
      got.push_back(std::to_string(data_of(frames).size()) + " " +
                    (frames.empty() ? "" : std::string(wsproto::debug_name(frames.back().kind))));
    }
    r.io.stop();
  }, asio::detached);
  r.io.run_for(60s);
  EXPECT_EQ(got, (std::vector<std::string>{"20042 Close", "20042 Close"}));
  EXPECT_EQ(r.limit_refusals, 0u);
}

// A clock the test moves by hand, from the steady clock's present on: hours
// pass in it while the multiplexer's own stamps (the real clock) stay behind.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::chrono::steady_clock::time_point operator()() const { return *now; }
};

// How the host ended a stream, as its relay reads it: the frames, then
// "reset" or "end".
asio::awaitable<std::vector<std::string>> ending_of(tunnel::MuxStream* s) {
  auto reading = frames_until_end(s);
  std::vector<std::string> out = kinds_and_sizes(co_await std::move(reading));
  std::uint8_t byte = 0;
  auto last = s->read_some(asio::buffer(&byte, 1));
  auto [ec, n] = co_await std::move(last);
  out.push_back(ec == asio::error::connection_reset ? "reset" : ec == asio::error::eof ? "end" : ec.message());
  co_return out;
}

// Once the relay has ended its side, the workload's output is relayed however
// long it was silent (time injected: hours pass), then the close record. When
// the limit turns a stream away, the kept stream cut is the one still
// longest, whatever its workspace holds; it ends with a reset and no close
// record. A stream the relay still uses is never cut, and with no kept
// stream left nothing is.
TEST(DataStreams, AKeptStreamRunsOnUntilAPlaceIsNeededThenTheStillestIsCutWithAReset) {
  Relayed r;
  ManualClock clock;
  auto& now = clock.now;
  r.options.kept = std::make_shared<KeptStreams>(clock);
  auto& kept = *r.options.kept;
  std::vector<tcp::socket> held;
  auto quiet = r.listen(kBusy);
  auto lonely_ws = r.listen(kOther);
  r.serve();
  const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
  std::string late_answer, active_answer;
  std::vector<std::string> late_kinds;
  std::vector<std::vector<std::string>> ended_in_order;
  std::vector<bool> ended_one;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    // A workload that answers after hours of silence.
    auto opening = open_relayed(&r.relay, kBusy, {close});
    auto late = co_await std::move(opening);
    auto accepting = quiet.async_accept(asio::use_awaitable);
    tcp::socket late_conn = co_await std::move(accepting);
    auto keeping = until([&] { return kept.kept() == 1; });
    co_await std::move(keeping);
    *now += std::chrono::hours(6);
    const std::string big(100000, 'x');
    (void)co_await asio::async_write(late_conn, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
    late_conn.close();
    auto reading_late = frames_until_end(&late);
    const auto late_got = co_await std::move(reading_late);
    late_answer = data_of(late_got);
    for (const auto& f : late_got) late_kinds.push_back(std::string(wsproto::debug_name(f.kind)));

    // kOther: one kept stream, still longest of all. kBusy: one kept an hour
    // later, one whose workload answered two hours later, and one the relay
    // still uses: it holds three places.
    auto open_held = [&](tcp::acceptor* a, wsproto::Uuid ws, std::vector<wsproto::Frame> frames)
        -> asio::awaitable<tunnel::MuxStream> {
      auto o = open_relayed(&r.relay, ws, std::move(frames));
      auto s = co_await std::move(o);
      auto acc = a->async_accept(asio::use_awaitable);
      held.push_back(co_await std::move(acc));
      co_return s;
    };
    auto o1 = open_held(&lonely_ws, kOther, {close});
    auto lonely = co_await std::move(o1);
    auto w1 = until([&] { return kept.kept() == 1; });
    co_await std::move(w1);
    *now += std::chrono::hours(1);
    auto o2 = open_held(&quiet, kBusy, {close});
    auto silent = co_await std::move(o2);
    auto o3 = open_held(&quiet, kBusy, {close});
    auto talker = co_await std::move(o3);
    auto o4 = open_held(&quiet, kBusy, {});
    auto active = co_await std::move(o4);
    tcp::socket& active_conn = held.back();
    auto w2 = until([&] { return kept.kept() == 3; });
    co_await std::move(w2);
    *now += std::chrono::hours(1);
    const std::string part = "part";
    (void)co_await asio::async_write(held[2], asio::buffer(part), asio::as_tuple(asio::use_awaitable));
    auto first_part = tunnel::stream::recv_frame(talker);
    (void)co_await std::move(first_part);

    // Each refusal at the limit cuts one, in this order.
    for (tunnel::MuxStream* s : {&lonely, &silent, &talker}) {
      ended_one.push_back(kept.end_one());
      auto reading = ending_of(s);
      ended_in_order.push_back(co_await std::move(reading));
    }
    ended_one.push_back(kept.end_one());
    // The stream the relay still uses runs on.
    const std::string hello = "hello";
    auto sending = tunnel::stream::send_frame(active, wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}});
    (void)co_await std::move(sending);
    char buf[16];
    auto [ec, n] = co_await active_conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    active_answer.assign(buf, n);
    r.io.stop();
  }, asio::detached);
  r.io.run_for(30s);
  EXPECT_EQ(late_answer, std::string(100000, 'x'));
  ASSERT_FALSE(late_kinds.empty());
  EXPECT_EQ(late_kinds.back(), "Close");
  EXPECT_EQ(ended_one, (std::vector<bool>{true, true, true, false}));
  using V = std::vector<std::string>;
  EXPECT_EQ(ended_in_order, (std::vector<V>{V{"reset"}, V{"reset"}, V{"reset"}}));
  EXPECT_EQ(active_answer, "hello");
}

// A kept stream whose write waits for a relay that has stopped reading it (a
// full window) is cut as well: the write ends and the place is free while the
// relay still reads nothing; the relay then reads the reset, with no close
// record (what it had received unread goes with the reset).
TEST(DataStreams, AKeptStreamWhoseWriteWaitsForTheRelaysWindowIsCut) {
  Relayed r;
  r.options.kept = std::make_shared<KeptStreams>();
  auto& kept = *r.options.kept;
  auto workload = r.listen(kBusy);
  r.serve();
  const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
  std::vector<std::string> ending;
  bool cut = false;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    auto opening = open_relayed(&r.relay, kBusy, {close});
    auto s = co_await std::move(opening);
    auto accepting = workload.async_accept(asio::use_awaitable);
    tcp::socket conn = co_await std::move(accepting);
    auto keeping = until([&] { return kept.kept() == 1; });
    co_await std::move(keeping);
    // More than the window: the host's write waits for the relay, which
    // reads nothing until the cut.
    const std::string big(1 << 20, 'x');
    asio::co_spawn(r.io, asio::async_write(conn, asio::buffer(big), asio::as_tuple(asio::use_awaitable)),
                   asio::detached);
    auto filling = until([&] { return s.buffered() >= tunnel::mux::kInitialStreamWindow; });
    co_await std::move(filling);
    cut = kept.end_one();
    // The place is free while the relay still reads nothing.
    auto freeing = until([&] { return kept.in_use() == 0; });
    co_await std::move(freeing);
    auto reading = frames_until_end(&s);
    const auto frames = co_await std::move(reading);
    for (const auto& f : frames)
      if (f.kind != wsproto::FrameKind::Data) ending.push_back(std::string(wsproto::debug_name(f.kind)));
    std::uint8_t byte = 0;
    auto last = s.read_some(asio::buffer(&byte, 1));
    auto [ec, n] = co_await std::move(last);
    ending.push_back(ec == asio::error::connection_reset ? "reset" : ec.message());
    r.io.stop();
  }, asio::detached);
  r.io.run_for(20s);
  EXPECT_TRUE(cut);
  EXPECT_EQ(ending, std::vector<std::string>{"reset"});
  EXPECT_EQ(kept.in_use(), 0u);
}

// A kept stream's relay side with a movement the test sets; records its cut.
struct StillRelay final : KeptStreams::Relay {
  std::chrono::steady_clock::time_point moved;
  std::vector<std::string>* cuts = nullptr;
  std::string name;
  std::chrono::steady_clock::time_point last_movement(std::chrono::steady_clock::time_point) const override {
    return moved;
  }
  void cut() override { cuts->push_back(name); }
};

struct Still {
  const char* name;
  char workspace;  // 'a', 'b', ... or 0 when not attributed
  int output_at;   // seconds: the workload's last output (or its keeping)
  int relay_at;    // seconds: the relay side's last movement
  bool kept = true;  // false: the relay still uses it (or it still connects)
};

struct RankingCase {
  const char* what;
  std::vector<Still> streams;
  std::vector<std::string> cut_order;  // every end_one() until none is left
};

// The stream cut is the one still longest either way, the later of its two
// stamps; the places its workspace holds break ties only; a stream not kept
// is never cut.
TEST(KeptStreams, TheStreamStillLongestEitherWayIsCutTheBusiestWorkspaceBreaksTies) {
  const std::vector<RankingCase> cases = {
      {"a download whose writes wait on a slow reader's window, and a stream writing now and then, "
       "outlast another workspace's silent long polls",
       {{"download", 'a', 1, 58}, {"events", 'a', 57, 57}, {"events2", 'a', 55, 55}, {"events3", 'a', 59, 59},
        {"poll", 'b', 10, 10}, {"poll2", 'b', 12, 12}},
       {"poll", "poll2", "events2", "events", "download", "events3"}},
      {"the workload's output counts as movement as much as the relay's",
       {{"talks", 'a', 50, 5}, {"read", 'a', 5, 40}, {"still", 'b', 30, 30}},
       {"still", "read", "talks"}},
      {"equally still: the workspace holding the most places goes first, whatever order they were kept in",
       {{"lone", 'b', 20, 20}, {"crowd", 'a', 20, 20}, {"crowd2", 'a', 30, 30}, {"busy", 'a', 0, 0, false}},
       {"crowd", "lone", "crowd2"}},
      {"a stream the relay still uses, or still connecting, is never cut; with none kept nothing is",
       {{"open", 'a', 0, 0, false}, {"unattributed", 0, 0, 0, false}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    const auto t0 = *clock.now;
    auto streams = std::make_shared<KeptStreams>(clock);
    std::vector<std::string> cuts;
    std::vector<StillRelay> relays(c.streams.size());
    std::vector<KeptStreams::Place> places;
    places.reserve(c.streams.size());
    for (std::size_t i = 0; i < c.streams.size(); ++i) {
      const Still& st = c.streams[i];
      places.push_back(KeptStreams::take(streams));
      if (st.workspace != 0) {
        const std::string id = std::string("00000000-0000-4000-8000-00000000000") + st.workspace;
        places.back().attribute(*wsproto::Uuid::parse(id));
      }
      relays[i].name = st.name;
      relays[i].cuts = &cuts;
      relays[i].moved = t0 + std::chrono::seconds(st.relay_at);
      if (!st.kept) continue;
      *clock.now = t0 + std::chrono::seconds(st.output_at);
      places.back().keep(&relays[i]);
    }
    *clock.now = t0 + std::chrono::hours(1);
    while (streams->end_one()) {
    }
    EXPECT_EQ(cuts, c.cut_order);
    for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i].chosen(), c.streams[i].kept);
    EXPECT_EQ(streams->kept(), 0u);
  }
}

}  // namespace
