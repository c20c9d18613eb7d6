// What the data-stream tests share: the real handler between two in-process
// multiplexers (a relay and a host on one in-memory pipe), workloads that
// listen on 127.0.0.1, and the relay's side of a stream.
#pragma once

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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvind/supervisor/data_streams.hpp"
#include "tunnel/mock.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace data_stream_rig {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvind::supervisor::DataStreamOptions;
using corvind::supervisor::WorkspaceEntry;
using corvind::supervisor::WorkspaceTable;

inline const wsproto::Uuid kBusy = *wsproto::Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const wsproto::Uuid kOther = *wsproto::Uuid::parse("22222222-2222-4222-8222-222222222222");

// A relay (server side) and a host (client side) on one in-memory pipe, the
// host handing every stream to handle_data_stream with `options`, and a
// workload listening for each workspace of the table. A stream the host's
// stream limit refuses is counted and reaches options.kept, as in a session.
struct Relayed {
  asio::io_context io;
  tunnel::DuplexPipe pipe = tunnel::make_duplex_pipe(io.get_executor());
  tunnel::Mux host{io.get_executor(), std::move(pipe.client), tunnel::Side::Client, host_options()};
  tunnel::Mux relay{io.get_executor(), std::move(pipe.server), tunnel::Side::Server};
  std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
  DataStreamOptions options;
  std::size_t limit_refusals = 0;
  std::size_t kept_ended = 0;  // kept streams ended to free a place

  tunnel::MuxOptions host_options() {
    tunnel::MuxOptions o;
    o.on_limit_refusal = [this] {
      ++limit_refusals;
      if (options.kept && options.kept->end_one()) ++kept_ended;
    };
    return o;
  }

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

inline wsproto::Frame open_frame(const wsproto::Uuid& workspace) {
  const std::string json = R"({"workspace":")" + workspace.to_string() + R"(","channel":"http"})";
  return wsproto::Frame{0, wsproto::FrameKind::Open, std::vector<std::uint8_t>(json.begin(), json.end())};
}

// Opens a relayed stream to `workspace` and sends `frames` after the open frame.
inline asio::awaitable<tunnel::MuxStream> open_relayed(tunnel::Mux* relay, wsproto::Uuid workspace,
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
inline asio::awaitable<std::vector<wsproto::Frame>> frames_until_end(tunnel::MuxStream* s) {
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
inline asio::awaitable<std::vector<wsproto::Frame>> frames_until_close(tunnel::MuxStream* s) {
  std::vector<wsproto::Frame> got;
  for (;;) {
    auto reading = tunnel::stream::recv_frame(*s);
    auto next = co_await std::move(reading);
    if (!next || !*next) co_return got;
    got.push_back(std::move(**next));
    if (got.back().kind == wsproto::FrameKind::Close) co_return got;
  }
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Waits until `done()` holds, looking every millisecond (the state it reads
// has no event of its own).
inline asio::awaitable<void> until(std::function<bool()> done) {
  while (!done()) {
    auto waiting = pause(std::chrono::milliseconds(1));
    co_await std::move(waiting);
  }
}

// As open_relayed, but a relay with many streams not yet acknowledged opens
// again once the host has taken some.
inline asio::awaitable<tunnel::MuxStream> open_with_retry(tunnel::Mux* relay, wsproto::Uuid workspace,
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

// Accepts every connection, answers what the relay sent with "re:" and the
// same bytes, and closes.
inline asio::awaitable<void> answer_one(tcp::socket c) {
  char buf[256];
  auto [rec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  const std::string reply = "re:" + std::string(buf, n);
  (void)co_await asio::async_write(c, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

inline asio::awaitable<void> answer_every_connection(tcp::acceptor* a) {
  for (;;) {
    auto [ec, conn] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), answer_one(std::move(conn)), asio::detached);
  }
}

inline std::vector<std::string> kinds_and_sizes(const std::vector<wsproto::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(std::string(wsproto::debug_name(f.kind)) + ":" + std::to_string(f.payload.size()));
  return out;
}

inline std::string data_of(const std::vector<wsproto::Frame>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (f.kind == wsproto::FrameKind::Data) out.append(f.payload.begin(), f.payload.end());
  return out;
}

}  // namespace data_stream_rig
