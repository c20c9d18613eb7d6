#include "corvind/supervisor/data_streams.hpp"

#include <gtest/gtest.h>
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
using corvind::supervisor::WorkspaceShares;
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

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// A response that comes one byte every `every`, then the end of it.
asio::awaitable<void> answer_slowly(tcp::socket conn, std::string response, std::chrono::milliseconds every) {
  for (char c : response) {
    auto waiting = pause(every);
    co_await std::move(waiting);
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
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

// A workspace whose workload keeps the streams the relay has ended may keep
// only its share of them: beyond it a new stream for it is refused with one
// empty close frame, while another workspace's stream is still relayed. The
// streams the relay still uses are not limited.
TEST(DataStreams, OneWorkspaceKeepsNoMoreEndedStreamsThanItsShare) {
  Relayed r;
  r.options.shares = std::make_shared<WorkspaceShares>(2);
  auto busy = r.listen(kBusy);  // accepts and never answers nor closes
  auto other = r.listen(kOther);
  r.serve();
  std::size_t relayed_open = 0;
  std::vector<std::string> refused_frames;
  std::string other_got;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    // Three streams in use, more than the share: all relayed.
    std::vector<tunnel::MuxStream> held;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < 3; ++i) {
      auto opening = open_relayed(&r.relay, kBusy, {});
      held.push_back(co_await std::move(opening));
      auto accepting = busy.async_accept(asio::use_awaitable);
      conns.push_back(co_await std::move(accepting));
      ++relayed_open;
    }
    // The relay ends two of them; the workload keeps them.
    for (int i = 0; i < 2; ++i) {
      const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
      auto closing = tunnel::stream::send_frame(held[static_cast<std::size_t>(i)], close);
      (void)co_await std::move(closing);
      char c;
      auto [ec, n] = co_await conns[static_cast<std::size_t>(i)].async_read_some(
          asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      (void)n;
      EXPECT_EQ(ec, asio::error::eof);
    }
    auto fourth = open_relayed(&r.relay, kBusy, {});
    auto refused = co_await std::move(fourth);
    auto reading = frames_until_end(&refused);
    for (const auto& f : co_await std::move(reading))
      refused_frames.push_back(std::string(wsproto::debug_name(f.kind)) + ":" + std::to_string(f.payload.size()));
    const std::string hello = "hello";
    auto fifth = open_relayed(&r.relay, kOther, {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}});
    auto served = co_await std::move(fifth);
    auto accepting = other.async_accept(asio::use_awaitable);
    tcp::socket conn = co_await std::move(accepting);
    char buf[16];
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    other_got.assign(buf, n);
    r.io.stop();
  }, asio::detached);
  r.io.run_for(20s);
  EXPECT_EQ(relayed_open, 3u);
  EXPECT_EQ(refused_frames, (std::vector<std::string>{"Close:0"}));
  EXPECT_EQ(other_got, "hello");
}

// Once the relay has ended its side, a workload that sends nothing for the
// quiet period loses its stream; one that keeps sending, however slowly, is
// relayed to its end.
TEST(DataStreams, QuietAfterTheRelayEndedEndsTheStreamAKeptResponseRunsOn) {
  Relayed r;
  r.options.quiet_after_relay_end = 1s;
  auto silent = r.listen(kBusy);
  auto talking = r.listen(kOther);
  r.serve();
  const std::string kSlow = "abcdefghij";  // one byte every 250 ms: 2.5 times the quiet period
  bool silent_ended = false;
  bool silent_conn_closed = false;
  std::string response;
  std::vector<std::string> last_kind;
  const wsproto::Frame close{0, wsproto::FrameKind::Close, {}};
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    auto opening = open_relayed(&r.relay, kBusy, {close});
    auto s = co_await std::move(opening);
    auto accepting = silent.async_accept(asio::use_awaitable);
    tcp::socket conn = co_await std::move(accepting);
    auto reading = frames_until_end(&s);
    (void)co_await std::move(reading);
    silent_ended = true;
    char c;
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    silent_conn_closed = ec == asio::error::eof;
  }, asio::detached);
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    auto opening = open_relayed(&r.relay, kOther, {close});
    auto s = co_await std::move(opening);
    auto accepting = talking.async_accept(asio::use_awaitable);
    tcp::socket conn = co_await std::move(accepting);
    asio::co_spawn(r.io, answer_slowly(std::move(conn), kSlow, 250ms), asio::detached);
    auto reading = frames_until_end(&s);
    for (const auto& f : co_await std::move(reading)) {
      response.append(f.payload.begin(), f.payload.end());
      last_kind = {std::string(wsproto::debug_name(f.kind))};
    }
    r.io.stop();
  }, asio::detached);
  r.io.run_for(20s);
  EXPECT_TRUE(silent_ended);
  EXPECT_TRUE(silent_conn_closed);
  EXPECT_EQ(response, kSlow);
  EXPECT_EQ(last_kind, std::vector<std::string>{"Close"});
}

}  // namespace
