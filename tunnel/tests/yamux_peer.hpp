// The Go yamux peer (tests/peers/yamux), built offline by CMake from the
// Debian Go packages, started per scenario against a loopback listener of the
// test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/spawn.hpp"

namespace tunnel_test {

namespace asio = boost::asio;

// The peer's path (built by CMake when Go and the yamux package are there),
// or nullopt with `why` set when it cannot be had here.
inline std::optional<std::string> yamux_peer_binary(std::string& why) {
#ifdef CORVIND_YAMUX_PEER
  if (std::filesystem::exists(CORVIND_YAMUX_PEER)) return std::string(CORVIND_YAMUX_PEER);
  why = "the Go yamux peer was not built";
#else
  why = std::system("command -v go >/dev/null 2>&1") != 0
            ? "go is not installed"
            : "the hashicorp yamux Go package is not installed";
#endif
  return std::nullopt;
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
inline asio::awaitable<std::unique_ptr<PeerRun>> start_peer(std::string binary, std::string mode,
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
