// The HTTPS client against replies a hostile or broken server sends: bytes that
// are not HTTP, a TLS record on a plain http URL, a mangled status line, bodies
// with disagreeing lengths, and a body far over the cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "enroll/https_client.hpp"

namespace enroll {
namespace {

// Answers every connection with the same bytes, whatever was asked, then closes.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      std::abort();
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view rest = reply_;
      while (!rest.empty()) {
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(conn);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class NoProxy {
 public:
  NoProxy() {
    for (const char* v : kVars) ::unsetenv(v);
  }

 private:
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
};

TEST(HttpsHostileReplies, UnreadableRepliesAreSendingErrors) {
  NoProxy no_proxy;
  const std::string tls_record("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"TLS record on http", tls_record},
      {"status code with a letter", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"two Content-Length fields that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello"},
      {"a Content-Length list that disagrees", "HTTP/1.1 200 OK\r\nContent-Length: 3, 5\r\n\r\nhello"},
  };
  HttpsClient client;
  for (const auto& c : cases) {
    CannedServer server(c.reply);
    auto r = client.get(server.url(), 1000);
    ASSERT_FALSE(r.has_value()) << c.name << ": status " << r->status << ", body " << r->body;
    EXPECT_EQ(r.error().message(), "error sending request for url (" + server.url() + ")") << c.name;
  }
}

TEST(HttpsHostileReplies, RepeatedEqualContentLengthIsRead) {
  NoProxy no_proxy;
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello");
  HttpsClient client;
  auto r = client.get(server.url(), 1000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpsHostileReplies, BodyFarOverTheCapKeepsOneByteMore) {
  NoProxy no_proxy;
  const std::size_t size = 200000;
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                      std::string(size, 'x'));
  HttpsClient client;
  auto r = client.get(server.url(), 1000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->over_cap);
  EXPECT_EQ(r->body.size(), 1001u);
}

}  // namespace
}  // namespace enroll
