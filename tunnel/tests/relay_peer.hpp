// The Go relay peer (tests/peers/relay) driven from a test: started with its
// flags, fed commands on its standard input, its JSON-line events read from
// its standard output. And a small PKI made with the openssl command for the
// TLS tests: a test CA, a server certificate for localhost and 127.0.0.1, one
// for other names, and a CA nobody trusts.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "corvind_test/files.hpp"
#include "support/spawn.hpp"

namespace tunnel::testing {

namespace asio = boost::asio;

#ifdef CORVIND_RELAY_PEER
inline constexpr const char* kRelayPeer = CORVIND_RELAY_PEER;
#else
inline constexpr const char* kRelayPeer = nullptr;
#endif

// Why the peer cannot run here, or nullopt.
inline std::optional<std::string> relay_peer_missing() {
  if (kRelayPeer == nullptr) return "Go was not found when the build was configured";
  if (access(kRelayPeer, X_OK) != 0) return std::string("the relay peer was not built: ") + kRelayPeer;
  return std::nullopt;
}

class RelayPeer {
 public:
  explicit RelayPeer(const std::vector<std::string>& flags) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    support::SpawnOptions opts;
    opts.argv = {kRelayPeer};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.stdin_fd = in[0];
    opts.stdout_fd = out[1];
    auto child = support::Child::spawn(opts);
    close(in[0]);
    close(out[1]);
    if (!child) throw std::runtime_error("spawn relay peer: " + child.error().message());
    child_.emplace(std::move(*child));
    to_ = in[1];
    from_ = out[0];
    const std::string listening = wait_for("listening");
    port_ = static_cast<std::uint16_t>(std::stoi(field(listening, "port")));
  }
  ~RelayPeer() {
    close(to_);
    if (child_) {
      if (child_->pid() > 0) (void)child_->kill(SIGKILL);
      (void)child_->wait();
    }
    close(from_);
  }
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  std::uint16_t port() const { return port_; }

  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("command");
  }

  // The first event line naming `event` not taken yet; lines of other events
  // stay for later calls. Throws after 10 s without one.
  std::string wait_for(const std::string& event) {
    const std::string tag = "\"event\":\"" + event + "\"";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        pending_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
      }
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->find(tag) != std::string::npos) {
          std::string line = std::move(*it);
          pending_.erase(it);
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("relay peer: no " + event + " event");
      }
      char buf[4096];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("relay peer ended before " + event);
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The raw value of "key" in a one-line JSON object: a number, a string's
  // contents, or an array's text.
  static std::string field(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    at += tag.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    if (line[at] == '[') return line.substr(at, line.find(']', at) - at + 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
  }

 private:
  std::deque<std::string> pending_;
  std::optional<support::Child> child_;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::uint16_t port_ = 0;
};

// Waits for a peer event without blocking the thread that runs the awaiting
// coroutine (and the connection's own tasks with it).
inline asio::awaitable<std::string> next_event(RelayPeer* peer, const char* event) {
  auto pending = std::async(std::launch::async, [peer, event] { return peer->wait_for(std::string(event)); });
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    tick.expires_after(std::chrono::milliseconds(5));
    (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return pending.get();
}

// Certificates for the TLS tests, made once per test process.
struct TestPki {
  corvind_test::TempDir dir;
  std::string ca_pem;          // the CA the tests trust
  std::string server_cert;     // localhost and 127.0.0.1, signed by the CA
  std::string server_key;
  std::string other_cert;      // other.example and 127.0.0.9 only, signed by the CA
  std::string other_key;
  std::string stranger_ca_pem; // a CA that signed nothing here

  static const TestPki& get() {
    static const TestPki pki;
    return pki;
  }

 private:
  TestPki() {
    const std::string d = dir.path().string();
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      support::SpawnOptions o;
      o.argv = std::move(args);
      o.cwd = d;
      auto st = support::run_and_wait(o);
      if (!st || !st->success()) throw std::runtime_error("openssl failed");
    };
    auto make_ca = [&](const std::string& name) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               name + ".key", "-out", name + ".pem", "-subj", "/CN=" + name, "-days", "2"});
    };
    auto make_leaf = [&](const std::string& name, const std::string& san) {
      corvind_test::write_file(dir.path() / (name + ".ext"), "subjectAltName=" + san + "\n");
      openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
               "-out", name + ".csr", "-subj", "/CN=" + name});
      openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
               name + ".pem", "-days", "2", "-extfile", name + ".ext"});
    };
    make_ca("ca");
    make_ca("stranger");
    make_leaf("server", "DNS:localhost,IP:127.0.0.1");
    make_leaf("other", "DNS:other.example,IP:127.0.0.9");
    ca_pem = corvind_test::read_file(dir.path() / "ca.pem");
    stranger_ca_pem = corvind_test::read_file(dir.path() / "stranger.pem");
    server_cert = d + "/server.pem";
    server_key = d + "/server.key";
    other_cert = d + "/other.pem";
    other_key = d + "/other.key";
  }
};

}  // namespace tunnel::testing
