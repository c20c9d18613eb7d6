// Helpers for the tunnel tests: run a coroutine to completion on a fresh
// runtime with a deadline, and connected socket pairs as transports.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel/mux.hpp"

namespace tunnel_test {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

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

}  // namespace tunnel_test
