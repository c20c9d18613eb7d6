// The multiplexer's data path: throughput of 1 and 64 streams between our
// client and server Mux over a Unix socket pair and over loopback TCP, the
// round-trip time of a 64-byte request and reply on one stream, and the heap
// held by 512 idle streams. bench/mux_compare.sh runs this next to the same
// measurements of Go's hashicorp yamux (bench/go/yamux_bench) and prints
// the ratios.
//
// MUX_BENCH_THREADS (default 1) threads run the io_context that carries both
// sides.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tunnel/mux.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Each throughput iteration moves kTotal (256 MiB) split evenly over the streams, written and read
// in kChunk (64 KiB) pieces; with 64 streams each carries 4 MiB, or 64 chunks.
constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 64u << 10;

// CPU seconds (user and system) this process has used.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int threads() {
  const char* v = std::getenv("MUX_BENCH_THREADS");
  // atoi yields 0 for text that is not a number, and std::max raises that, and any negative value,
  // to one thread.
  return v ? std::max(1, std::atoi(v)) : 1;
}

struct Pair {
  tunnel::Mux client;
  tunnel::Mux server;
};

// Without tcp, connect_pair gives two already-connected sockets with no listener. With tcp, the
// acceptor binds port 0 on loopback to get a free port, and the synchronous connect completes
// before accept because the kernel queues the connection.
Pair make_pair(asio::io_context& io, bool tcp) {
  auto ex = io.get_executor();
  if (!tcp) {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    return {tunnel::Mux(ex, tunnel::make_transport(std::move(a)), tunnel::Side::Client),
            tunnel::Mux(ex, tunnel::make_transport(std::move(b)), tunnel::Side::Server)};
  }
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  // Disabling Nagle on both ends stops small frames, such as the 64-byte round trips, from being
  // held back.
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {tunnel::Mux(ex, tunnel::make_transport(std::move(a)), tunnel::Side::Client),
          tunnel::Mux(ex, tunnel::make_transport(std::move(b)), tunnel::Side::Server)};
}

// The calling thread plus threads() - 1 extra threads all run io; the function returns only after
// io is stopped or runs out of work and every extra thread has been joined.
void run_io(asio::io_context& io) {
  std::vector<std::thread> extra;
  for (int i = 1; i < threads(); ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
}

// Reads until want bytes arrive or an error occurs, and an error also counts as done; left counts
// the receiving streams still running, and the last one to finish records the end time and stops
// io, which ends run_io.
awaitable<void> sink(tunnel::MuxStream s, std::size_t want, std::atomic<int>& left, Clock::time_point& end,
                     asio::io_context& io) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (got < want) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) break;
    got += n;
  }
  if (--left == 0) {
    end = Clock::now();
    io.stop();
  }
}

// A truthy result from write_all ends the sending loop early.
awaitable<void> source(tunnel::MuxStream s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x42);
  for (std::size_t sent = 0; sent < total; sent += kChunk)
    if (co_await s.write_all(asio::buffer(buf))) break;
  // Held until the run is over, so nothing closes early.
  std::uint8_t byte;
  // No byte is ever sent back, so this read keeps the stream open until io is stopped.
  co_await s.read_some(asio::buffer(&byte, 1));
}

// Accepts exactly streams streams and spawns a sink for each; if an accept fails, no more are
// taken, and those streams never decrement left.
awaitable<void> accept_sinks(tunnel::Mux server, int streams, std::size_t per, std::atomic<int>& left,
                             Clock::time_point& end, asio::io_context& io) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await server.accept();
    if (!s) co_return;
    asio::co_spawn(io, sink(std::move(*s), per, left, end, io), asio::detached);
  }
}

awaitable<void> open_sources(tunnel::Mux client, int streams, std::size_t per, asio::io_context& io) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await client.open_stream();
    if (!s) co_return;
    asio::co_spawn(io, source(std::move(*s), per), asio::detached);
  }
}

// range(0) chooses TCP (1) or Unix (0), and range(1) the stream count. start is taken before
// make_pair, so connection setup falls inside the timed span that ends at the last sink's end.
void BM_Throughput(benchmark::State& state) {
  const bool tcp = state.range(0) != 0;
  const int streams = static_cast<int>(state.range(1));
  double best = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    asio::io_context io;
    std::atomic<int> left{streams};
    Clock::time_point end;
    const std::size_t per = kTotal / streams;
    auto start = Clock::now();
    {
      // The inner block ends the local Mux handles before run_io; the spawned coroutines keep
      // their own copies, since they take Mux by value.
      auto [client, server] = make_pair(io, tcp);
      asio::co_spawn(io, accept_sinks(server, streams, per, left, end, io), asio::detached);
      asio::co_spawn(io, open_sources(client, streams, per, io), asio::detached);
    }
    run_io(io);
    cpu += cpu_seconds() - cpu0;
    double secs = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(secs);
    // MiB/s: 256 MiB in 0.5 s gives 512.
    best = std::max(best, kTotal / secs / (1 << 20));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["best_MiB/s"] = best;
  // CPU time of both sides per GiB moved: steadier than wall time on a busy machine.
  state.counters["cpu_ms/GiB"] = cpu * 1000 / (static_cast<double>(state.iterations()) * kTotal / (1 << 30));
  state.SetLabel(std::string(tcp ? "tcp" : "unix") + "/" + std::to_string(streams));
}
BENCHMARK(BM_Throughput)
    ->Args({0, 1})
    ->Args({0, 64})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// async_read waits for all 64 bytes, not a partial read, before echoing them back; any error ends
// the loop.
awaitable<void> echo64(tunnel::Mux server) {
  auto s = co_await server.accept();
  if (!s) co_return;
  std::uint8_t buf[64];
  for (;;) {
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    if (co_await s->write_all(asio::buffer(buf))) co_return;
  }
}

// Each round is timed from the write to the complete 64-byte reply; stopping io at the end ends
// run_io even though echo64 is still waiting. us keeps samples across iterations.
awaitable<void> ping64(tunnel::Mux client, int rounds, std::vector<double>& us, asio::io_context& io) {
  auto s = co_await client.open_stream();
  if (!s) co_return;
  std::uint8_t buf[64] = {};
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (co_await s->write_all(asio::buffer(buf))) break;
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  io.stop();
}

void BM_Rtt64(benchmark::State& state) {
  const bool tcp = state.range(0) != 0;
  std::vector<double> us;
  for (auto _ : state) {
    asio::io_context io;
    {
      auto [client, server] = make_pair(io, tcp);
      asio::co_spawn(io, echo64(server), asio::detached);
      asio::co_spawn(io, ping64(client, 20000, us, io), asio::detached);
    }
    run_io(io);
  }
  // Percentiles are read by index from the sorted samples: with 20000 samples p50 is element 10000
  // and p99 is element 19800.
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.SetLabel(tcp ? "tcp" : "unix");
}
BENCHMARK(BM_Rtt64)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reading 64 bytes makes each stream carry data before it is stored in held, which keeps it alive.
awaitable<void> hold_accepted(tunnel::Mux server, int n, std::vector<tunnel::MuxStream>& held) {
  for (int i = 0; i < n; ++i) {
    auto s = co_await server.accept();
    if (!s) co_return;
    std::uint8_t buf[64];
    co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(use_awaitable));
    held.push_back(std::move(*s));
  }
}

// When open_stream fails, the loop waits 1 ms and retries without counting the attempt, so n
// streams are opened; each sends 64 bytes and is kept in held.
awaitable<void> open_idle(tunnel::Mux client, int n, std::vector<tunnel::MuxStream>& held) {
  std::uint8_t buf[64] = {};
  for (int i = 0; i < n;) {
    auto s = co_await client.open_stream();
    if (!s) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(use_awaitable);
      continue;
    }
    co_await s->write_all(asio::buffer(buf));
    held.push_back(std::move(*s));
    ++i;
  }
}

// Heap held by 512 streams that each carried 64 bytes and now sit idle, both
// ends of the connection counted.
void BM_IdleStreams512(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    std::vector<tunnel::MuxStream> a, b;
    auto [client, server] = make_pair(io, false);
    // Running for 50 ms first lets connection setup finish allocating before the baseline reading;
    // uordblks is glibc's count of bytes in allocated chunks.
    io.run_for(std::chrono::milliseconds(50));
    const auto before = mallinfo2().uordblks;
    asio::co_spawn(io, hold_accepted(server, 512, b), asio::detached);
    asio::co_spawn(io, open_idle(client, 512, a), asio::detached);
    while (b.size() < 512) io.run_for(std::chrono::milliseconds(10));
    io.run_for(std::chrono::milliseconds(50));
    const auto after = mallinfo2().uordblks;
    // Client and server share this process, so the difference covers both ends; a 1 MiB rise gives
    // 1024 KiB and 2048 B per stream.
    state.counters["heap_KiB"] = static_cast<double>(after - before) / 1024;
    state.counters["per_stream_B"] = static_cast<double>(after - before) / 512;
  }
}
BENCHMARK(BM_IdleStreams512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
