// The whole data path of a serving `corvind run`, measured against the same
// transfers without it and through a Go reference host, in one run:
//   relay end -> ws://127.0.0.1 -> corvind run (process backend) -> its
//   workspace's workload
// next to a plain TCP client of the same workload, and next to bench/go_host
// (Go's TLS, gorilla websocket and hashicorp yamux) relaying to the same
// workload port. Two kinds of relay end serve the hosts, because relay ends
// cut their WebSocket messages differently: one of our own parts (WebSocket,
// session handshake, server multiplexer; one message per multiplexer batch),
// and bench/relay_end_go (gorilla websocket and hashicorp yamux, which sends
// each yamux header and each body as messages of their own).
//
// The workload is a small Python TCP server that the default entrypoint starts
// (the workspace holds an `http.server` module of its own): "GET <path>" answers with the
// file, "PUT <n>" takes n bytes and answers "OK <n>". It prints, for 1 and 64
// concurrent streams in both directions ("down" = workload to relay, "up" =
// relay to workload, timed until the workload has every byte): throughput,
// each host's CPU time per 10^9 bytes moved; then the latency of a small
// request and reply, and each host's resident size with 511 idle data
// streams and with 64 busy ones beyond its idle size.
// Ratios are "ours vs": above 1 is better for corvind.
//
//   daemon_path [path of corvind]
// DAEMON_PATH_MIB sets the large file's size, DAEMON_PATH_ROUNDS the rounds
// (3), DAEMON_PATH_ONLY one cell to run alone ("64up", "1down", ..., "idle"
// for the 511 idle streams);
// CORVIND_WORKER_THREADS and GLIBC_TUNABLES are passed on to the daemons.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "enroll/identity.hpp"
#include "server_ws.hpp"
#include "support/spawn.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkspace = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kDaemon = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Every process this benchmark started, ended by fail().
std::vector<pid_t> g_children;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "daemon_path: " << what << "\n";
  for (pid_t pid : g_children)
    if (pid > 0) kill(pid, SIGTERM);
  std::exit(1);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the host processes, seen from /proc -----------------------------------

double cpu_secs(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Socket descriptors the process holds: one per workspace connection, plus
// its relay connection and listeners.
int socket_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(fd.path(), lec).string().rfind("socket:[", 0) == 0) ++n;
  }
  return n;
}

long rss_kib(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double self_cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The port the workload listens on: the LISTEN socket of a child of `daemon`.
std::uint16_t workload_port(pid_t daemon) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    if (stat.empty()) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != daemon) continue;
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(e.path() / "fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::istringstream tcp(read_text(e.path() / "net" / "tcp"));
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

// ---- the relay end ------------------------------------------------------------

struct Relay {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<tunnel::Mux> mux;
  std::optional<tunnel::MuxStream> control;
  std::promise<void> opened;

  explicit Relay(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Relay() {
    control.reset();
    mux.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class F>
  auto run(F body) {
    return asio::co_spawn(io, body(), asio::use_future).get();
  }
};

std::string nonce_json() {
  std::string s = "{\"nonce\":[";
  for (int i = 0; i < 32; ++i) {
    if (i) s += ',';
    s += std::to_string(i * 7 + 3);  // appended: "," + text draws GCC 12's false -Wrestrict at -O3
  }
  return s + "]}";
}

// Accepts a host's connection and serves the upgrade and the handshake; the
// host is accepted under the id it claims, and its proof is not checked.
asio::awaitable<void> accept_daemon(Relay& relay) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket = co_await relay.acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  auto owned = co_await bench::accept_websocket(tunnel::make_transport(std::move(socket)));
  if (!owned) fail("WebSocket upgrade");
  bench::ServerWs& ws = *owned;

  auto hello = co_await tunnel::session::read_handshake_frame(&ws);
  if (!hello) fail("hello: " + hello.error().message());
  const std::string challenge = nonce_json();
  if (auto w = co_await tunnel::session::write_handshake_frame(&ws, challenge); !w) fail("challenge");
  auto proof = co_await tunnel::session::read_handshake_frame(&ws);
  if (!proof) fail("proof: " + proof.error().message());
  const std::string outcome = "{\"outcome\":\"accepted\",\"detail\":{\"assigned\":{\"daemon_id\":\"" +
                              std::string(kDaemon) + "\",\"org_id\":\"org-bench\"}}}";
  if (auto w = co_await tunnel::session::write_handshake_frame(&ws, outcome); !w) fail("outcome");

  relay.mux.emplace(ex, std::move(owned), tunnel::Side::Server);
  auto control = co_await relay.mux->accept();
  if (!control) fail("control stream: " + control.error().message());
  relay.control.emplace(std::move(*control));
}

// Reads the control stream for the life of the session; the workspace's
// acknowledgement fulfils `opened`.
asio::awaitable<void> read_control(Relay& relay) {
  bool seen = false;
  for (;;) {
    auto receiving = tunnel::stream::recv_frame(*relay.control);
    auto frame = co_await std::move(receiving);
    if (!frame || !*frame) co_return;
    const std::string_view text(reinterpret_cast<const char*>((*frame)->payload.data()), (*frame)->payload.size());
    if (!seen && text.find("\"workspace_opened\"") != std::string_view::npos) {
      if (text.find("\"ok\":true") == std::string_view::npos) fail("workspace refused: " + std::string(text));
      seen = true;
      relay.opened.set_value();
    }
  }
}


std::string get_request(std::string_view path) {
  std::string s = "GET ";
  s += path;
  s += " HTTP/1.0\r\n\r\n";
  return s;
}

std::string open_json() {
  std::string s = "{\"workspace\":\"";
  s += kWorkspace;
  s += "\",\"channel\":\"http\"}";
  return s;
}

wsproto::Frame frame_of(wsproto::FrameKind kind, std::string_view text) {
  return wsproto::Frame{3, kind, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// One GET through a data stream: the payload bytes that came back.
// `started` is fulfilled once the first bytes of the answer arrive (the
// workload has taken the connection).
using Started = std::shared_ptr<std::promise<void>>;

asio::awaitable<std::uint64_t> stream_get(tunnel::Mux mux, std::string path, Started started = nullptr) {
  auto opened = co_await mux.open_stream();
  if (!opened) fail("open stream: " + opened.error().message());
  tunnel::MuxStream s = std::move(*opened);
  const wsproto::Frame first = frame_of(wsproto::FrameKind::Open, open_json());
  const wsproto::Frame data = frame_of(wsproto::FrameKind::Data, get_request(path));
  auto sending_open = tunnel::stream::send_frame(s, first);
  auto sent_open = co_await std::move(sending_open);
  auto sending_data = tunnel::stream::send_frame(s, data);
  auto sent_data = co_await std::move(sending_data);
  if (!sent_open || !sent_data) fail("send request");
  std::uint64_t got = 0;
  for (;;) {
    auto receiving = tunnel::stream::recv_frame(s);
    auto frame = co_await std::move(receiving);
    if (!frame || !*frame || (*frame)->kind == wsproto::FrameKind::Close) break;
    got += (*frame)->payload.size();
    if (started) std::exchange(started, nullptr)->set_value();
  }
  co_return got;
}

// The same GET straight to the workload over TCP.
asio::awaitable<std::uint64_t> tcp_get(std::uint16_t port, std::string path, Started started = nullptr) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  const std::string req = get_request(path);
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (started) std::exchange(started, nullptr)->set_value();
    if (ec) break;
  }
  co_return got;
}

// An upload through a data stream: "PUT <bytes>", then the bytes in data
// frames of 16 KiB, four records per stream write, then the workload's "OK".
asio::awaitable<std::uint64_t> stream_put(tunnel::Mux mux, std::uint64_t bytes, Started started = nullptr) {
  auto opened = co_await mux.open_stream();
  if (!opened) fail("open stream: " + opened.error().message());
  tunnel::MuxStream s = std::move(*opened);
  const wsproto::Frame first = frame_of(wsproto::FrameKind::Open, open_json());
  const wsproto::Frame request = frame_of(wsproto::FrameKind::Data, "PUT " + std::to_string(bytes) + "\r\n\r\n");
  auto sending_open = tunnel::stream::send_frame(s, first);
  auto sent_open = co_await std::move(sending_open);
  auto sending_request = tunnel::stream::send_frame(s, request);
  auto sent_request = co_await std::move(sending_request);
  if (!sent_open || !sent_request) fail("send upload request");
  if (started) std::exchange(started, nullptr)->set_value();
  const auto record = [&](std::size_t n) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    const auto body = wsproto::encode_frame(wsproto::Frame{s.id(), wsproto::FrameKind::Data, std::move(payload)});
    std::vector<std::uint8_t> out(4 + body.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
  };
  constexpr std::size_t kChunk = 16384;
  const std::vector<std::uint8_t> one = record(kChunk);
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 4; ++i) batch.insert(batch.end(), one.begin(), one.end());
  std::uint64_t left = bytes;
  while (left > 0) {
    std::vector<std::uint8_t> tail;
    asio::const_buffer out(batch.data(), batch.size());
    if (left >= 4 * kChunk) {
      left -= 4 * kChunk;
    } else {
      for (; left >= kChunk; left -= kChunk) tail.insert(tail.end(), one.begin(), one.end());
      if (left > 0) {
        const auto last = record(left);
        tail.insert(tail.end(), last.begin(), last.end());
        left = 0;
      }
      out = asio::const_buffer(tail.data(), tail.size());
    }
    if (auto ec = co_await s.write_all(out)) fail("upload write: " + ec.message());
  }
  std::string answer;
  for (;;) {
    auto receiving = tunnel::stream::recv_frame(s);
    auto frame = co_await std::move(receiving);
    if (!frame || !*frame || (*frame)->kind == wsproto::FrameKind::Close) break;
    answer.append((*frame)->payload.begin(), (*frame)->payload.end());
  }
  if (answer.rfind("OK " + std::to_string(bytes), 0) != 0) fail("the workload answered an upload with: " + answer);
  co_return bytes;
}

// The same upload straight to the workload over TCP.
asio::awaitable<std::uint64_t> tcp_put(std::uint16_t port, std::uint64_t bytes, Started started = nullptr) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  const std::string req = "PUT " + std::to_string(bytes) + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  if (started) std::exchange(started, nullptr)->set_value();
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    left -= n;
  }
  std::string answer;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer.append(reinterpret_cast<const char*>(buf.data()), n);
    if (ec) break;
  }
  if (answer.rfind("OK " + std::to_string(bytes), 0) != 0) fail("the workload answered an upload with: " + answer);
  co_return bytes;
}

// A relay end of gorilla websocket and hashicorp yamux (bench/relay_end_go),
// driven by line commands on its standard input.
class GoRelayEnd {
 public:
  explicit GoRelayEnd(const std::string& bin) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    support::SpawnOptions o;
    o.argv = {bin};
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    auto spawned = support::Child::spawn(o);
    close(in[0]);
    close(out[1]);
    if (!spawned) fail("spawn " + bin);
    child_.emplace(std::move(*spawned));
    g_children.push_back(child_->pid());
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::setvbuf(to_, nullptr, _IOLBF, 0);
    const std::string first = line();
    if (first.rfind("listening ", 0) != 0) fail("relay_end_go: " + first);
    port_ = static_cast<std::uint16_t>(std::stoul(first.substr(10)));
  }
  ~GoRelayEnd() {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    (void)child_->wait();
  }
  std::uint16_t port() const { return port_; }
  std::string command(const std::string& text) {
    std::fputs((text + "\n").c_str(), to_);
    std::fflush(to_);
    return line();
  }

 private:
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from_)) fail("relay_end_go ended");
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  }
  std::optional<support::Child> child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
};

// Where a transfer goes: through a host (the multiplexer of the relay end it
// is connected to, or a Go relay end), or straight to the workload when `host`
// is -1. Our relay end's threads run the client when there is no Go one.
struct Path {
  Relay* relay = nullptr;
  pid_t host = -1;
  GoRelayEnd* go_end = nullptr;
};

enum class Way { Down, Up };

struct Transfer {
  double secs;
  double host_cpu;
  double relay_cpu;  // this process's, the relay end's (or bare client's) threads
  std::uint64_t bytes;
  long peak_rss;
};

// `n` concurrent transfers along `path`: GETs of `file` (down) or uploads of
// `up_bytes` each (up).
Transfer transfer(const Path& path, std::uint16_t port, int n, const std::string& file, Way way = Way::Down,
                  std::uint64_t up_bytes = 0) {
  const bool through = path.host > 0;
  // The host's peak RSS, sampled every 20 ms; the sampler ends as soon as the
  // transfer does.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    std::unique_lock lock(m);
    while (through && !done) {
      peak = std::max(peak.load(), rss_kib(path.host));
      cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; });
    }
  });
  const double cpu0 = through ? cpu_secs(path.host) : 0;
  const double self0 = self_cpu_secs();
  const auto t0 = Clock::now();
  std::atomic<std::uint64_t> bytes{0};
  double go_secs = 0;
  if (path.go_end) {
    const std::string answer = path.go_end->command(
        (way == Way::Up ? "up " : "down ") + std::to_string(n) + " " + (way == Way::Up ? std::to_string(up_bytes) : file));
    std::istringstream words(answer);
    std::string word;
    std::uint64_t got = 0;
    if (!(words >> word >> go_secs >> got) || word != "done") fail("relay_end_go: " + answer);
    bytes = got;
  } else {
    std::atomic<int> left{n};
    std::promise<void> all;
    for (int i = 0; i < n; ++i) {
      auto finished = [&](std::exception_ptr e, std::uint64_t got) {
        if (e) fail("transfer failed");
        bytes += got;
        if (--left == 0) all.set_value();
      };
      // The next transfer starts once this one is under way, so no connect
      // waits on a full listen backlog.
      auto started = std::make_shared<std::promise<void>>();
      auto flowing = started->get_future();
      if (through && way == Way::Down) {
        asio::co_spawn(path.relay->io, stream_get(*path.relay->mux, file, started), finished);
      } else if (through) {
        asio::co_spawn(path.relay->io, stream_put(*path.relay->mux, up_bytes, started), finished);
      } else if (way == Way::Down) {
        asio::co_spawn(path.relay->io, tcp_get(port, file, started), finished);
      } else {
        asio::co_spawn(path.relay->io, tcp_put(port, up_bytes, started), finished);
      }
      if (n > 1) flowing.wait();
    }
    all.get_future().wait();
  }
  const double secs = path.go_end ? go_secs : std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = through ? cpu_secs(path.host) - cpu0 : 0;
  const double self = self_cpu_secs() - self0;
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  sampler.join();
  return {secs, cpu, self, bytes.load(), peak.load()};
}

// 511 data streams (with the control stream, the connection's 512), each
// connected to the workload and idle. Python's HTTP server listens with a
// backlog of 5, so the opens are paced: each stream sends its open frame and
// a request line without the blank line that ends the request (the
// workload's handler then waits, the connection open and idle), and the next
// one follows once the host holds one more socket.
struct Idle {
  long idle_kib = 0;
  long with_kib = 0;
  int sockets = 0;  // workspace connections the host held at the measurement
  int slow = 0;     // streams whose socket did not appear within the wait
};

constexpr int kIdleStreams = 511;

Idle idle_streams(const Path& path) {
  // Idle means after the daemon has given a burst's free memory back, which
  // it does once no data stream has run for ten seconds.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  Idle r;
  r.idle_kib = rss_kib(path.host);
  const int base = socket_count(path.host);
  std::vector<tunnel::MuxStream> held;
  const wsproto::Frame first = frame_of(wsproto::FrameKind::Open, open_json());
  const wsproto::Frame partial = frame_of(wsproto::FrameKind::Data, "GET /tiny.bin HTTP/1.0\r\n");
  for (int i = 0; i < kIdleStreams; ++i) {
    const int before = socket_count(path.host);
    path.relay->run([&]() -> asio::awaitable<void> {
      auto s = co_await path.relay->mux->open_stream();
      // Our end allows 256 opens the host has not acknowledged yet.
      for (int tries = 0; !s && tries < 1000; ++tries) {
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
        s = co_await path.relay->mux->open_stream();
      }
      if (!s) fail("idle stream " + std::to_string(i) + ": " + s.error().message());
      auto sending_open = tunnel::stream::send_frame(*s, first);
      auto sent_open = co_await std::move(sending_open);
      auto sending_data = tunnel::stream::send_frame(*s, partial);
      auto sent_data = co_await std::move(sending_data);
      if (!sent_open || !sent_data) fail("idle stream's open frame");
      held.push_back(std::move(*s));
    });
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (socket_count(path.host) <= before) {
      if (Clock::now() > deadline) {
        ++r.slow;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.with_kib = rss_kib(path.host);
  r.sockets = socket_count(path.host) - base;
  path.relay->run([&]() -> asio::awaitable<void> {
    held.clear();
    co_return;
  });
  // The host lets its workload connections go before anything else runs.
  for (int i = 0; i < 1000 && socket_count(path.host) > base; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- the table ----------------------------------------------------------------

using Figure = std::optional<double>;

std::string cell(Figure v, const char* format = "%.1f") {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, *v);
  return buf;
}

// "ours vs other": above 1 is better for ours.
std::string ratio(double ours, Figure other, bool higher_better) {
  if (!other || ours <= 0 || *other <= 0) return "-";
  return cell(higher_better ? ours / *other : *other / ours, "%.2fx");
}

void header() {
  std::printf("| %-40s | %9s | %9s | %9s | %9s | %9s |\n", "measure", "corvind", "Go host", "bare TCP", "vs bare",
              "vs Go");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
}

// `higher_better` unset: a count, no ratio.
void row(const std::string& what, double ours, Figure go, Figure bare, std::optional<bool> higher_better,
         const char* format = "%.1f") {
  const auto vs = [&](Figure other) { return higher_better ? ratio(ours, other, *higher_better) : "-"; };
  std::printf("| %-40s | %9s | %9s | %9s | %9s | %9s |\n", what.c_str(), cell(ours, format).c_str(),
              cell(go, format).c_str(), cell(bare, format).c_str(), vs(bare).c_str(), vs(go).c_str());
}

Figure if_go(bool go, double v) { return go ? Figure(v) : std::nullopt; }

// The relay ends run one thread each. Measured both ways on this 8-core
// machine: with two threads a relay end spends half again as much CPU on the
// same work (its frame handling hops between threads), and the one-stream
// download through corvind is markedly slower (370-390 MiB/s against 555-630
// with one thread; through the Go host about the same either way), GET p50
// too. One thread stays below a core in every transfer here. The one figure
// two threads improve is the Go host's 64-stream throughput (by about a
// fifth, ours unchanged), so the 64-stream "vs Go" ratio reads that much
// higher with one thread.
constexpr int kRelayThreads = 1;

// The workload: "GET <path> ..." answers with an HTTP/1.0 head and the
// file (sendfile), "PUT <n>" reads n bytes and answers "OK <n>". A request
// without its blank line waits, its connection open and idle. The default
// entrypoint starts it as `python3 -m http.server PORT --bind 127.0.0.1`.
constexpr std::string_view kWorkload = R"(import os, socket, sys, threading
port = int(next(a for a in sys.argv[1:] if a.isdigit()))
def serve(c):
    with c:
        head = b''
        while b'\r\n\r\n' not in head:
            d = c.recv(65536)
            if not d:
                return
            head += d
        head, rest = head.split(b'\r\n\r\n', 1)
        words = head.split()
        if words[0] == b'GET':
            with open(words[1].decode().lstrip('/'), 'rb') as f:
                size = os.fstat(f.fileno()).st_size
                c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % size)
                c.sendfile(f)
        elif words[0] == b'PUT':
            want, got = int(words[1]), len(rest)
            buf = memoryview(bytearray(1 << 20))
            while got < want:
                n = c.recv_into(buf)
                if n == 0:
                    break
                got += n
            c.sendall(b'OK %d\r\n' % got)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(1024)
while True:
    c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// One `corvind run` served by a relay end, its workspace open.
struct Daemon {
  std::optional<support::Child> child;
  pid_t pid = -1;
  std::uint16_t port = 0;  // its workload's
};

Daemon start_daemon(const std::string& corvind, const std::filesystem::path& dir, std::uint16_t relay_port,
                    const std::string& path_env) {
  std::filesystem::create_directories(dir);
  if (!enroll::identity::store(enroll::identity::generate(), (dir / "identity.pem").string()))
    fail("store identity");
  std::ofstream(dir / "config.toml") << "mode = \"userspace\"\nrelay_url = \"ws://127.0.0.1:" << relay_port
                                     << "/\"\nheartbeat_interval_secs = 30\nauto_update = false\n"
                                     << "data_dir = \"" << (dir / "data").string() << "\"\nidentity_path = \""
                                     << (dir / "identity.pem").string() << "\"\naudit_log_path = \""
                                     << (dir / "audit.jsonl").string() << "\"\nmax_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n"
                                     << "daemon_id = \"" << kDaemon << "\"\n";
  support::SpawnOptions o;
  o.argv = {corvind, "--config", (dir / "config.toml").string(), "run"};
  o.env = std::vector<std::string>{path_env, "DAEMON_FORCE_PROCESS_BACKEND=1", "CORVIND_LOG=warn", "NO_COLOR=1"};
  for (const char* name : {"CORVIND_WORKER_THREADS", "GLIBC_TUNABLES"})
    if (const char* value = std::getenv(name)) o.env->push_back(std::string(name) + "=" + value);
  auto child = support::Child::spawn(o);
  if (!child) fail("spawn " + corvind);
  Daemon d;
  d.pid = child->pid();
  g_children.push_back(d.pid);
  d.child.emplace(std::move(*child));
  return d;
}

void find_workload(Daemon& d) {
  for (int i = 0; i < 200 && d.port == 0; ++i) {
    d.port = workload_port(d.pid);
    if (d.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (d.port == 0) fail("the workload never listened");
}

support::Child start_go_host(const std::string& bin, std::uint16_t relay_port, std::uint16_t workload,
                             const std::string& path_env) {
  support::SpawnOptions g;
  g.argv = {bin, "-relay", "ws://127.0.0.1:" + std::to_string(relay_port) + "/", "-port", std::to_string(workload)};
  g.env = std::vector<std::string>{path_env};
  auto spawned = support::Child::spawn(g);
  if (!spawned) fail("spawn " + bin);
  g_children.push_back(spawned->pid());
  return std::move(*spawned);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string corvind = argc > 1 ? argv[1] : CORVIND_DAEMON_BIN;
  const std::string go_host_bin = CORVIND_GO_HOST;
  const std::string relay_end_go_bin = CORVIND_RELAY_END_GO;
  const std::uint64_t big_mib = std::getenv("DAEMON_PATH_MIB") ? std::stoull(std::getenv("DAEMON_PATH_MIB")) : 256;
  const int rounds = std::getenv("DAEMON_PATH_ROUNDS") ? std::stoi(std::getenv("DAEMON_PATH_ROUNDS")) : 3;

  char tmpl[] = "/tmp/daemon-path-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Both daemons' workspaces hold the same files.
  for (const char* which : {"ours", "go-end"}) {
    const std::filesystem::path work = dir / which / "data" / "workspaces" / kWorkspace;
    std::filesystem::create_directories(work);
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : chunk) c = static_cast<char>(rng());
    std::ofstream big(work / "big.bin", std::ios::binary), mid(work / "mid.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < big_mib; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    for (int i = 0; i < 16; ++i) mid.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::ofstream(work / "tiny.bin", std::ios::binary).write(chunk.data(), 64);
    // `python3 -m http.server` looks in its working directory first: the
    // workspace's own http package is the one it runs.
    std::filesystem::create_directories(work / "http");
    std::ofstream(work / "http" / "__init__.py");
    std::ofstream(work / "http" / "server.py") << kWorkload;
  }
  const std::string path_env = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  Relay relay(kRelayThreads);
  Daemon ours_d = start_daemon(corvind, dir / "ours", relay.acceptor.local_endpoint().port(), path_env);
  relay.run([&]() -> asio::awaitable<void> { co_await accept_daemon(relay); });
  asio::co_spawn(relay.io, read_control(relay), asio::detached);
  relay.run([&]() -> asio::awaitable<void> {
    const std::string msg = "{\"op\":\"open_workspace\",\"workspace\":\"" + std::string(kWorkspace) + "\"}";
    wsproto::Frame f{1, wsproto::FrameKind::Event, std::vector<std::uint8_t>(msg.begin(), msg.end())};
    auto sending = tunnel::stream::send_frame(*relay.control, f);
    if (auto sent = co_await std::move(sending); !sent) fail("open_workspace");
  });
  if (relay.opened.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    fail("no workspace_opened");
  find_workload(ours_d);
  const std::uint16_t port = ours_d.port;
  const pid_t daemon = ours_d.pid;

  // The Go host, on a relay end of its own, relays to the same workload.
  std::string go_skipped;
  if (go_host_bin.empty() || relay_end_go_bin.empty()) {
    go_skipped = "not built (no go, or no Debian Go packages for hashicorp yamux and gorilla websocket, at configure time)";
  } else if (access(go_host_bin.c_str(), X_OK) != 0) {
    go_skipped = go_host_bin + " is missing";
  } else if (access(relay_end_go_bin.c_str(), X_OK) != 0) {
    go_skipped = relay_end_go_bin + " is missing";
  }
  std::optional<Relay> go_relay;
  std::optional<support::Child> go_child, go_child2;
  std::optional<GoRelayEnd> go_end_ours, go_end_go;
  std::optional<Daemon> second_d;
  pid_t go_pid = -1;
  if (go_skipped.empty()) {
    go_relay.emplace(kRelayThreads);
    go_child.emplace(start_go_host(go_host_bin, go_relay->acceptor.local_endpoint().port(), port, path_env));
    go_pid = go_child->pid();
    auto accepted = asio::co_spawn(go_relay->io, accept_daemon(*go_relay), asio::use_future);
    if (accepted.wait_for(std::chrono::seconds(20)) != std::future_status::ready) fail("the Go host never connected");
    accepted.get();

    // The Go relay end: a second corvind with a workload of its own, and a
    // second Go host relaying to that workload.
    go_end_ours.emplace(relay_end_go_bin);
    second_d.emplace(start_daemon(corvind, dir / "go-end", go_end_ours->port(), path_env));
    if (go_end_ours->command("open_workspace " + std::string(kWorkspace)) != "opened")
      fail("relay_end_go: no workspace_opened");
    find_workload(*second_d);
    go_end_go.emplace(relay_end_go_bin);
    go_child2.emplace(start_go_host(go_host_bin, go_end_go->port(), second_d->port, path_env));
    if (go_end_go->command("workspace " + std::string(kWorkspace)) != "ok") fail("relay_end_go: no Go host");
  }
  const bool go = go_pid > 0;
  const Path ours{&relay, daemon};
  const Path go_path{go ? &*go_relay : nullptr, go_pid};
  const Path bare{&relay, -1};
  const Path ours_go_end{nullptr, go ? second_d->pid : -1, go ? &*go_end_ours : nullptr};
  const Path go_go_end{nullptr, go ? go_child2->pid() : -1, go ? &*go_end_go : nullptr};

  // Warm every path.
  for (int i = 0; i < 5; ++i) {
    transfer(ours, port, 1, "/tiny.bin");
    if (go) transfer(go_path, port, 1, "/tiny.bin");
    transfer(bare, port, 1, "/tiny.bin");
    if (go) {
      transfer(ours_go_end, port, 1, "/tiny.bin");
      transfer(go_go_end, port, 1, "/tiny.bin");
    }
  }

  std::printf("corvind run (process backend) over ws://127.0.0.1, %llu MiB file, %d rounds (medians)\n",
              static_cast<unsigned long long>(big_mib), rounds);
  std::printf("workload: a Python TCP server (GET: sendfile; PUT: recv_into 1 MiB)\n");
  std::printf("down = workload to relay, up = relay to workload (timed until the workload has every byte)\n");
  if (go)
    std::printf("Go host: bench/go_host (Go TLS, gorilla websocket, hashicorp yamux)\n");
  else
    std::printf("Go host and Go relay end skipped: %s\n", go_skipped.c_str());
  std::printf("ratios: corvind vs the other, above 1 is better for corvind\n");

  const double gb = 1e9;
  long busy_ours = 0, busy_go = 0;
  std::string notes;
  struct Cell {
    std::string label;
    double rate[2][3] = {};  // [relay end: ours, Go][corvind, Go host, bare]
    double cpu[2][3] = {};
  };
  std::vector<Cell> cells;
  for (const auto& [n, file, mib] : {std::tuple{1, std::string("/big.bin"), big_mib},
                                     std::tuple{64, std::string("/mid.bin"), std::uint64_t{16}}}) {
    for (const Way way : {Way::Down, Way::Up}) {
      const bool up = way == Way::Up;
      // For a profiler: DAEMON_PATH_ONLY=64up (or 1down, ...) runs that cell alone, repeatedly.
      const std::string name = std::to_string(n) + (up ? "up" : "down");
      if (const char* only = std::getenv("DAEMON_PATH_ONLY"); only && name != only) continue;
      std::vector<double> rate[2][3], cpu[2][3], load[2];
      long ours_peak = 0, go_peak = 0;
      const long ours_idle = rss_kib(daemon);
      const long go_idle = go ? rss_kib(go_pid) : 0;
      const std::uint64_t each = mib << 20;
      const std::uint64_t want = static_cast<std::uint64_t>(n) * each;
      const auto mbps = [](const Transfer& t) { return static_cast<double>(t.bytes) / t.secs / 1e6; };
      const auto per_gb = [&](const Transfer& t) { return t.host_cpu / (static_cast<double>(t.bytes) / gb); };
      const auto take = [&](int end, int host, const Transfer& t) {
        if (t.bytes < want) fail("short transfer");
        rate[end][host].push_back(mbps(t));
        cpu[end][host].push_back(per_gb(t));
      };
      for (int round = 0; round < rounds; ++round) {
        const Transfer a = transfer(ours, port, n, file, way, each);
        take(0, 0, a);
        load[0].push_back(a.relay_cpu / a.secs);
        if (!up) ours_peak = std::max(ours_peak, a.peak_rss);
        take(0, 2, transfer(bare, port, n, file, way, each));
        if (go) {
          const Transfer c = transfer(go_path, port, n, file, way, each);
          take(0, 1, c);
          load[1].push_back(c.relay_cpu / c.secs);
          if (!up) go_peak = std::max(go_peak, c.peak_rss);
          take(1, 0, transfer(ours_go_end, port, n, file, way, each));
          take(1, 1, transfer(go_go_end, port, n, file, way, each));
        }
      }
      Cell c;
      c.label = std::to_string(n) + (n == 1 ? " stream " : " streams ") + (up ? "up" : "down");
      for (int e = 0; e < 2; ++e)
        for (int h = 0; h < 3; ++h) {
          c.rate[e][h] = rate[e][h].empty() ? 0 : median(rate[e][h]);
          c.cpu[e][h] = cpu[e][h].empty() ? 0 : median(cpu[e][h]);
        }
      cells.push_back(c);
      // Near 1 core (with one relay thread), our relay end limits the throughput.
      char text[160];
      std::snprintf(text, sizeof text, "our relay end's load, %s: corvind's %.2f cores, Go host's %s\n",
                    c.label.c_str(), median(load[0]), go ? cell(median(load[1]), "%.2f cores").c_str() : "-");
      notes += text;
      if (n == 64 && !up) {
        busy_ours = ours_peak - ours_idle;
        busy_go = go_peak - go_idle;
      }
    }
  }
  for (int e = 0; e < (go ? 2 : 1); ++e) {
    std::printf("\nrelay end: %s\n",
                e == 0 ? "our own parts (one WebSocket message per multiplexer batch)"
                       : "bench/relay_end_go (gorilla websocket + hashicorp yamux: headers and bodies in messages of their own)");
    header();
    for (const auto& c : cells) {
      row("throughput, " + c.label + " (MB/s)", c.rate[e][0], if_go(go, c.rate[e][1]),
          e == 0 ? Figure(c.rate[e][2]) : std::nullopt, true, "%.0f");
      row("host CPU-s per GB, " + c.label, c.cpu[e][0], if_go(go, c.cpu[e][1]), std::nullopt, false, "%.2f");
    }
    for (std::size_t i = 0; i + 1 < cells.size() && !std::getenv("DAEMON_PATH_ONLY"); i += 2) {
      const auto up_vs_down = [&](int h) { return cells[i + 1].cpu[e][h] / cells[i].cpu[e][h]; };
      row("CPU up / CPU down, " + cells[i].label.substr(0, cells[i].label.rfind(' ')), up_vs_down(0),
          if_go(go, go ? up_vs_down(1) : 0), std::nullopt, std::nullopt, "%.2f");
    }
  }
  // DAEMON_PATH_ONLY=idle measures the 511 idle streams alone (no transfer
  // before them, so the figure is what the streams themselves hold).
  const char* only = std::getenv("DAEMON_PATH_ONLY");
  const bool idle_only = only != nullptr && std::string(only) == "idle";
  if (only == nullptr || idle_only) {
  std::printf("\nrelay end: our own parts\n");
  header();

  if (!idle_only) {
    std::vector<double> ours_us, go_us, bare_us;
    for (int i = 0; i < 1000; ++i) {  // enough for a p99 that holds still between runs
      ours_us.push_back(transfer(ours, port, 1, "/tiny.bin").secs * 1e6);
      if (go) go_us.push_back(transfer(go_path, port, 1, "/tiny.bin").secs * 1e6);
      bare_us.push_back(transfer(bare, port, 1, "/tiny.bin").secs * 1e6);
    }
    row("GET 64 B p50 (us)", percentile(ours_us, 0.5), if_go(go, go ? percentile(go_us, 0.5) : 0),
        percentile(bare_us, 0.5), false);
    row("GET 64 B p99 (us)", percentile(ours_us, 0.99), if_go(go, go ? percentile(go_us, 0.99) : 0),
        percentile(bare_us, 0.99), false);
  }

  if (!idle_only)
    row("RSS beyond idle, 64 busy streams (MiB)", busy_ours / 1024.0, if_go(go, busy_go / 1024.0), std::nullopt,
        false);
  const Idle ours_idle = idle_streams(ours);
  const Idle go_idle = go ? idle_streams(go_path) : Idle{};
  row("RSS beyond idle, 511 idle streams (MiB)", (ours_idle.with_kib - ours_idle.idle_kib) / 1024.0,
      if_go(go, (go_idle.with_kib - go_idle.idle_kib) / 1024.0), std::nullopt, false);
  // Per stream, in KiB: what a change to a held stream's state moves, at a
  // resolution the MiB row above rounds away.
  row("RSS per idle stream (KiB)", static_cast<double>(ours_idle.with_kib - ours_idle.idle_kib) / kIdleStreams,
      if_go(go, static_cast<double>(go_idle.with_kib - go_idle.idle_kib) / kIdleStreams), std::nullopt, false,
      "%.2f");
  row("workspace sockets held, 511 idle", ours_idle.sockets, if_go(go, go_idle.sockets), std::nullopt, std::nullopt,
      "%.0f");
  row("RSS idle (host, workspace open) (MiB)", ours_idle.idle_kib / 1024.0, if_go(go, go_idle.idle_kib / 1024.0),
      std::nullopt, false);
  std::printf("\n%s", notes.c_str());
  for (const auto& [who, r] : {std::pair{"corvind", ours_idle}, std::pair{"Go host", go_idle}}) {
    if (r.slow > 0) std::printf("%s: %d of 511 idle streams got no workspace socket within 3 s\n", who, r.slow);
  }
  }
  std::printf("relay ends (this process) CPU: %.1f s; relay end threads: %d each\n", self_cpu_secs(), kRelayThreads);
  std::printf("load average at the end: %s", read_text("/proc/loadavg").c_str());

  go_end_go.reset();
  go_end_ours.reset();
  for (auto* c : {&go_child, &go_child2}) {
    if (*c) {
      (void)(*c)->kill(SIGTERM);
      (void)(*c)->wait();
    }
  }
  if (second_d) {
    (void)second_d->child->kill(SIGTERM);
    (void)second_d->child->wait();
  }
  (void)ours_d.child->kill(SIGTERM);
  (void)ours_d.child->wait();
  std::filesystem::remove_all(dir);
  return 0;
}
