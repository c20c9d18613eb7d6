#include "support/runtime.hpp"

#include <sched.h>

#include <charconv>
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

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : main_(1), pool_(static_cast<int>(workers)), blocking_(static_cast<int>(blocking_threads)) {
  guard_.emplace(pool_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  // Our own threads rather than asio::thread_pool's: its constructor waits forever
  // for the threads it did start when a later one cannot be created.
  try {
    threads_.reserve(workers + blocking_threads);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { pool_.run(); });
    for (std::size_t i = 0; i < blocking_threads; ++i)
      threads_.emplace_back([this] { blocking_.run(); });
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
  blocking_guard_.reset();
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
