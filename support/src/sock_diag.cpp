#include "support/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/fd.hpp"

namespace support::sock_diag {

namespace {

// The loopback device's index is fixed in every network namespace. Naming it
// makes the look-up match what a connection over loopback reaches, including a
// listener bound to that device.
constexpr std::uint32_t kLoopbackIfindex = 1;

std::atomic<std::uint32_t> next_seq{1};

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// A look-up of one loopback TCP socket in `states`; the caller fills in the
// addresses that name it.
Request tcp_request(std::uint32_t seq, std::uint32_t states) {
  Request r;
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket that `id` reaches.
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = seq;
  r.body.sdiag_family = AF_INET;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = states;
  r.body.id.idiag_if = kLoopbackIfindex;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

std::vector<std::uint8_t> bytes_of(const Request& r) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof r);
}

}  // namespace

namespace {

// The one socket a diagnostics request asked for, from the messages of
// `datagram` that answer `seq`: nullopt until one settles it; the socket's
// message, or none (the kernel found no such socket), or an error.
using SocketReply = std::expected<std::optional<inet_diag_msg>, std::error_code>;
std::optional<SocketReply> read_socket_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq) {
  const auto none = SocketReply(std::nullopt);
  std::size_t offset = 0;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < sizeof(nlmsghdr)) return std::unexpected(errno_code(EBADMSG));
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset)
      return std::unexpected(errno_code(EBADMSG));
    const auto body = datagram.subspan(offset + sizeof header, header.nlmsg_len - sizeof header);
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != seq) continue;  // left over from another request

    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err;
      if (body.size() < sizeof err.error) return std::unexpected(errno_code(EBADMSG));
      std::memcpy(&err.error, body.data(), sizeof err.error);
      if (err.error == 0) continue;  // an acknowledgement
      // An exact look-up that finds no socket answers ENOENT.
      if (err.error == -ENOENT) return none;
      if (err.error > 0 || err.error < -4095) return std::unexpected(errno_code(EBADMSG));
      return std::unexpected(errno_code(-err.error));
    }
    if (header.nlmsg_type == NLMSG_DONE) return none;
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;

    inet_diag_msg msg;
    if (body.size() < sizeof msg) return std::unexpected(errno_code(EBADMSG));
    std::memcpy(&msg, body.data(), sizeof msg);
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return std::unexpected(errno_code(EBADMSG));
    return SocketReply(msg);
  }
  return std::nullopt;
}

}  // namespace

namespace {

UniqueFd diag_socket() {
  return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
}

// Sends `request` to the kernel on `fd` (a diag_socket()) and reads datagrams
// until `read` settles it or `deadline` passes (ETIMEDOUT).
template <typename Result, typename Read>
Result round_trip(int fd, const std::vector<std::uint8_t>& request, std::chrono::steady_clock::time_point deadline,
                  Read read) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = retry_eintr([&] {
    return ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  });
  if (sent < 0) return std::unexpected(errno_code(errno));
  if (static_cast<std::size_t>(sent) != request.size()) return std::unexpected(errno_code(EMSGSIZE));

  // The kernel sizes a dump's datagrams by the reads it has seen, up to 32 KiB.
  alignas(nlmsghdr) std::uint8_t buf[32768];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > sizeof buf) return std::unexpected(errno_code(EMSGSIZE));
      if (from.nl_pid != 0) continue;  // only the kernel answers
      if (auto outcome = read(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) return *outcome;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_code(errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(errno_code(ETIMEDOUT));
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return std::unexpected(errno_code(errno));
  }
}

// The address of an inet_diag id as IPv4 (host order), also for a v4-mapped
// IPv6 address; nullopt for any other IPv6 address.
std::optional<std::uint32_t> ipv4_of(std::uint8_t family, const __be32 (&addr)[4]) {
  if (family == AF_INET) return ntohl(addr[0]);
  if (addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xFFFF)) return ntohl(addr[3]);
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode_listeners_request(std::uint32_t seq, std::uint8_t family, std::uint16_t port) {
  Request r = tcp_request(seq, 1u << TCP_LISTEN);
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.body.sdiag_family = family;
  // In a dump, a source port filters the listeners the kernel walks; no
  // device: a listener bound to none takes loopback connections too.
  r.body.id.idiag_if = 0;
  r.body.id.idiag_sport = htons(port);
  return bytes_of(r);
}

namespace {

// Whether a listener row can take a connection to 127.0.0.1: `v6only` is the
// IPv6 socket's flag (nullopt when the kernel did not say, taken as not set).
bool takes_loopback(const inet_diag_msg& msg, std::optional<bool> v6only) {
  if (msg.id.idiag_if != 0 && msg.id.idiag_if != kLoopbackIfindex) return false;
  if (msg.idiag_family == AF_INET) {
    const std::uint32_t a = ntohl(msg.id.idiag_src[0]);
    return a == INADDR_ANY || a == INADDR_LOOPBACK;
  }
  const auto& a = msg.id.idiag_src;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return !v6only.value_or(false);
  const auto v4 = ipv4_of(AF_INET6, a);
  return v4 && (*v4 == INADDR_ANY || *v4 == INADDR_LOOPBACK);
}

// The INET_DIAG_SKV6ONLY attribute that follows a row's fixed part, if any.
std::optional<bool> v6only_of(std::span<const std::uint8_t> attrs) {
  while (attrs.size() >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, attrs.data(), sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > attrs.size()) return std::nullopt;
    if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && a.nla_len > sizeof a) return attrs[sizeof a] != 0;
    attrs = attrs.subspan(std::min<std::size_t>(NLA_ALIGN(a.nla_len), attrs.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::error_code> read_listeners_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                                    std::uint16_t port, const ListenerVisitor& visit) {
  std::size_t offset = 0;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < sizeof(nlmsghdr)) return errno_code(EBADMSG);
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset) return errno_code(EBADMSG);
    const auto body = datagram.subspan(offset + sizeof header, header.nlmsg_len - sizeof header);
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != seq) continue;  // left over from another request

    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) {
      // Both may carry an error: a dump the kernel could not complete ends
      // with it in its DONE.
      std::int32_t error = 0;
      if (body.size() >= sizeof error) std::memcpy(&error, body.data(), sizeof error);
      else if (header.nlmsg_type == NLMSG_ERROR) return errno_code(EBADMSG);
      if (error > 0 || error < -4095) return errno_code(EBADMSG);
      if (error < 0) return errno_code(-error);
      if (header.nlmsg_type == NLMSG_DONE) return std::error_code();
      continue;  // an acknowledgement
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;

    inet_diag_msg msg;
    if (body.size() < sizeof msg) return errno_code(EBADMSG);
    std::memcpy(&msg, body.data(), sizeof msg);
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return errno_code(EBADMSG);
    if (msg.idiag_state != TCP_LISTEN || ntohs(msg.id.idiag_sport) != port) continue;
    const std::size_t attrs = std::min<std::size_t>(NLMSG_ALIGN(sizeof msg), body.size());
    if (!takes_loopback(msg, v6only_of(body.subspan(attrs)))) continue;
    visit(Listener{.uid = msg.idiag_uid, .inode = msg.idiag_inode});
  }
  return std::nullopt;
}

ListenersOutcome find_listeners(std::uint16_t port, std::chrono::milliseconds wait, const ListenerVisitor& visit) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  UniqueFd fd = diag_socket();
  if (!fd.valid()) return std::unexpected(errno_code(errno));
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    const std::uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
    const auto done = round_trip<std::expected<void, std::error_code>>(
        fd.get(), encode_listeners_request(seq, family, port), deadline,
        [&](std::span<const std::uint8_t> d) -> std::optional<std::expected<void, std::error_code>> {
          const auto read = read_listeners_reply(d, seq, port, visit);
          if (!read) return std::nullopt;
          if (*read) return std::unexpected(*read);
          return std::expected<void, std::error_code>();
        });
    // A kernel built without IPv6 has no IPv6 listeners to report.
    if (!done && !(family == AF_INET6 && done.error() == std::errc::no_such_file_or_directory))
      return std::unexpected(done.error());
  }
  return {};
}

std::vector<std::uint8_t> encode_connection_request(std::uint32_t seq, Endpoint local, Endpoint remote) {
  Request r = tcp_request(seq, ~(1u << TCP_LISTEN));
  r.body.id.idiag_sport = htons(local.port);
  r.body.id.idiag_src[0] = htonl(local.addr);
  r.body.id.idiag_dport = htons(remote.port);
  r.body.id.idiag_dst[0] = htonl(remote.addr);
  return bytes_of(r);
}

std::optional<ConnectionOutcome> read_connection_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                                       Endpoint local, Endpoint remote) {
  const auto none = ConnectionOutcome(std::nullopt);
  const auto reply = read_socket_reply(datagram, seq);
  if (!reply) return std::nullopt;
  if (!*reply) return std::unexpected(reply->error());
  if (!**reply) return none;
  const inet_diag_msg& msg = ***reply;
  const Endpoint src{ipv4_of(msg.idiag_family, msg.id.idiag_src).value_or(0), ntohs(msg.id.idiag_sport)};
  const Endpoint dst{ipv4_of(msg.idiag_family, msg.id.idiag_dst).value_or(0), ntohs(msg.id.idiag_dport)};
  if (msg.idiag_state == TCP_LISTEN || !ipv4_of(msg.idiag_family, msg.id.idiag_src) ||
      !ipv4_of(msg.idiag_family, msg.id.idiag_dst) || src != local || dst != remote)
    return none;
  return ConnectionOutcome(Connection{.uid = msg.idiag_uid, .inode = msg.idiag_inode, .state = msg.idiag_state});
}

ConnectionOutcome find_connection(Endpoint local, Endpoint remote, std::chrono::milliseconds wait) {
  const std::uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
  UniqueFd fd = diag_socket();
  if (!fd.valid()) return std::unexpected(errno_code(errno));
  return round_trip<ConnectionOutcome>(
      fd.get(), encode_connection_request(seq, local, remote), std::chrono::steady_clock::now() + wait,
      [&](std::span<const std::uint8_t> d) { return read_connection_reply(d, seq, local, remote); });
}

}  // namespace support::sock_diag
