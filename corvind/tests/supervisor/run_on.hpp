// Runs one task on a test's io_context until the context has nothing left to
// do, rethrowing what the task throws; the context is ready for the next run.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace corvind_test {

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*result);
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> body) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  io.restart();
  ASSERT_TRUE(done);
}

}  // namespace corvind_test
