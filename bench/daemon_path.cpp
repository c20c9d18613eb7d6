// The whole data path of a serving `corvind run`, measured against the same
// transfers without it, in one run:
//   relay end (this program: WebSocket, session handshake, server multiplexer,
//   all built from our own parts) -> ws://127.0.0.1 -> corvind run (process
//   backend) -> its workspace's workload (the default entrypoint, an HTTP
//   server of the workspace directory)
// next to a plain TCP client of the same workload. It prints throughput for 1
// and 64 concurrent downloads, the daemon's CPU time per GiB moved, the latency
// of a small request and reply, and the daemon's resident size with 511 idle
// data streams and with 64 busy ones, each beside its bare-TCP counterpart or
// the daemon's idle size.
//
//   daemon_path [path of corvind]   (DAEMON_PATH_MIB sets the large file's size)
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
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

pid_t g_daemon = -1;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "daemon_path: " << what << "\n";
  if (g_daemon > 0) kill(g_daemon, SIGTERM);
  std::exit(1);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the daemon process, seen from /proc -----------------------------------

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

// Accepts the daemon's connection and serves the upgrade and the handshake;
// the daemon is accepted under the id it claims.
asio::awaitable<void> accept_daemon(Relay& relay) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket = co_await relay.acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  auto lower = tunnel::make_transport(std::move(socket));
  std::vector<std::uint8_t> head(16 * 1024);
  std::size_t have = 0, end = 0;
  while (end == 0) {
    auto [ec, n] = co_await lower->read_some(asio::buffer(head.data() + have, head.size() - have));
    if (ec) fail("upgrade: " + ec.message());
    have += n;
    const std::string_view seen(reinterpret_cast<const char*>(head.data()), have);
    if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) end = at + 4;
  }
  std::string request(reinterpret_cast<const char*>(head.data()), end);
  std::string lowered = request;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto k = lowered.find("sec-websocket-key:") + 18;
  std::string key = request.substr(k, request.find("\r\n", k) - k);
  key.erase(0, key.find_first_not_of(' '));
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + bench::websocket_accept(key) + "\r\n\r\n";
  const std::array<asio::const_buffer, 1> out{asio::buffer(answer)};
  if (co_await lower->write_all(out)) fail("upgrade answer");
  auto owned = std::make_unique<bench::ServerWs>(std::move(lower),
                                                 std::vector<std::uint8_t>(head.begin() + end, head.begin() + have));
  bench::ServerWs& ws = *owned;

  auto hello = co_await tunnel::session::read_handshake_frame(ws);
  if (!hello) fail("hello: " + hello.error().message());
  const std::string challenge = nonce_json();
  if (auto w = co_await tunnel::session::write_handshake_frame(ws, challenge); !w) fail("challenge");
  auto proof = co_await tunnel::session::read_handshake_frame(ws);
  if (!proof) fail("proof: " + proof.error().message());
  const std::string outcome = "{\"outcome\":\"accepted\",\"detail\":{\"assigned\":{\"daemon_id\":\"" +
                              std::string(kDaemon) + "\",\"org_id\":\"org-bench\"}}}";
  if (auto w = co_await tunnel::session::write_handshake_frame(ws, outcome); !w) fail("outcome");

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

std::string get_request(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.0\r\n\r\n"; }

// One GET through a data stream: the payload bytes that came back.
// `started` is fulfilled once the first bytes of the answer arrive (the
// workload has taken the connection).
using Started = std::shared_ptr<std::promise<void>>;

asio::awaitable<std::uint64_t> stream_get(tunnel::Mux mux, std::string path, Started started = nullptr) {
  auto opened = co_await mux.open_stream();
  if (!opened) fail("open stream: " + opened.error().message());
  tunnel::MuxStream s = std::move(*opened);
  const std::string open = "{\"workspace\":\"" + std::string(kWorkspace) + "\",\"channel\":\"http\"}";
  const std::string req = get_request(path);
  wsproto::Frame first{3, wsproto::FrameKind::Open, std::vector<std::uint8_t>(open.begin(), open.end())};
  wsproto::Frame data{3, wsproto::FrameKind::Data, std::vector<std::uint8_t>(req.begin(), req.end())};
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

struct Transfer {
  double secs;
  double daemon_cpu;
  std::uint64_t bytes;
  long peak_rss;
};

// `n` concurrent GETs of `path`, through the daemon or straight over TCP.
Transfer transfer(Relay& relay, pid_t daemon, std::uint16_t port, int n, const std::string& path, bool through) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib(daemon));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu0 = cpu_secs(daemon);
  const auto t0 = Clock::now();
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> left{n};
  std::promise<void> all;
  for (int i = 0; i < n; ++i) {
    auto finished = [&](std::exception_ptr e, std::uint64_t got) {
      if (e) fail("transfer failed");
      bytes += got;
      if (--left == 0) all.set_value();
    };
    // The workload (Python's HTTP server) listens with a backlog of 5: the
    // next transfer starts once this one's answer flows.
    auto started = std::make_shared<std::promise<void>>();
    auto flowing = started->get_future();
    if (through) {
      asio::co_spawn(relay.io, stream_get(*relay.mux, path, started), finished);
    } else {
      asio::co_spawn(relay.io, tcp_get(port, path, started), finished);
    }
    if (n > 1) flowing.wait();
  }
  all.get_future().wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_secs(daemon) - cpu0;
  done = true;
  sampler.join();
  return {secs, cpu, bytes.load(), peak.load()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void row(const std::string& what, double ours, double bare, const std::string& unit, bool higher_better) {
  std::printf("| %-38s | %10.1f %-6s | %10.1f %-6s | %5.2fx |\n", what.c_str(), ours, unit.c_str(), bare, unit.c_str(),
              higher_better ? ours / bare : bare / ours);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string corvind = argc > 1 ? argv[1] : CORVIND_DAEMON_BIN;
  const std::uint64_t big_mib = std::getenv("DAEMON_PATH_MIB") ? std::stoull(std::getenv("DAEMON_PATH_MIB")) : 256;

  char tmpl[] = "/tmp/daemon-path-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::filesystem::path work = dir / "data" / "workspaces" / kWorkspace;
  std::filesystem::create_directories(work);
  {
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : chunk) c = static_cast<char>(rng());
    std::ofstream big(work / "big.bin", std::ios::binary), mid(work / "mid.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < big_mib; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    for (int i = 0; i < 16; ++i) mid.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::ofstream(work / "tiny.bin", std::ios::binary).write(chunk.data(), 64);
  }
  if (!enroll::identity::store(enroll::identity::generate(), (dir / "identity.pem").string()))
    fail("store identity");

  Relay relay(2);
  std::ofstream(dir / "config.toml") << "mode = \"userspace\"\nrelay_url = \"ws://127.0.0.1:"
                                     << relay.acceptor.local_endpoint().port()
                                     << "/\"\nheartbeat_interval_secs = 30\nauto_update = false\n"
                                     << "data_dir = \"" << (dir / "data").string() << "\"\nidentity_path = \""
                                     << (dir / "identity.pem").string() << "\"\naudit_log_path = \""
                                     << (dir / "audit.jsonl").string() << "\"\nmax_workspaces = 1\nper_ws_cpus = 1\nper_ws_mem_bytes = 1073741824\n"
                                     << "daemon_id = \"" << kDaemon << "\"\n";
  support::SpawnOptions o;
  o.argv = {corvind, "--config", (dir / "config.toml").string(), "run"};
  o.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                   "DAEMON_FORCE_PROCESS_BACKEND=1", "CORVIND_LOG=warn", "NO_COLOR=1"};
  if (const char* threads = std::getenv("CORVIND_WORKER_THREADS"))
    o.env->push_back("CORVIND_WORKER_THREADS=" + std::string(threads));
  auto child = support::Child::spawn(o);
  if (!child) fail("spawn " + corvind);
  const pid_t daemon = child->pid();
  g_daemon = daemon;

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
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    port = workload_port(daemon);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) fail("the workload never listened");
  // Warm both paths.
  for (int i = 0; i < 5; ++i) {
    transfer(relay, daemon, port, 1, "/tiny.bin", true);
    transfer(relay, daemon, port, 1, "/tiny.bin", false);
  }

  std::printf("corvind run (process backend) over ws://127.0.0.1, relay end of our own parts, %llu MiB file\n\n",
              static_cast<unsigned long long>(big_mib));
  std::printf("| %-38s | %17s | %17s | %6s |\n", "measure", "through corvind", "bare TCP", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(19, '-').c_str(),
              std::string(19, '-').c_str(), std::string(8, '-').c_str());

  const double gib = 1024.0 * 1024 * 1024;
  for (const auto& [n, path, mib] : {std::tuple{1, std::string("/big.bin"), big_mib}, std::tuple{64, std::string("/mid.bin"), std::uint64_t{16}}}) {
    std::vector<double> ours, bare, cpu;
    long peak = 0;
    const long idle = rss_kib(daemon);
    for (int round = 0; round < 3; ++round) {
      auto a = transfer(relay, daemon, port, n, path, true);
      auto b = transfer(relay, daemon, port, n, path, false);
      if (a.bytes < static_cast<std::uint64_t>(n) * mib << 20 || b.bytes < static_cast<std::uint64_t>(n) * mib << 20)
        fail("short transfer");
      ours.push_back(static_cast<double>(a.bytes) / a.secs / (1 << 20));
      bare.push_back(static_cast<double>(b.bytes) / b.secs / (1 << 20));
      cpu.push_back(a.daemon_cpu * 1000 / (static_cast<double>(a.bytes) / gib));
      peak = std::max(peak, a.peak_rss);
    }
    const std::string label = std::to_string(n) + (n == 1 ? " stream" : " streams");
    row("throughput, " + label + " (MiB/s)", median(ours), median(bare), "MiB/s", true);
    std::printf("| %-38s | %10.1f %-6s | %17s | %6s |\n", ("daemon CPU per GiB, " + label).c_str(), median(cpu), "ms",
                "-", "-");
    if (n == 64)
      std::printf("| %-38s | %10.1f %-6s | %17s | %6s |\n", "RSS beyond idle, 64 busy streams", (peak - idle) / 1024.0,
                  "MiB", "-", "-");
  }

  {
    std::vector<double> ours, bare;
    for (int i = 0; i < 400; ++i) {
      ours.push_back(transfer(relay, daemon, port, 1, "/tiny.bin", true).secs * 1e6);
      bare.push_back(transfer(relay, daemon, port, 1, "/tiny.bin", false).secs * 1e6);
    }
    row("GET 64 B p50 (us)", percentile(ours, 0.5), percentile(bare, 0.5), "us", false);
    row("GET 64 B p99 (us)", percentile(ours, 0.99), percentile(bare, 0.99), "us", false);
  }

  {
    // 511 data streams (with the control stream, the connection's 512), each
    // connected to the workload and idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle = rss_kib(daemon);
    std::vector<tunnel::MuxStream> held;
    relay.run([&]() -> asio::awaitable<void> {
      const std::string open = "{\"workspace\":\"" + std::string(kWorkspace) + "\",\"channel\":\"http\"}";
      for (int i = 0; i < 511; ++i) {
        auto s = co_await relay.mux->open_stream();
        // Our end allows 256 opens the daemon has not acknowledged yet.
        for (int tries = 0; !s && tries < 1000; ++tries) {
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
          s = co_await relay.mux->open_stream();
        }
        if (!s) fail("idle stream " + std::to_string(i) + ": " + s.error().message());
        wsproto::Frame first{3, wsproto::FrameKind::Open, std::vector<std::uint8_t>(open.begin(), open.end())};
        auto sending = tunnel::stream::send_frame(*s, first);
        if (auto sent = co_await std::move(sending); !sent) fail("idle open frame");
        held.push_back(std::move(*s));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long with = rss_kib(daemon);
    std::printf("| %-38s | %10.1f %-6s | %17s | %6s |\n", "RSS beyond idle, 511 idle streams", (with - idle) / 1024.0,
                "MiB", "-", "-");
    std::printf("| %-38s | %10.1f %-6s | %17s | %6s |\n", "RSS idle (daemon, workspace open)", idle / 1024.0, "MiB",
                "-", "-");
    relay.run([&]() -> asio::awaitable<void> {
      held.clear();
      co_return;
    });
  }
  std::printf("\nrelay end (this process) CPU: %.1f s\n", self_cpu_secs());

  (void)child->kill(SIGTERM);
  (void)child->wait();
  std::filesystem::remove_all(dir);
  return 0;
}
