// The Go yamux peer (tests/peers/yamux), built once per test process into the
// test's working directory with the Debian Go packages, offline, and started
// per scenario against a loopback listener of the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/spawn.hpp"

namespace tunnel_test {

namespace asio = boost::asio;

// The peer's path, or nullopt with `why` set when it cannot be had here.
inline std::optional<std::string> yamux_peer_binary(std::string& why) {
  static std::optional<std::string> path;
  static std::string reason;
  static bool tried = false;
  if (tried) {
    why = reason;
    return path;
  }
  tried = true;
  namespace fs = std::filesystem;
  const fs::path src = fs::path(CORVIND_SOURCE_DIR) / "tests/peers/yamux";
  const fs::path out = fs::absolute("yamux_peer");
  std::error_code ec;
  if (fs::exists(out, ec) && fs::last_write_time(out, ec) >= fs::last_write_time(src / "main.go", ec)) {
    path = out.string();
    return path;
  }
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    why = reason = "go is not installed";
    return std::nullopt;
  }
  if (!fs::exists("/usr/share/gocode/src/github.com/hashicorp/yamux", ec)) {
    why = reason = "hashicorp yamux Go package is not installed";
    return std::nullopt;
  }
  // Several test processes may build at once: each builds its own file and
  // renames it into place.
  const fs::path tmp = out.string() + "." + std::to_string(getpid());
  const std::string cmd = "cd '" + src.string() + "' && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE='" +
                          fs::absolute("gocache").string() + "' go build -o '" + tmp.string() + "' . >&2";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(tmp, ec)) {
    why = reason = "building the Go yamux peer failed";
    return std::nullopt;
  }
  fs::rename(tmp, out, ec);
  path = out.string();
  return path;
}

// One running peer: its process, the connection it dialled, its stdout.
struct PeerRun {
  PeerRun(support::Child c, asio::ip::tcp::socket s, asio::posix::stream_descriptor o)
      : child(std::move(c)), socket(std::move(s)), out(std::move(o)) {}

  support::Child child;
  asio::ip::tcp::socket socket;
  asio::posix::stream_descriptor out;
  asio::streambuf out_buf;

  // The next line the peer printed ("" at its end).
  asio::awaitable<std::string> line() {
    auto [ec, n] = co_await asio::async_read_until(out, out_buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec && n == 0) co_return std::string();
    std::string s(asio::buffers_begin(out_buf.data()), asio::buffers_begin(out_buf.data()) + n);
    out_buf.consume(n);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    co_return s;
  }

  // Everything it printed until it ended, and whether it exited 0.
  asio::awaitable<std::pair<bool, std::string>> finish() {
    std::string all;
    for (;;) {
      std::string l = co_await line();
      if (l.empty()) break;
      all += l + "\n";
    }
    auto st = co_await child.async_wait(out.get_executor());
    co_return std::pair{st && st->success(), all};
  }
};

// Starts `mode` against a fresh loopback listener and takes its connection.
inline asio::awaitable<std::unique_ptr<PeerRun>> start_peer(const std::string& binary, const std::string& mode,
                                                            std::vector<std::string> args = {}) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  support::SpawnOptions opt;
  opt.argv = {binary, mode, addr};
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.stdout_fd = fds[1];
  auto child = support::Child::spawn(opt);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    throw std::runtime_error("spawn yamux peer: " + child.error().message());
  }
  auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("accept: " + ec.message());
  sock.set_option(asio::ip::tcp::no_delay(true));
  co_return std::unique_ptr<PeerRun>(
      new PeerRun(std::move(*child), std::move(sock), asio::posix::stream_descriptor(ex, fds[0])));
}

}  // namespace tunnel_test
