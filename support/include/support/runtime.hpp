// The process's asynchronous runtime: one io_context driven by the main thread
// for the main body, one io_context run by the worker threads for the tasks the
// main body starts, and a bounded pool for blocking work.
//
// The entry builds one Runtime and registers it with `set_current`; code that
// needs to start a task or run blocking work asks `current()`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace support {

namespace asio = boost::asio;

inline constexpr std::string_view kWorkerThreadsVar = "CORVIND_WORKER_THREADS";

// The CPUs this process may use: the affinity mask, lowered by a cgroup v2 CPU
// quota; 1 when neither can be read.
std::size_t available_cpus();

// The worker count for the variable's value (nullopt: unset): a positive whole
// number, else the error text that names the variable and the value.
std::expected<std::size_t, std::string> worker_count_for(std::optional<std::string_view> value);

class Runtime {
 public:
  explicit Runtime(std::size_t workers, std::size_t blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context() { return main_; }
  asio::any_io_executor workers() { return pool_.get_executor(); }
  // A bounded pool: `blocking_threads` threads run it.
  asio::io_context& blocking_pool() { return blocking_; }

  // Stops the worker threads; tasks still pending are dropped.
  void shutdown();

  static Runtime* current();
  static void set_current(Runtime* rt);

 private:
  asio::io_context main_;
  asio::io_context pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  // The worker threads and the blocking pool's threads.
  std::vector<std::thread> threads_;
};

// Runs `f` on the blocking pool; the awaiting coroutine resumes on its own
// executor with f's result.
//
// GCC 12 destroys a temporary with a non-trivial destructor twice when it is
// created inside a co_await expression. Pass a named callable: `f` is taken by
// reference and copied (or moved) into the spawned frame by an ordinary call.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(asio::io_context& pool,
                                                                     F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return asio::co_spawn(
      pool.get_executor(),
      [fn = std::decay_t<F>(std::forward<F>(f))]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace support
