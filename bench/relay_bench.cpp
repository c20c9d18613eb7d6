// Data-stream throughput on loopback, three ways, in one run:
//  - ours: the host's client path (TLS, WebSocket byte stream, yamux, stream
//    framing) to a server built from our own parts (TLS acceptor, a minimal
//    server-side WebSocket adapter defined here, the server multiplexer);
//  - Go: a client and a server from Go's TLS, gorilla websocket and hashicorp
//    yamux (bench/relay_bench_go), moving the same records;
//  - bare TLS: the same record bytes over one TLS connection, nothing else.
// Each iteration moves 64 MiB of 16 KiB data records one way and waits for the
// server's one-byte acknowledgement. Client and server each run on a thread
// of their own. Certificates are made with the openssl command at start.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "bench_pki.hpp"
#include "server_ws.hpp"
#include "support/spawn.hpp"
#include "tunnel/client.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kPayload = 16 * 1024;
constexpr std::uint64_t kBytesPerIteration = 64ull << 20;

const bench::Pki& pki() {
  static const bench::Pki p;
  return p;
}

asio::ssl::context server_tls() {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(pki().cert());
  ctx.use_private_key_file(pki().key(), asio::ssl::context::pem);
  return ctx;
}

using bench::ServerWs;


// Reads whole records from the stream and acknowledges every kBytesPerIteration of payload.
asio::awaitable<void> serve_records(tunnel::MuxStream stream) {
  for (;;) {
    std::uint64_t got = 0;
    while (got < kBytesPerIteration) {
      auto frame = co_await tunnel::stream::recv_frame(stream);
      if (!frame || !*frame) co_return;
      got += (*frame)->payload.size();
    }
    const std::uint8_t ack = 1;
    if (co_await stream.write_all(asio::buffer(&ack, 1))) co_return;
  }
}

asio::awaitable<void> our_server(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::ssl::stream<tcp::socket> s(std::move(socket), tls);
  co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  auto ws = co_await bench::accept_websocket(tunnel::make_transport(std::move(s)));
  if (!ws) co_return;
  tunnel::Mux mux(ex, std::move(ws), tunnel::Side::Server);
  auto stream = co_await mux.accept();
  if (!stream) co_return;
  co_await serve_records(std::move(*stream));
}

// A server io_context on a thread of its own for the life of one benchmark.
struct ServerThread {
  asio::io_context io;
  std::thread thread;
  template <class F>
  explicit ServerThread(F start) {
    start(io);
    thread = std::thread([this] { io.run(); });
  }
  ~ServerThread() {
    io.stop();
    thread.join();
  }
};

template <class F>
void run_client(asio::io_context& io, F body) {
  // The connection's own tasks keep `io` busy: stop it when the body is done.
  asio::co_spawn(io, body(), [&io](std::exception_ptr e) {
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
}

void BM_OurStack(benchmark::State& state) {
  asio::ssl::context tls = server_tls();
  tcp::acceptor* acceptor_ptr = nullptr;
  std::uint16_t port = 0;
  ServerThread server([&](asio::io_context& io) {
    acceptor_ptr = new tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor_ptr->local_endpoint().port();
    asio::co_spawn(io, our_server(*acceptor_ptr, tls), asio::detached);
  });
  std::unique_ptr<tcp::acceptor> acceptor(acceptor_ptr);

  asio::io_context io;
  std::optional<tunnel::Mux> mux;
  std::optional<tunnel::MuxStream> stream;
  run_client(io, [&]() -> asio::awaitable<void> {
    auto url = tunnel::parse_relay_url("wss://127.0.0.1:" + std::to_string(port) + "/");
    tunnel::TrustRoots roots{pki().ca_pem};
    auto ws = co_await tunnel::detail::open_websocket(*url, roots);
    if (!ws) throw std::runtime_error(ws.error().message());
    auto ex = co_await asio::this_coro::executor;
    mux.emplace(ex, std::move(*ws), tunnel::Side::Client);
    auto s = co_await mux->open_stream();
    if (!s) throw std::runtime_error(s.error().message());
    stream.emplace(std::move(*s));
  });
  std::vector<std::uint8_t> payload(kPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) {
    run_client(io, [&]() -> asio::awaitable<void> {
      for (std::uint64_t sent = 0; sent < kBytesPerIteration; sent += kPayload) {
        // The sender's path: a frame built around a payload, then framed.
        wsproto::Frame frame{1, wsproto::FrameKind::Data, payload};
        auto w = co_await tunnel::stream::send_frame(*stream, frame);
        if (!w) throw std::runtime_error(w.error().message());
      }
      std::uint8_t ack = 0;
      auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) throw std::runtime_error(ec.message());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
  stream.reset();
  mux.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_OurStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_BareTls(benchmark::State& state) {
  asio::ssl::context tls = server_tls();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  const std::vector<std::uint8_t> record = [] {
    wsproto::Frame frame{1, wsproto::FrameKind::Data, std::vector<std::uint8_t>(kPayload, 0x5A)};
    std::vector<std::uint8_t> body = wsproto::encode_frame(frame);
    // Built by appends: inserting after a 4-byte braced list draws a false
    // -Warray-bounds from GCC 12 at -O3.
    std::vector<std::uint8_t> r;
    r.reserve(4 + body.size());
    r.push_back(0);
    r.push_back(0);
    r.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    r.push_back(static_cast<std::uint8_t>(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }();
  const std::uint64_t per_iteration = kBytesPerIteration / kPayload * record.size();
  ServerThread server([&](asio::io_context& io) {
    acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
      asio::ssl::stream<tcp::socket> s(std::move(socket), tls);
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        std::uint64_t got = 0;
        while (got < per_iteration) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          got += n;
        }
        const std::uint8_t ack = 1;
        co_await asio::async_write(s, asio::buffer(&ack, 1), asio::use_awaitable);
      }
    }, asio::detached);
  });

  asio::io_context io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.add_certificate_authority(asio::buffer(pki().ca_pem));
  client_ctx.set_verify_mode(asio::ssl::verify_peer);
  std::optional<asio::ssl::stream<tcp::socket>> s;
  run_client(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    s.emplace(std::move(socket), client_ctx);
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  });
  for (auto _ : state) {
    run_client(io, [&]() -> asio::awaitable<void> {
      for (std::uint64_t sent = 0; sent < kBytesPerIteration; sent += kPayload) {
        co_await asio::async_write(*s, asio::buffer(record), asio::use_awaitable);
      }
      std::uint8_t ack = 0;
      co_await asio::async_read(*s, asio::buffer(&ack, 1), asio::use_awaitable);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
  s.reset();
}
BENCHMARK(BM_BareTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_GoStack(benchmark::State& state) {
  if (access(CORVIND_RELAY_BENCH_GO, X_OK) != 0) {
    state.SkipWithError("the Go side was not built");
    return;
  }
  // One Go process moves the data for all iterations; its own clock times each.
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  support::SpawnOptions o;
  o.argv = {CORVIND_RELAY_BENCH_GO, "-cert", pki().cert(), "-key", pki().key(), "-ca", (pki().dir / "ca.pem").string(),
            "-bytes", std::to_string(kBytesPerIteration), "-record", std::to_string(kPayload),
            "-rounds", std::to_string(state.max_iterations)};
  o.stdout_fd = out[1];
  auto child = support::Child::spawn(o);
  close(out[1]);
  if (!child) throw std::runtime_error("spawn");
  FILE* f = fdopen(out[0], "r");
  for (auto _ : state) {
    long long ns = 0;
    if (fscanf(f, "%lld", &ns) != 1) {
      state.SkipWithError("the Go side failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  fclose(f);
  (void)child->wait();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_GoStack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
