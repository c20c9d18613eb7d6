// Test peers for the HTTPS client and the enrollment exchange: a temporary
// directory, the scripted control plane (tests/peers/control_plane.py) and
// `openssl s_server` with a certificate authority made at test time. Each object
// owns the process it started and kills and reaps exactly that pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "corvind_test/files.hpp"
#include "enroll/https_client.hpp"
#include "support/spawn.hpp"

namespace corvind_test::http_peers {

using corvind_test::read_file;
using corvind_test::TempDir;
using corvind_test::write_file;

// A child that is killed (SIGKILL) and reaped when the owner is done with it.
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(support::Child child) : child_(std::move(child)) {}
  // A moved-from optional stays engaged, so moves hand the child over by hand:
  // only one owner may ever signal the pid.
  OwnedChild(OwnedChild&& other) noexcept : child_(std::move(other.child_)) {
    other.child_.reset();
  }
  OwnedChild& operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
      stop();
      child_ = std::move(other.child_);
      other.child_.reset();
    }
    return *this;
  }
  ~OwnedChild() { stop(); }
  void stop() {
    if (!child_) return;
    if (child_->pid() > 0) {
      kill(child_->pid(), SIGKILL);
      (void)child_->wait();
    }
    child_.reset();
  }
  bool running() const { return child_.has_value(); }

 private:
  std::optional<support::Child> child_;
};

// Waits up to ~10 s for `pred`; false when it never held.
template <class P>
bool wait_for(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::filesystem::path control_plane_script() {
  return std::filesystem::path(CORVIND_SOURCE_DIR) / "tests" / "peers" / "control_plane.py";
}

// The scripted control plane, started with a JSON script (see control_plane.py).
class ControlPlane {
 public:
  explicit ControlPlane(std::string_view script_json) {
    write_file(dir_ / "script.json", script_json);
    const auto port_file = dir_ / "ports";
    auto child = support::Child::spawn(
        {.argv = {"/usr/bin/python3", control_plane_script().string(),
                  (dir_ / "script.json").string(), port_file.string()}});
    if (!child) return;
    child_ = OwnedChild(std::move(*child));
    if (!wait_for([&] { return std::filesystem::exists(port_file); })) return;
    std::istringstream in(read_file(port_file));
    in >> port_ >> other_port_;
  }
  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  int other_port() const { return other_port_; }
  // The base URL of one case.
  std::string url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
  }
  // Request `index` of a case as it arrived (request line, headers, blank line, body),
  // or nullopt when there was none.
  std::optional<std::string> raw_request(std::string_view name, int index = 0) const {
    enroll::HttpsClient client;
    auto r = client.get(url("_raw/") + std::string(name) + "/" + std::to_string(index), 1 << 20);
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }
  // The number of requests a case (or "_other") has seen.
  int request_count(std::string_view name) const {
    int n = 0;
    while (raw_request(name, n)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  OwnedChild child_;
  int port_ = 0;
  int other_port_ = 0;
};

inline bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command in `dir`: ca.pem, server.pem, server.key.
inline bool make_test_pki(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  write_file(dir / "ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  return run_quiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                   d + "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=corvind test ca'") &&
         run_quiet("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                   "/server.key -out " + d + "/server.csr -subj /CN=localhost") &&
         run_quiet("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                   "/ext");
}

// `openssl s_server` for one connection, answering with the bytes of `reply`
// (a whole HTTP response) and tracing the handshake into its output file.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& pki, std::string_view reply) : out_(pki / "s_server.out") {
    write_file(pki / "reply", reply);
    const std::string p = pki.string();
    auto child = support::Child::spawn(
        {.argv = {"/bin/sh", "-c",
                  "exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -ign_eof -trace -cert " + p +
                      "/server.pem -key " + p + "/server.key < " + p + "/reply > " + out_.string() +
                      " 2>&1"}});
    if (!child) return;
    child_ = OwnedChild(std::move(*child));
    wait_for([&] {
      const std::string text = read_file(out_);
      const auto at = text.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(text.substr(at + 17));
      return true;
    });
  }
  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The server's trace so far (ClientHello included).
  std::string trace() const { return read_file(out_); }

 private:
  std::filesystem::path out_;
  OwnedChild child_;
  int port_ = 0;
};

// A local TCP port with nothing listening on it (bound once, then released).
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace corvind_test::http_peers
