// Helpers for the tunnel tests: run a coroutine to completion on a fresh
// runtime with a deadline, and connected socket pairs as transports.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel/mux.hpp"
#include "tunnel_testing.hpp"

// Fatal assertions for coroutine bodies (gtest's ASSERT_* use `return`).
#define CO_ASSERT_TRUE(c)                             \
  if (!(c)) {                                         \
    ADD_FAILURE() << "expected true: " #c;            \
    co_return;                                        \
  }
#define CO_ASSERT_FALSE(c)                            \
  if (c) {                                            \
    ADD_FAILURE() << "expected false: " #c;           \
    co_return;                                        \
  }

namespace tunnel_test {

namespace asio = boost::asio;

// A yamux header as a raw peer reads it (big-endian fields).
struct RawHead {
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t id;
  std::uint32_t len;
};
inline RawHead raw_head(const std::uint8_t* p) {
  auto u32 = [](const std::uint8_t* q) {
    return std::uint32_t(q[0]) << 24 | std::uint32_t(q[1]) << 16 | std::uint32_t(q[2]) << 8 | q[3];
  };
  return {p[1], static_cast<std::uint16_t>(p[2] << 8 | p[3]), u32(p + 4), u32(p + 8)};
}
using Socket = asio::local::stream_protocol::socket;

// How long a peer may acknowledge nothing before its connection is cut, while
// it runs and while the host closes it: shortened as the test build allows
// for the scope's life, so a test sees the cut without waiting 45 s.
struct StallBound : tunnel::testing::ScopedMs {
  explicit StallBound(std::chrono::milliseconds ms) : ScopedMs("CORVIND_TEST_WRITE_STALL_MS", ms) {}
};

// Runs `body` (an awaitable factory) on an io_context driven by `threads`
// threads; fails the test if it has not finished within `limit`.
template <class F>
void run(F&& body, int threads = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<F>(body)(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : extra) t.join();
  ASSERT_TRUE(done) << "test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

inline std::pair<Socket, Socket> socket_pair(const asio::any_io_executor& ex) {
  Socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

// A client and a server Mux over one socket pair.
struct MuxPair {
  tunnel::Mux client;
  tunnel::Mux server;
};

inline MuxPair mux_pair(const asio::any_io_executor& ex) {
  auto [a, b] = socket_pair(ex);
  return MuxPair{tunnel::Mux(ex, tunnel::make_transport(std::move(a)), tunnel::Side::Client),
                 tunnel::Mux(ex, tunnel::make_transport(std::move(b)), tunnel::Side::Server)};
}

// A condition a test waits for: whoever may have made it true calls
// notify() (from any thread), and wait(holds) completes once holds() is true,
// woken by those calls rather than by a clock. A notice sent while nobody
// waits is kept, so none is lost between a check and the wait.
class Condition {
 public:
  explicit Condition(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  template <class Pred>
  asio::awaitable<void> wait(Pred holds) {
    while (!holds()) co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// A count that tasks on any thread add to and a test waits on.
struct Tally {
  explicit Tally(const asio::any_io_executor& ex) : changed(ex) {}
  void add() {
    ++n;
    changed.notify();
  }
  asio::awaitable<void> reach(int k) {
    co_await changed.wait([this, k] { return n >= k; });
  }
  std::atomic<int> n = 0;
  Condition changed;
};

// Lets the completions already queued on this single-threaded runtime run,
// and those they queue in turn.
inline asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

using asio::awaitable;
using asio::use_awaitable;

inline awaitable<std::vector<std::uint8_t>> read_to_end(tunnel::MuxStream* s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    auto [ec, n] = co_await s->read_some(asio::buffer(buf));
    out.insert(out.end(), buf, buf + n);
    if (ec == asio::error::eof) co_return out;
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return out;
  }
}

// Echoes one stream until its end, then closes our side.
inline awaitable<void> echo_stream(tunnel::MuxStream s) {
  std::vector<std::uint8_t> buf(20000);
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) break;
    if (co_await s.write_all(asio::buffer(buf.data(), n))) break;
  }
  co_await s.shutdown();
}

inline awaitable<void> echo_server(tunnel::Mux server) {
  for (;;) {
    auto s = co_await server.accept();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

inline awaitable<void> write_then_close(tunnel::MuxStream* s, const std::vector<std::uint8_t>* data) {
  EXPECT_FALSE(co_await s->write_all(asio::buffer(*data)));
  EXPECT_FALSE(co_await s->shutdown());
}

// Sends `size` bytes of a seeded pattern and checks that the same come back,
// then counts itself in `finished` (shared by streams that may run on several
// threads).
inline awaitable<void> round_trip(tunnel::MuxStream s, std::uint32_t seed, std::size_t size, Tally* finished) {
  using namespace asio::experimental::awaitable_operators;
  auto data = pattern(size, seed);
  auto reader = read_to_end(&s);
  auto writer = write_then_close(&s, &data);
  auto back = co_await (std::move(reader) && std::move(writer));
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "stream " << s.id();
  finished->add();
}

inline awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(use_awaitable);
}

}  // namespace tunnel_test
