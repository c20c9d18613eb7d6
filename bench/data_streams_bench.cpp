// The supervisor's data-stream code measured at library level, both ways, in
// one run, each figure beside the same transfer without the tunnel:
//   relay end (this program, a thread of its own: server WebSocket, server
//   multiplexer, stream framing) -> ws:// or wss:// on 127.0.0.1 -> the host
//   side, threaded as the daemon runs one relay connection: the connection's
//   thread (client WebSocket, TLS with a test CA, client multiplexer, and
//   accept_data_streams, which serves a stream alone there) and up to three
//   data threads for the streams beside it, as many as the daemon would start
//   for the CPUs available -> TCP -> a workload of our own (a thread of its own)
// next to the same relay-side peer talking straight to the same workload over
// bare TCP and over bare TLS (the workload served over TLS itself).
//
// The workload: an echo server, a sink (reads and counts, answers its count
// and a line feed at the end of input) and a source (reads a decimal count
// and a line feed, writes that many bytes, then closes), all with TCP_NODELAY.
//
// Figures: upload (to the sink) and download (from the source) throughput with
// 1 and 64 concurrent streams, round trip of a 64-byte echo (p50, p99, one
// stream, sequential; once as the threads fall, once with all three on one CPU,
// which leaves out the wake-up of idle CPUs that dominates on virtual
// machines), CPU per GiB on the host end, and how busy the relay end was (near
// 100% it is the limit), and how busy the host's connection thread and its
// data threads were (the data threads summed: 200% is two of them fully
// busy). The relay session handshake is left out:
// it happens once per connection and moves no data.
//
//   data_streams_bench [--short]   (DATA_STREAMS_MIB: bytes per transfer, default 256;
//                                   DATA_STREAMS_ROUNDS: rounds, default 5)
//   data_streams_bench --profile upload|download|echo tcp|tls|ws|wss [1|64]
//                                  (only that transfer, 1 stream then 64 or only the count
//                                   given, or the echo, for a profiler)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvind/supervisor/control_loop.hpp"
#include "corvind/supervisor/data_streams.hpp"
#include "bench_pki.hpp"
#include "server_ws.hpp"
#include "support/endian.hpp"
#include "support/io_threads.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/spawn.hpp"
#include "tunnel/client.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace {

using bench::Pki;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr std::size_t kChunk = 64 * 1024;         // raw reads and writes
constexpr std::size_t kRecordPayload = 16 * 1024;  // payload of one data frame, as the daemon sends them
constexpr std::size_t kRecordsPerWrite = 4;        // the relay end writes 64 KiB of payload at a time
constexpr std::size_t kEchoSize = 64;

constexpr std::string_view kEchoWorkspace = "e0000000-0000-4000-8000-000000000001";
constexpr std::string_view kSinkWorkspace = "e0000000-0000-4000-8000-000000000002";
constexpr std::string_view kSourceWorkspace = "e0000000-0000-4000-8000-000000000003";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "data_streams_bench: " << what << "\n";
  std::_Exit(1);
}

double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- threads ----------------------------------------------------------------

// A single-threaded io_context on a thread of its own for the whole run.
// Named, so that a profile tells the three apart (perf report --comm).
struct Loop {
  explicit Loop(const char* name) { pthread_setname_np(thread.native_handle(), name); }
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // This thread's CPU time so far, read on the thread itself.
  double cpu() { return asio::post(io, asio::use_future([] { return thread_cpu_now(); })).get(); }
  // Restricts this thread to `cpus`.
  void pin(const cpu_set_t& cpus) {
    asio::post(io, asio::use_future([cpus] { pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus); })).get();
  }
  // Runs a coroutine here and waits for its result.
  template <class Awaitable>
  auto run(Awaitable a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// ---- test PKI -----------------------------------------------------------------


// ---- the workload ---------------------------------------------------------------

enum class Role { Echo, Sink, Source };

// Bytes the sinks have counted, over all connections.
std::atomic<std::uint64_t> g_sunk{0};
// Workload connections still being served.
std::atomic<int> g_serving{0};

template <class S>
asio::awaitable<void> end_output(S& s) {
  if constexpr (std::is_same_v<S, TlsStream>) {
    (void)co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } else {
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
}

template <class S>
asio::awaitable<void> serve_role(S& s, Role role) {
  ++g_serving;
  struct Served {
    ~Served() { --g_serving; }
  } served;
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  if (role == Role::Echo) {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto out = asio::buffer(buf.data(), n);
      auto [wec, w] = co_await asio::async_write(s, out, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  if (role == Role::Sink) {
    std::uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got += n;
      if (ec) break;
    }
    g_sunk += got;
    std::string line = std::to_string(got);
    line += '\n';
    auto out = asio::buffer(line);
    (void)co_await asio::async_write(s, out, asio::as_tuple(asio::use_awaitable));
    co_await end_output(s);
    co_return;
  }
  // Source: "<count>\n", then that many bytes.
  asio::streambuf request(64);
  auto [ec, n] = co_await asio::async_read_until(s, request, '\n', asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string line(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + static_cast<long>(n));
  const std::uint64_t count = std::stoull(line);
  for (std::uint64_t sent = 0; sent < count;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count - sent));
    auto out = asio::buffer(buf.data(), k);
    auto [wec, w] = co_await asio::async_write(s, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    sent += w;
  }
  co_await end_output(s);
}

asio::awaitable<void> serve_tcp(tcp::socket s, Role role) { co_await serve_role(s, role); }

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, Role role) {
  TlsStream s(std::move(socket), tls);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve_role(s, role);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Role role, asio::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    if (tls != nullptr) {
      asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), *tls, role), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve_tcp(std::move(socket), role), asio::detached);
    }
  }
}

struct Workload {
  Loop& loop;
  asio::ssl::context& tls;
  // Echo, sink, source; plain then TLS.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  Workload(Loop& l, asio::ssl::context& t) : loop(l), tls(t) {
    for (int i = 0; i < 6; ++i) {
      acceptors.push_back(
          std::make_unique<tcp::acceptor>(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
      asio::co_spawn(loop.io, accept_loop(*acceptors.back(), static_cast<Role>(i % 3), i >= 3 ? &tls : nullptr),
                     asio::detached);
    }
  }
  std::uint16_t port(Role role, bool over_tls) const {
    return acceptors[static_cast<std::size_t>(role) + (over_tls ? 3 : 0)]->local_endpoint().port();
  }
};

// ---- the relay end -------------------------------------------------------------

// Accepts the host's connection and serves the WebSocket upgrade; the server
// multiplexer runs on this coroutine's executor.
asio::awaitable<std::optional<tunnel::Mux>> accept_host(tcp::acceptor& acceptor, asio::ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::unique_ptr<tunnel::Transport> lower;
  if (tls != nullptr) {
    TlsStream s(std::move(socket), *tls);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    lower = tunnel::make_transport(std::move(s));
  } else {
    lower = tunnel::make_transport(std::move(socket));
  }
  auto ws = co_await bench::accept_websocket(std::move(lower));
  if (!ws) fail("WebSocket upgrade");
  co_return tunnel::Mux(ex, std::move(ws), tunnel::Side::Server);
}

// Counts the payload of incoming records without copying it (the relay end
// must not be what limits a download); keeps it only when asked to.
struct RecordReader {
  std::uint64_t payload = 0;
  bool closed = false;
  bool keep = false;
  std::string kept;

  void feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (skip_ > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
        payload += take;
        if (keep) kept.append(reinterpret_cast<const char*>(p), take);
        skip_ -= take;
        p += take;
        n -= take;
        continue;
      }
      // Length prefix, header length, header.
      std::size_t need = 8;
      if (head_.size() >= 8) need += le32(head_.data() + 4);
      const std::size_t take = std::min(need - head_.size(), n);
      head_.insert(head_.end(), p, p + take);
      p += take;
      n -= take;
      if (head_.size() < 8) continue;
      const std::size_t full = 8 + le32(head_.data() + 4);
      if (head_.size() < full) continue;
      const std::uint32_t body = support::load_be32(head_.data());
      const std::string_view header(reinterpret_cast<const char*>(head_.data() + 8), full - 8);
      if (header.find("\"close\"") != std::string_view::npos) closed = true;
      skip_ = body - (full - 4);
      head_.clear();
    }
  }

 private:
  static std::uint32_t le32(const std::uint8_t* p) { return support::load_le32(p); }
  std::vector<std::uint8_t> head_;
  std::uint64_t skip_ = 0;
};

std::vector<std::uint8_t> make_record(std::uint32_t stream, wsproto::FrameKind kind, std::vector<std::uint8_t> payload) {
  auto r = tunnel::stream::detail::encode_record(wsproto::Frame{stream, kind, std::move(payload)});
  if (!r) fail("encode record");
  return std::move(*r);
}

std::vector<std::uint8_t> text_bytes(std::string_view t) { return {t.begin(), t.end()}; }

asio::awaitable<tunnel::MuxStream> open_data_stream(tunnel::Mux mux, std::string workspace) {
  auto opening = mux.open_stream();
  auto opened = co_await std::move(opening);
  if (!opened) fail("open stream: " + opened.error().message());
  std::string open = "{\"workspace\":\"";
  open += workspace;
  open += "\",\"channel\":\"http\"}";
  const auto record = make_record(opened->id(), wsproto::FrameKind::Open, text_bytes(open));
  if (co_await opened->write_all(asio::buffer(record))) fail("open frame");
  co_return std::move(*opened);
}

// Reads records until `done` says so, or the stream ends.
template <class Done>
asio::awaitable<void> read_records(tunnel::MuxStream& s, RecordReader& reader, std::vector<std::uint8_t>& buf,
                                   Done done) {
  while (!done(reader)) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) co_return;
    reader.feed(buf.data(), n);
  }
}

// One transfer's result: bytes the other end confirmed (the sink's count, the
// download's bytes).
asio::awaitable<std::uint64_t> mux_upload(tunnel::MuxStream& s, std::uint64_t bytes) {
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t> payload(kRecordPayload, 0x5A);
  for (std::size_t i = 0; i < kRecordsPerWrite; ++i) {
    const auto r = make_record(s.id(), wsproto::FrameKind::Data, payload);
    batch.insert(batch.end(), r.begin(), r.end());
  }
  for (std::uint64_t sent = 0; sent < bytes; sent += kRecordPayload * kRecordsPerWrite) {
    if (co_await s.write_all(asio::buffer(batch))) fail("upload write");
  }
  const auto close = make_record(s.id(), wsproto::FrameKind::Close, {});
  if (co_await s.write_all(asio::buffer(close))) fail("upload close");
  RecordReader reader;
  reader.keep = true;
  std::vector<std::uint8_t> buf(4096);
  co_await read_records(s, reader, buf, [](const RecordReader& r) { return r.closed; });
  co_return reader.kept.empty() ? 0 : std::stoull(reader.kept);
}

asio::awaitable<std::uint64_t> mux_download(tunnel::MuxStream& s, std::uint64_t bytes) {
  std::string req = std::to_string(bytes);
  req += '\n';
  const auto record = make_record(s.id(), wsproto::FrameKind::Data, text_bytes(req));
  if (co_await s.write_all(asio::buffer(record))) fail("download request");
  RecordReader reader;
  std::vector<std::uint8_t> buf(256 * 1024);
  co_await read_records(s, reader, buf, [](const RecordReader& r) { return r.closed; });
  co_return reader.payload;
}

asio::awaitable<std::vector<double>> mux_echo(tunnel::MuxStream& s, int rounds) {
  const auto record = make_record(s.id(), wsproto::FrameKind::Data, std::vector<std::uint8_t>(kEchoSize, 0x42));
  RecordReader reader;
  std::vector<std::uint8_t> buf(4096);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (co_await s.write_all(asio::buffer(record))) fail("echo write");
    const std::uint64_t want = kEchoSize * static_cast<std::uint64_t>(i + 1);
    co_await read_records(s, reader, buf, [want](const RecordReader& r) { return r.payload >= want || r.closed; });
    if (reader.payload < want) fail("echo: stream ended");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

// The same three on a bare TCP or TLS connection.
template <class S>
asio::awaitable<std::uint64_t> raw_upload(S& s, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    auto out = asio::buffer(buf.data(), k);
    sent += co_await asio::async_write(s, out, asio::use_awaitable);
  }
  if constexpr (std::is_same_v<S, TlsStream>) {
    // close_notify, then the sink's reply and close_notify: the shutdown
    // completes once the sink has counted everything (its count is checked
    // through g_sunk).
    (void)co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_return bytes;
  } else {
    s.shutdown(tcp::socket::shutdown_send);
    std::string reply;
    auto dyn = asio::dynamic_buffer(reply);
    (void)co_await asio::async_read(s, dyn, asio::as_tuple(asio::use_awaitable));
    co_return reply.empty() ? 0 : std::stoull(reply);
  }
}

template <class S>
asio::awaitable<std::uint64_t> raw_download(S& s, std::uint64_t bytes) {
  std::string req = std::to_string(bytes);
  req += '\n';
  auto out = asio::buffer(req);
  co_await asio::async_write(s, out, asio::use_awaitable);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

template <class S>
asio::awaitable<std::vector<double>> raw_echo(S& s, int rounds) {
  std::vector<std::uint8_t> msg(kEchoSize, 0x42), back(kEchoSize);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

// ---- the host side ---------------------------------------------------------------

// The tunnel client path up to the multiplexer, and the supervisor's data
// streams accepted on the same executor, as a relay session starts them: the
// first stream is served there, the others on `data_threads` (when given).
asio::awaitable<std::optional<tunnel::Mux>> connect_host(std::string url, tunnel::TrustRoots roots,
                                          std::shared_ptr<corvind::supervisor::WorkspaceTable> table,
                                          support::IoThreads* data_threads) {
  auto parsed = tunnel::parse_relay_url(url);
  if (!parsed) fail("relay url");
  auto opening = tunnel::detail::open_websocket(*parsed, roots);
  auto ws = co_await std::move(opening);
  if (!ws) fail("host connect: " + ws.error().message());
  auto ex = co_await asio::this_coro::executor;
  tunnel::Mux mux(ex, std::move(*ws), tunnel::Side::Client);
  // On a strand of the connection's executor, as the daemon's session starts its accept task.
  asio::co_spawn(asio::make_strand(ex), corvind::supervisor::accept_data_streams(mux, "bench", table, 0, data_threads),
                 asio::detached);
  co_return mux;
}

// ---- the measurement -----------------------------------------------------------

enum class Path { Tcp, Tls, Ws, Wss };
constexpr Path kPaths[] = {Path::Tcp, Path::Tls, Path::Ws, Path::Wss};
enum class Op { Upload, Download };

struct Bench {
  Loop& relay;
  Loop& host;
  Loop& work;
  Workload& workload;
  asio::ssl::context& client_tls;
  tunnel::Mux ws_mux;
  tunnel::Mux wss_mux;

  struct Peers {
    std::vector<std::unique_ptr<tcp::socket>> plain;
    std::vector<std::unique_ptr<TlsStream>> tls;
    std::vector<tunnel::MuxStream> mux;
  };

  // The process's CPU time so far, less this (the main) thread's.
  static double other_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9 - thread_cpu_now();
  }

  void pin_all(const cpu_set_t& cpus) {
    relay.pin(cpus);
    host.pin(cpus);
    work.pin(cpus);
  }

  static std::string workspace_of(Role role) {
    return std::string(role == Role::Echo ? kEchoWorkspace : role == Role::Sink ? kSinkWorkspace : kSourceWorkspace);
  }

  asio::awaitable<void> connect(Peers& peers, Path path, Role role, int n) {
    for (int i = 0; i < n; ++i) {
      if (path == Path::Ws || path == Path::Wss) {
        auto opening = open_data_stream(path == Path::Ws ? ws_mux : wss_mux, workspace_of(role));
        peers.mux.push_back(co_await std::move(opening));
        continue;
      }
      const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), workload.port(role, path == Path::Tls));
      auto socket = std::make_unique<tcp::socket>(relay.io);
      co_await socket->async_connect(at, asio::use_awaitable);
      socket->set_option(tcp::no_delay(true));
      if (path == Path::Tcp) {
        peers.plain.push_back(std::move(socket));
        continue;
      }
      auto s = std::make_unique<TlsStream>(std::move(*socket), client_tls);
      co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      peers.tls.push_back(std::move(s));
    }
  }

  static asio::awaitable<std::uint64_t> move_bytes(Peers& peers, Path path, Op op, int i, std::uint64_t bytes) {
    const auto k = static_cast<std::size_t>(i);
    std::uint64_t done = 0;
    if (path == Path::Tcp && op == Op::Upload) done = co_await raw_upload(*peers.plain[k], bytes);
    if (path == Path::Tcp && op == Op::Download) done = co_await raw_download(*peers.plain[k], bytes);
    if (path == Path::Tls && op == Op::Upload) done = co_await raw_upload(*peers.tls[k], bytes);
    if (path == Path::Tls && op == Op::Download) done = co_await raw_download(*peers.tls[k], bytes);
    if (path >= Path::Ws && op == Op::Upload) done = co_await mux_upload(peers.mux[k], bytes);
    if (path >= Path::Ws && op == Op::Download) done = co_await mux_download(peers.mux[k], bytes);
    co_return done;
  }

  struct Transfer {
    double secs = 0;
    double host_cpu = 0;   // the host's connection thread (ours only)
    double data_cpu = 0;   // the host's data threads (ours only)
    double work_cpu = 0;   // the workload's thread (for bare TLS, also the TLS end)
    double relay_cpu = 0;  // the relay end's thread
  };

  Transfer transfer(Path path, Op op, int n, std::uint64_t total) {
    Peers peers;
    const Role role = op == Op::Upload ? Role::Sink : Role::Source;
    relay.run(connect(peers, path, role, n));
    g_sunk = 0;
    const double h0 = host.cpu(), w0 = work.cpu(), r0 = relay.cpu(), o0 = other_cpu();
    const auto t0 = Clock::now();
    std::vector<std::future<std::uint64_t>> running;
    const std::uint64_t each = total / static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i)
      running.push_back(asio::co_spawn(relay.io, move_bytes(peers, path, op, i, each), asio::use_future));
    std::uint64_t confirmed = 0;
    for (auto& f : running) confirmed += f.get();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double h = host.cpu() - h0, w = work.cpu() - w0, r = relay.cpu() - r0;
    // The data threads are the pool's, unnamed and started on demand: what the
    // process spent beyond the three named threads and this one (which only
    // waits) is theirs, including threads that ended meanwhile.
    Transfer t{secs, h, std::max(0.0, other_cpu() - o0 - h - w - r), w, r};
    if (confirmed != each * static_cast<std::uint64_t>(n) ||
        (op == Op::Upload && g_sunk.load() != each * static_cast<std::uint64_t>(n)))
      fail("short transfer on " + std::string(name(path)));
    relay.run([](Peers& p) -> asio::awaitable<void> {
      p = Peers{};
      co_return;
    }(peers));
    settle();
    return t;
  }

  // Lets the host's handlers of the last transfer end: the first stream of
  // the next one is then served on the connection's thread, as a stream
  // alone is, and not on a data thread beside a handler that is finishing.
  void settle() {
    for (int i = 0; i < 5000 && g_serving.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> echo(Path path, int rounds) {
    Peers peers;
    relay.run(connect(peers, path, Role::Echo, 1));
    std::vector<double> us;
    if (path == Path::Tcp) us = relay.run(raw_echo(*peers.plain[0], rounds));
    if (path == Path::Tls) us = relay.run(raw_echo(*peers.tls[0], rounds));
    if (path == Path::Ws || path == Path::Wss) us = relay.run(mux_echo(peers.mux[0], rounds));
    relay.run([](Peers& p) -> asio::awaitable<void> {
      p = Peers{};
      co_return;
    }(peers));
    settle();
    return us;
  }

  static std::string_view name(Path p) {
    switch (p) {
      case Path::Tcp: return "bare TCP";
      case Path::Tls: return "bare TLS";
      case Path::Ws: return "ours ws://";
      case Path::Wss: return "ours wss://";
    }
    return "";
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Ours over ws:// against bare TCP and ours over wss:// against bare TLS, from
// per-round figures: a round measures the four paths back to back, so each
// round's ratio compares them under the same load, and the median of those
// ratios is steadier than the ratio of two medians taken from rounds the
// machine ran at different speeds. `higher_better` picks the ratio's sense so
// that above 1 is always ours doing better.
std::array<double, 2> paired_ratios(const std::array<std::vector<double>, 4>& per_round, bool higher_better) {
  std::array<double, 2> out{};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& bare = per_round[k];
    const auto& ours = per_round[k + 2];
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(bare.size(), ours.size()); ++i) {
      if (bare[i] > 0 && ours[i] > 0) r.push_back(higher_better ? ours[i] / bare[i] : bare[i] / ours[i]);
    }
    out[k] = median(r);
  }
  return out;
}

// One table row: the four paths, then the two ratios (as `paired` gives them,
// or else of the figures shown).
void row(const std::string& what, const double (&v)[4], const char* fmt, bool higher_better, bool ratios = true,
         const std::array<double, 2>* paired = nullptr) {
  std::printf("| %-50s |", what.c_str());
  for (double x : v) {
    if (x < 0) {
      std::printf(" %11s |", "-");
    } else {
      std::printf(" ");
      std::printf(fmt, x);
      std::printf(" |");
    }
  }
  auto ratio = [&](std::size_t k) {
    const double ours = v[k + 2], bare = v[k];
    if (!ratios || ours <= 0 || bare <= 0) return std::printf(" %7s |", "-");
    if (paired != nullptr) return std::printf(" %6.2fx |", (*paired)[k]);
    return std::printf(" %6.2fx |", higher_better ? ours / bare : bare / ours);
  };
  ratio(0);
  ratio(1);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool brief = argc > 1 && std::string_view(argv[1]) == "--short";
  const bool profile = argc > 3 && std::string_view(argv[1]) == "--profile";
  const char* mib_env = std::getenv("DATA_STREAMS_MIB");
  const char* rounds_env = std::getenv("DATA_STREAMS_ROUNDS");
  std::uint64_t mib = brief ? 8 : mib_env ? std::stoull(mib_env) : 256;
  mib = std::max<std::uint64_t>(4, mib / 4 * 4);  // 64 streams move whole 64 KiB batches
  const int rounds = brief ? 1 : rounds_env ? std::max(1, std::stoi(rounds_env)) : 5;
  const int echo_rounds = brief ? 200 : 2000;
  const std::uint64_t total = mib << 20;

  // The daemon logs at info by default; so does its code here (to standard error).
  support::log::install(support::log::Filter::from_env_value(std::nullopt), false,
                        [](std::string_view line) { std::cerr << line; });

  const Pki pki;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(pki.cert());
  server_tls.use_private_key_file(pki.key(), asio::ssl::context::pem);
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.add_certificate_authority(asio::buffer(pki.ca_pem));
  client_tls.set_verify_mode(asio::ssl::verify_peer);

  // The daemon's rule: with one CPU a connection's streams all stay on its
  // thread; otherwise up to three data threads, one fewer than the CPUs.
  // Made before the loops, so it outlives every handler they hold.
  const std::size_t cpus = support::available_cpus();
  std::optional<support::IoThreads> data_threads;
  if (cpus >= 2) data_threads.emplace(std::min<std::size_t>(cpus - 1, 3));
  Loop work("workload"), relay("relay-end"), host("host-connection");
  Workload workload(work, server_tls);

  // The control loop registers a workspace's port when it opens it.
  auto table = std::make_shared<corvind::supervisor::WorkspaceTable>();
  for (Role role : {Role::Echo, Role::Sink, Role::Source}) {
    const auto id = wsproto::Uuid::parse(Bench::workspace_of(role));
    if (!id) fail("workspace id");
    table->insert(*id, corvind::supervisor::WorkspaceEntry{
                           .sandbox = {.id = "proc-1", .workspace = *id, .kind = daemon_sandbox::SandboxKind::Process},
                           .port = workload.port(role, false),
                           // The workload is a thread of this process: its listeners are ours.
                           .listener_uid = static_cast<std::uint32_t>(::getuid())});
  }

  // The host's two connections, each to a relay end of its own.
  tcp::acceptor ws_acceptor(relay.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor wss_acceptor(relay.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connect = [&](tcp::acceptor& acceptor, asio::ssl::context* tls, std::string url, tunnel::TrustRoots roots) {
    auto server = asio::co_spawn(relay.io, accept_host(acceptor, tls), asio::use_future);
    auto client = asio::co_spawn(host.io, connect_host(std::move(url), std::move(roots), table,
                                                           data_threads ? &*data_threads : nullptr),
                                 asio::use_future);
    auto host_mux = client.get();  // kept alive by its accept task
    (void)host_mux;
    return *server.get();
  };
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(ws_acceptor.local_endpoint().port()) + "/";
  const std::string wss_url = "wss://127.0.0.1:" + std::to_string(wss_acceptor.local_endpoint().port()) + "/";
  tunnel::Mux ws_mux = connect(ws_acceptor, nullptr, ws_url, tunnel::TrustRoots{});
  tunnel::Mux wss_mux = connect(wss_acceptor, &server_tls, wss_url, tunnel::TrustRoots{pki.ca_pem});

  Bench bench{relay, host, work, workload, client_tls, ws_mux, wss_mux};
  if (profile) {
    // One path and direction only, for a profiler: 1 stream, then 64.
    const Path path = std::string_view(argv[3]) == "ws" ? Path::Ws : std::string_view(argv[3]) == "wss" ? Path::Wss
                      : std::string_view(argv[3]) == "tls" ? Path::Tls : Path::Tcp;
    if (std::string_view(argv[2]) == "echo") {
      const auto us = bench.echo(path, echo_rounds * rounds);
      std::printf("echo %s: p50 %.1f us, p99 %.1f us\n", std::string(Bench::name(path)).c_str(), percentile(us, 0.5),
                  percentile(us, 0.99));
      return 0;
    }
    const Op op = std::string_view(argv[2]) == "upload" ? Op::Upload : Op::Download;
    // An optional fourth argument picks one stream count.
    const int only = argc > 4 ? std::atoi(argv[4]) : 0;
    for (int r = 0; r < rounds; ++r) {
      for (int n : {1, 64}) {
        if (only != 0 && only != n) continue;
        const auto t = bench.transfer(path, op, n, total);
        const double gib = static_cast<double>(total) / (1024.0 * 1024 * 1024);
        std::printf("%d stream(s): %.0f MiB/s, connection thread %.3f s/GiB (busy %.0f%%), data threads %.3f s/GiB "
                    "(busy %.0f%%), workload %.3f s/GiB, relay end busy %.0f%%\n",
                    n, static_cast<double>(mib) / t.secs, t.host_cpu / gib, 100 * t.host_cpu / t.secs,
                    t.data_cpu / gib, 100 * t.data_cpu / t.secs, t.work_cpu / gib, 100 * t.relay_cpu / t.secs);
      }
    }
    return 0;
  }
  // Warm every path once.
  for (Path p : kPaths) {
    bench.transfer(p, Op::Upload, 1, 4 << 20);
    bench.transfer(p, Op::Download, 1, 4 << 20);
    (void)bench.echo(p, 50);
  }

  struct Case {
    Op op;
    int streams;
    std::string label;
  };
  const std::vector<Case> cases{{Op::Upload, 1, "upload, 1 stream"},
                                {Op::Upload, 64, "upload, 64 streams"},
                                {Op::Download, 1, "download, 1 stream"},
                                {Op::Download, 64, "download, 64 streams"}};
  // [case][path] -> per-round figures
  std::vector<std::array<std::vector<double>, 4>> mibps(cases.size()), host_cpu(cases.size()),
      conn_cpu(cases.size()), data_cpu(cases.size()), relay_busy(cases.size()), conn_busy(cases.size()),
      data_busy(cases.size());
  std::array<std::vector<double>, 4> echo_us, echo_pinned_us;
  cpu_set_t all_cpus, one_cpu;
  CPU_ZERO(&all_cpus);
  CPU_ZERO(&one_cpu);
  sched_getaffinity(0, sizeof all_cpus, &all_cpus);
  CPU_SET(static_cast<unsigned>(sched_getcpu()), &one_cpu);
  const double gib = static_cast<double>(total) / (1024.0 * 1024 * 1024);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t p = 0; p < 4; ++p) {
        const auto t = bench.transfer(kPaths[p], cases[c].op, cases[c].streams, total);
        mibps[c][p].push_back(static_cast<double>(mib) / t.secs);
        host_cpu[c][p].push_back((t.host_cpu + t.data_cpu + t.work_cpu) / gib);
        conn_cpu[c][p].push_back(t.host_cpu / gib);
        data_cpu[c][p].push_back(t.data_cpu / gib);
        relay_busy[c][p].push_back(100 * t.relay_cpu / t.secs);
        conn_busy[c][p].push_back(100 * t.host_cpu / t.secs);
        data_busy[c][p].push_back(100 * t.data_cpu / t.secs);
      }
    }
    for (std::size_t p = 0; p < 4; ++p) {
      auto us = bench.echo(kPaths[p], echo_rounds);
      echo_us[p].insert(echo_us[p].end(), us.begin(), us.end());
    }
    // The same with the three named threads on one CPU: the code's own cost
    // of a round trip, without the wake-ups of idle CPUs (slow on virtual
    // machines). One stream alone is served on the connection's thread.
    bench.pin_all(one_cpu);
    for (std::size_t p = 0; p < 4; ++p) {
      auto us = bench.echo(kPaths[p], echo_rounds);
      echo_pinned_us[p].insert(echo_pinned_us[p].end(), us.begin(), us.end());
    }
    bench.pin_all(all_cpus);
  }

  char when[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  std::printf("data streams at library level, %s; %llu MiB per transfer, median of %d round(s); "
              "echo: %d round trips per path per round\n\n",
              when, static_cast<unsigned long long>(mib), rounds, echo_rounds);
  std::printf("| %-50s | %11s | %11s | %11s | %11s | %7s | %7s |\n", "measure", "bare TCP", "bare TLS", "ours ws://",
              "ours wss://", "ws/TCP", "wss/TLS");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(13, '-').c_str(), std::string(13, '-').c_str(),
              std::string(9, '-').c_str(), std::string(9, '-').c_str());
  auto medians = [](const std::array<std::vector<double>, 4>& a) {
    return std::array<double, 4>{median(a[0]), median(a[1]), median(a[2]), median(a[3])};
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto m = medians(mibps[c]);
    const auto r = paired_ratios(mibps[c], true);
    row(cases[c].label + " (MiB/s)", {m[0], m[1], m[2], m[3]}, "%11.0f", true, true, &r);
  }
  {
    const double p50[4] = {percentile(echo_us[0], 0.5), percentile(echo_us[1], 0.5), percentile(echo_us[2], 0.5),
                           percentile(echo_us[3], 0.5)};
    const double p99[4] = {percentile(echo_us[0], 0.99), percentile(echo_us[1], 0.99), percentile(echo_us[2], 0.99),
                           percentile(echo_us[3], 0.99)};
    row("echo 64 B round trip p50 (us)", p50, "%11.1f", false);
    row("echo 64 B round trip p99 (us)", p99, "%11.1f", false);
    const double q50[4] = {percentile(echo_pinned_us[0], 0.5), percentile(echo_pinned_us[1], 0.5),
                           percentile(echo_pinned_us[2], 0.5), percentile(echo_pinned_us[3], 0.5)};
    const double q99[4] = {percentile(echo_pinned_us[0], 0.99), percentile(echo_pinned_us[1], 0.99),
                           percentile(echo_pinned_us[2], 0.99), percentile(echo_pinned_us[3], 0.99)};
    row("echo p50, threads on one CPU (us)", q50, "%11.1f", false);
    row("echo p99, threads on one CPU (us)", q99, "%11.1f", false);
  }
  // Host end: for the bare paths the workload's thread (it terminates TCP or
  // TLS itself); for ours the connection's thread, the data threads and the
  // workload's thread, summed per round.
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto h = medians(host_cpu[c]);
    const auto r = paired_ratios(host_cpu[c], false);
    row("host CPU s/GiB, " + cases[c].label, {h[0], h[1], h[2], h[3]}, "%11.3f", false, true, &r);
  }
  // Rows only our paths have: one per case.
  auto ours_only = [&](const std::string& name, const auto& per_case, const char* format) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const auto h = medians(per_case[c]);
      row(name + cases[c].label, {-1, -1, h[2], h[3]}, format, false, false);
    }
  };
  ours_only("  connection thread s/GiB, ", conn_cpu, "%11.3f");
  ours_only("  data threads s/GiB, ", data_cpu, "%11.3f");
  ours_only("  connection thread busy %, ", conn_busy, "%11.0f");
  ours_only("  data threads busy % (sum), ", data_busy, "%11.0f");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto b = medians(relay_busy[c]);
    row("relay end busy %, " + cases[c].label, {b[0], b[1], b[2], b[3]}, "%11.0f", false, false);
  }
  std::printf("\nthroughput: ours/bare; latency and CPU: bare/ours; above 1.00x ours does better.\n"
              "throughput and CPU ratios are the median of each round's own ratio (the paths of a round\n"
              "run back to back); the figures are each path's median.\n");
  std::printf("host CPU: bare paths count the workload's thread (the TCP or TLS end); ours counts the\n"
              "connection's thread (TLS, WebSocket, yamux, and a stream alone: framing, supervisor, workspace TCP),\n"
              "the data threads (the streams beside it; %zu here) and the workload's thread.\n",
              data_threads ? data_threads->size() : std::size_t{0});
  return 0;
}
