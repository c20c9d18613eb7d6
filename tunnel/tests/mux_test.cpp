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
