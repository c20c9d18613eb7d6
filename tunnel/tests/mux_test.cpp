#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mux_testing.hpp"
#include "tunnel/mux.hpp"

namespace {

using namespace tunnel_test;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

awaitable<std::vector<std::uint8_t>> read_to_end(tunnel::MuxStream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    out.insert(out.end(), buf, buf + n);
    if (ec == asio::error::eof) co_return out;
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return out;
  }
}

// Echoes one stream until its end, then closes our side.
awaitable<void> echo_stream(tunnel::MuxStream s) {
  std::vector<std::uint8_t> buf(20000);
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) break;
    if (co_await s.write_all(asio::buffer(buf.data(), n))) break;
  }
  co_await s.shutdown();
}

awaitable<void> echo_server(tunnel::Mux server) {
  for (;;) {
    auto s = co_await server.accept();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

awaitable<void> write_then_close(tunnel::MuxStream& s, const std::vector<std::uint8_t>& data) {
  EXPECT_FALSE(co_await s.write_all(asio::buffer(data)));
  EXPECT_FALSE(co_await s.shutdown());
}

awaitable<void> round_trip(tunnel::MuxStream s, std::uint32_t seed, std::size_t size, int& finished) {
  auto data = pattern(size, seed);
  asio::co_spawn(co_await asio::this_coro::executor, write_then_close(s, data), asio::detached);
  auto back = co_await read_to_end(s);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "stream " << s.id();
  ++finished;
}

awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(use_awaitable);
}

// Streams carry bytes both ways, intact, on one or several threads.
TEST(Mux, EchoesManyStreamsBothWays) {
  for (int threads : {1, 3}) {
    run(
        []() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto [client, server] = mux_pair(ex);
          constexpr int kStreams = 6;
          asio::co_spawn(ex, echo_server(server), asio::detached);
          int finished = 0;
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await client.open_stream();
            EXPECT_TRUE(s.has_value());
            EXPECT_EQ(s->id(), static_cast<std::uint32_t>(2 * i + 1));
            asio::co_spawn(ex, round_trip(std::move(*s), i, 1 << 20, finished), asio::detached);
          }
          while (finished < kStreams) co_await sleep_ms(5);
        },
        threads);
  }
}

}  // namespace
