#include "support/connection_threads.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
// Private to Asio, and needed: every public I/O object that makes a context's
// reactor (a timer, a socket, a descriptor) also makes it that context's task,
// so that its threads then wait in epoll and are woken through the reactor's
// descriptor. Asking for the service itself makes the reactor and nothing else.
// (After io_context.hpp: on its own it reaches the scheduler's definitions
// before its own typedef.)
#include <boost/asio/detail/reactor.hpp>
#include <algorithm>
#include <atomic>

#include "support/runtime.hpp"

namespace support {

namespace {

std::atomic<ConnectionThreads*> g_made{nullptr};

struct StopAtExit {
  ConnectionThreads* threads;
  ~StopAtExit() {
    if (!threads) return;
    threads->data.stop();
    threads->connection.stop();
  }
};

}  // namespace

ConnectionThreads* connection_threads() {
  static ConnectionThreads* const threads = []() -> ConnectionThreads* {
    const std::size_t cpus = available_cpus();
    if (cpus < 2) return nullptr;
    auto* made = new ConnectionThreads(std::min(cpus - 1, kMaxDataThreads));
    g_made.store(made, std::memory_order_release);
    return made;
  }();
  static const StopAtExit stop_at_exit{threads};
  return threads;
}

void stop_connection_threads() {
  ConnectionThreads* threads = g_made.load(std::memory_order_acquire);
  if (!threads) return;
  threads->data.stop();
  threads->connection.stop();
}

boost::asio::any_io_executor connection_executor(const IoThreads::Lease& driver, boost::asio::any_io_executor own) {
  namespace asio = boost::asio;
  if (!driver) return own;
  asio::use_service<asio::detail::reactor>(asio::query(own, asio::execution::context));
  return driver.executor();
}

}  // namespace support
