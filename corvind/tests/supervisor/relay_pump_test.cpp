#include "captured_log.hpp"
#include "data_stream_rig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvind/supervisor/kept_streams.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;
using corvind::supervisor::KeptStreams;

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

// A relayed stream's handler lets go of it, and of the workload's connection,
// on either of its ends: both directions over (the relay's close record, then
// the workload's close), or the relay's reset while the workload is silent,
// which ends the wait for the workload's output only through the watch over
// the stream. Its place is then free, and neither end is told as an error.
TEST(DataStreams, TheRelayingEndsWithBothDirectionsOrWithTheStreamsReset) {
  for (const bool reset : {false, true}) {
    corvind_test::CapturedLog log;
    Relayed r;
    r.options.kept = std::make_shared<KeptStreams>();
    auto& kept = *r.options.kept;
    auto workload = r.listen(kBusy);
    r.serve();
    std::string to_workload;
    bool workload_saw_end = false;
    std::vector<std::string> relay_saw;
    asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
      std::vector<wsproto::Frame> frames{wsproto::Frame{0, wsproto::FrameKind::Data, {'h', 'i'}}};
      if (!reset) frames.push_back(wsproto::Frame{0, wsproto::FrameKind::Close, {}});
      auto opening = open_relayed(&r.relay, kBusy, std::move(frames));
      auto s = co_await std::move(opening);
      auto accepting = workload.async_accept(asio::use_awaitable);
      tcp::socket conn = co_await std::move(accepting);
      char buf[64];
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      to_workload.assign(buf, n);
      if (reset) {
        // The workload keeps its end open and silent: only the watch ends
        // the direction that waits for its output.
        s.reset();
        auto letting_go = until([&] { return kept.in_use() == 0; });
        co_await std::move(letting_go);
      }
      auto [end, more] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      workload_saw_end = end == asio::error::eof || end == asio::error::connection_reset;
      conn.close();
      if (!reset) {
        auto reading = frames_until_close(&s);
        const auto frames = co_await std::move(reading);
        for (const auto& f : frames) relay_saw.push_back(std::string(wsproto::debug_name(f.kind)));
      }
      auto freeing = until([&] { return kept.in_use() == 0; });
      co_await std::move(freeing);
      r.io.stop();
    }, asio::detached);
    r.io.run_for(20s);
    EXPECT_EQ(to_workload, "hi") << reset;
    EXPECT_TRUE(workload_saw_end) << reset;
    EXPECT_EQ(relay_saw, reset ? std::vector<std::string>{} : std::vector<std::string>{"Close"}) << reset;
    EXPECT_EQ(kept.in_use(), 0u) << reset;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("handler error"), std::string::npos) << line;
  }
}

}  // namespace
