// The process's asynchronous runtime: one io_context driven by the main thread
// for the main body, a pool of worker threads for the tasks the main body
// starts, and a bounded pool for blocking work. Neither pool starts a thread
// before it has work: an idle daemon holds only the threads its idle work needs.
//
// The entry builds one Runtime and registers it with `set_current`; code that
// needs to start a task or run blocking work asks `current()`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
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

// A pool of threads that run one io_context. Its threads start only when work
// is queued and none is free, up to `max_threads`, and a thread that has found
// no work for `idle` ends, down to `keep` threads once any has started. A pool
// whose io_context holds timers or sockets keeps one thread (their completions
// need a thread waiting in the io_context); a pool that only runs queued jobs
// keeps none. Work goes in through get_executor() (post, co_spawn, I/O
// objects); run_blocking and run_blocking_detached take the pool itself.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads, std::chrono::steady_clock::duration idle = std::chrono::seconds(10),
                      std::size_t keep = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  class executor_type {
   public:
    explicit executor_type(ThreadPool* pool) noexcept : pool_(pool) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->ctx_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
      pool_->queued();
      asio::post(pool_->ctx_.get_executor(),
                 [pool = pool_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
                   Busy busy(pool);
                   std::move(f)();
                 });
    }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    ThreadPool* pool_;
  };

  executor_type get_executor() noexcept { return executor_type(this); }

  // Starts the threads the pool keeps now rather than with the first work:
  // std::system_error when the system refuses one.
  void start_kept();

  // Ends the threads; work still queued is dropped. Idempotent.
  void stop();

  // Threads running now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  // Marks a job as running for the thread that runs it.
  struct Busy {
    explicit Busy(ThreadPool* pool);
    ~Busy();
    ThreadPool* pool;
  };

  void queued();
  void start_thread_locked();
  void run_thread();
  void join_finished_locked();

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  const std::size_t max_;
  const std::size_t keep_;
  const std::chrono::steady_clock::duration idle_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;  // threads started and not yet retired
  std::size_t busy_ = 0;     // jobs running
  std::size_t pending_ = 0;  // jobs queued, not yet started
  // The most jobs that ran at once since trim_mark_.
  std::size_t peak_busy_ = 0;
  std::chrono::steady_clock::time_point trim_mark_ = std::chrono::steady_clock::now();
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// The pool for blocking work: jobs only, so an idle daemon holds none of its threads.
using BlockingPool = ThreadPool;

class Runtime {
 public:
  // Up to `workers` worker threads and `blocking_threads` blocking ones. One
  // worker starts here (std::system_error when the system refuses it), the
  // others only on demand.
  explicit Runtime(std::size_t workers, std::size_t blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context() { return main_; }
  // Tasks run here may hold timers and sockets: one worker thread stays to wait
  // for them; the others end after a while idle.
  asio::any_io_executor workers() { return workers_.get_executor(); }
  ThreadPool& worker_pool() { return workers_; }
  BlockingPool& blocking_pool() { return blocking_; }

  // Stops the worker threads; tasks still pending are dropped.
  void shutdown();

  static Runtime* current();
  static void set_current(Runtime* rt);

 private:
  asio::io_context main_;
  ThreadPool workers_;
  BlockingPool blocking_;
};

// Runs `f` on the blocking pool; the awaiting coroutine resumes on its own
// executor with f's result.
//
// GCC 12 destroys a temporary with a non-trivial destructor twice when it is
// created inside a co_await expression. Pass a named callable: `f` is taken by
// reference and copied (or moved) into the spawned frame by an ordinary call.
namespace detail {
// The spawned frame owns its callable: a coroutine's parameters are copies.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> call_owned(Fn fn) {
  co_return fn();
}
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(BlockingPool& pool, F&& f) {
  return asio::co_spawn(pool.get_executor(), detail::call_owned(std::decay_t<F>(std::forward<F>(f))),
                        asio::use_awaitable);
}

}  // namespace support
