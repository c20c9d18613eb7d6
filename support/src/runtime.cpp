#include "support/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <fstream>
#include <sstream>

#include "support/quote.hpp"

namespace support {
namespace {

Runtime* g_current = nullptr;

std::optional<std::size_t> cgroup_cpu_limit() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty()) return std::nullopt;
  // The quota of any ancestor limits us too; take the smallest.
  std::optional<std::size_t> best;
  while (true) {
    std::ifstream f("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      long long q = 0;
      auto [p, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
      if (ec == std::errc{} && q > 0) {
        auto cpus = static_cast<std::size_t>((q + period - 1) / period);
        if (!best || cpus < *best) best = cpus;
      }
    }
    if (path == "/" || path.empty()) break;
    auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::size_t available_cpus() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto limit = cgroup_cpu_limit(); limit && *limit < n) n = *limit;
  return n == 0 ? 1 : n;
}

std::expected<std::size_t, std::string> worker_count_for(std::optional<std::string_view> value) {
  if (!value) return available_cpus();
  std::string_view v = *value;
  auto bad = [&] {
    return std::unexpected(std::string(kWorkerThreadsVar) + " must be a positive whole number, got " +
                           quoted(v));
  };
  if (v.empty()) return bad();
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size() || n == 0) return bad();
  return n;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle)
    : max_(max_threads == 0 ? 1 : max_threads), idle_(idle) {
  guard_.emplace(ctx_.get_executor());
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    guard_.reset();
    ctx_.stop();
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return running_;
}

namespace {
// The pool whose job this thread is running, if any.
thread_local const BlockingPool* t_running_for = nullptr;
}  // namespace

BlockingPool::Busy::Busy(BlockingPool* p) : pool(p) {
  t_running_for = pool;
  std::lock_guard lock(pool->mu_);
  if (pool->pending_ > 0) --pool->pending_;
  ++pool->busy_;
}

BlockingPool::Busy::~Busy() {
  t_running_for = nullptr;
  std::lock_guard lock(pool->mu_);
  --pool->busy_;
}

// A thread starts only when every running one is taken by a job, started or
// queued: the work that a free thread would pick up does not start another.
// Work that a job queues for its own continuation (a coroutine on the pool
// resuming there) runs on the job's thread once the job returns.
void BlockingPool::queued() {
  std::lock_guard lock(mu_);
  ++pending_;
  if (stopped_ || running_ >= max_ || running_ >= busy_ + pending_) return;
  if (t_running_for == this && running_ > 0) return;
  join_finished_locked();
  start_thread_locked();
}

void BlockingPool::start_thread_locked() {
  // A thread that cannot be created leaves the job to the threads there are;
  // with none, it waits for the next one that can be.
  try {
    threads_.emplace_back([this] { run_thread(); });
    ++running_;
  } catch (const std::system_error&) {
  }
}

void BlockingPool::run_thread() {
  for (;;) {
    const std::size_t ran = ctx_.run_one_for(idle_);
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Nothing for a whole idle period, and no job counts on this thread.
    if (ran == 0 && running_ > busy_ + pending_) {
      --running_;
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

void BlockingPool::join_finished_locked() {
  for (const auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    // It has left its loop: the join waits only for its last instructions.
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : main_(1), pool_(static_cast<int>(workers)), blocking_(blocking_threads) {
  guard_.emplace(pool_.get_executor());
  // Our own threads rather than asio::thread_pool's: its constructor waits forever
  // for the threads it did start when a later one cannot be created.
  try {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { pool_.run(); });
  } catch (...) {
    // The threads already started must be stopped and joined: a joinable
    // std::thread destroyed while this unwinds calls std::terminate, and the
    // caller's "Failed building the Runtime" and the reason would never be shown.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  pool_.stop();
  main_.stop();
  blocking_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Runtime* Runtime::current() { return g_current; }
void Runtime::set_current(Runtime* rt) { g_current = rt; }

}  // namespace support
