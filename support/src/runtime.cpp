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

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::steady_clock::duration idle, std::size_t keep)
    : max_(max_threads == 0 ? 1 : max_threads), keep_(std::min(keep, max_)), idle_(idle) {
  guard_.emplace(ctx_.get_executor());
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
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

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return running_;
}

namespace {
// The pool this thread belongs to, if any.
thread_local const ThreadPool* t_thread_of = nullptr;
}  // namespace

ThreadPool::Busy::Busy(ThreadPool* p) : pool(p) {
  std::lock_guard lock(pool->mu_);
  if (pool->pending_ > 0) --pool->pending_;
  ++pool->busy_;
  pool->peak_busy_ = std::max(pool->peak_busy_, pool->busy_);
}

ThreadPool::Busy::~Busy() {
  std::lock_guard lock(pool->mu_);
  --pool->busy_;
}

// A thread starts only when every running one is taken by a job, started or
// queued: the work that a free thread would pick up does not start another.
// Work that a pool thread queues, from a job or from the completion of a timer
// or socket operation (a coroutine on the pool resuming there), runs on that
// thread once it returns to the pool.
void ThreadPool::queued() {
  std::lock_guard lock(mu_);
  ++pending_;
  // A thread that ended keeps its stack until it is joined.
  if (!finished_.empty()) join_finished_locked();
  if (stopped_ || running_ >= max_ || running_ >= busy_ + pending_) return;
  if (t_thread_of == this && running_ > 0) return;
  start_thread_locked();
}

void ThreadPool::start_kept() {
  std::lock_guard lock(mu_);
  while (!stopped_ && running_ < keep_) {
    threads_.emplace_back([this] { run_thread(); });
    ++running_;
  }
}

void ThreadPool::start_thread_locked() {
  // A thread that cannot be created leaves the job to the threads there are;
  // with none, it waits for the next one that can be.
  try {
    threads_.emplace_back([this] { run_thread(); });
    ++running_;
    // The count of threads needed is measured afresh from here.
    trim_mark_ = std::chrono::steady_clock::now();
    peak_busy_ = busy_;
  } catch (const std::system_error&) {
  }
}

void ThreadPool::run_thread() {
  t_thread_of = this;
  bool kept = false;
  for (;;) {
    // A thread the pool keeps waits in the io_context without a deadline: an
    // idle daemon's kept worker then sleeps until its timers or sockets have
    // something, instead of waking once a second to look at the clock.
    const std::size_t ran = kept ? ctx_.run_one() : ctx_.run_one_for(idle_);
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (!kept) {
      // Work that trickles in (a heartbeat every few seconds) reaches every
      // waiting thread in turn, so none of them ever waits a whole idle period
      // in vain. A pool that never had all its threads busy at once over an
      // idle period has one too many.
      bool surplus = false;
      const auto now = std::chrono::steady_clock::now();
      if (now - trim_mark_ >= idle_) {
        surplus = peak_busy_ < running_;
        trim_mark_ = now;
        peak_busy_ = busy_;
      }
      if ((ran == 0 || surplus) && running_ > keep_ && running_ > busy_ + pending_) {
        --running_;
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    kept = running_ <= keep_;
  }
}

void ThreadPool::join_finished_locked() {
  for (const auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    // It has left its loop: the join waits only for its last instructions.
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

// The worker the pool keeps, for the timers and sockets of the tasks it runs,
// starts here, so that a system that refuses threads is reported before the
// command line is read; every other thread starts when work is queued.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : main_(1), workers_(workers, std::chrono::seconds(10), 1), blocking_(blocking_threads) {
  workers_.start_kept();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  workers_.stop();
  main_.stop();
  blocking_.stop();
}

Runtime* Runtime::current() { return g_current; }
void Runtime::set_current(Runtime* rt) { g_current = rt; }

}  // namespace support
