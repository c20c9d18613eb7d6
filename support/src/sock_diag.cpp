#include "support/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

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

Outcome no_listener() { return Outcome(std::nullopt); }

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

std::vector<std::uint8_t> encode_listener_request(std::uint32_t seq, std::uint32_t addr, std::uint16_t port) {
  Request r = tcp_request(seq, 1u << TCP_LISTEN);
  r.body.id.idiag_sport = htons(port);
  r.body.id.idiag_src[0] = htonl(addr);
  return bytes_of(r);
}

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

std::optional<Outcome> read_listener_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                           std::uint16_t port) {
  const auto reply = read_socket_reply(datagram, seq);
  if (!reply) return std::nullopt;
  if (!*reply) return std::unexpected(reply->error());
  const auto& msg = **reply;
  if (!msg || msg->idiag_state != TCP_LISTEN || ntohs(msg->id.idiag_sport) != port) return no_listener();
  return Outcome(Listener{.uid = msg->idiag_uid, .inode = msg->idiag_inode});
}

namespace {

// Sends `request` to the kernel and reads datagrams until `read` settles it or
// `deadline` passes (ETIMEDOUT).
template <typename Result, typename Read>
Result round_trip(const std::vector<std::uint8_t>& request, std::chrono::steady_clock::time_point deadline,
                  Read read) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::unexpected(errno_code(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = retry_eintr([&] {
    return ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  });
  if (sent < 0) return std::unexpected(errno_code(errno));
  if (static_cast<std::size_t>(sent) != request.size()) return std::unexpected(errno_code(EMSGSIZE));

  alignas(nlmsghdr) std::uint8_t buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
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
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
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

Outcome find_listener(std::uint32_t addr, std::uint16_t port, std::chrono::milliseconds wait) {
  const std::uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
  return round_trip<Outcome>(encode_listener_request(seq, addr, port), std::chrono::steady_clock::now() + wait,
                             [&](std::span<const std::uint8_t> d) { return read_listener_reply(d, seq, port); });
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
  return round_trip<ConnectionOutcome>(
      encode_connection_request(seq, local, remote), std::chrono::steady_clock::now() + wait,
      [&](std::span<const std::uint8_t> d) { return read_connection_reply(d, seq, local, remote); });
}

}  // namespace support::sock_diag
