/*
 * Tests the socket-diagnostics helpers in two ways: scripted netlink datagrams go to the request
 * encoder and to the reply parsers read_listeners_reply and read_connection_reply, and live tests
 * open real sockets and ask the kernel through find_listeners and find_connection. The scripted
 * bytes come from message(), listener_msg() and error_msg(), which lay out headers, rows and
 * attributes the way the kernel does, so the parsers see the same framing either way. Live tests
 * skip through REQUIRE_SOCK_DIAG when the kernel lacks the netlink family. Tests that need another
 * user fork a child that drops to uid 65534 and talk to it over pipes, so its sockets stay alive
 * until the parent has looked.
 */
#include "support/sock_diag.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <expected>
#include <string>
#include <thread>

#include "support/fd.hpp"

namespace {

namespace diag = support::sock_diag;
using namespace std::chrono_literals;

// The sequence number that every scripted request and reply carries; a reply under any other
// number is passed over, as the "another request's rows" case checks.
constexpr std::uint32_t kSeq = 7;
constexpr std::uint16_t kPort = 40123;

// Builds one netlink message. nlmsg_len covers the header and the unpadded body, while the vector
// is zero-padded up to NLMSG_ALIGN, so messages joined by concat stay aligned: a 16-byte header
// and a 1-byte body give nlmsg_len 17 in a 20-byte vector. Flags and pid stay zero.
std::vector<std::uint8_t> message(std::uint16_t type, std::uint32_t seq, const void* body, std::size_t size) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + size);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(NLMSG_ALIGN(h.nlmsg_len), 0);
  std::memcpy(out.data(), &h, sizeof h);
  // Done messages pass a null body with size 0, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (size > 0) std::memcpy(out.data() + sizeof h, body, size);
  return out;
}

// A listener row as the kernel writes it: `src` the bound address (an IPv4
// one in host order for AF_INET, the IPv6 one's four words for AF_INET6), and
// the v6-only attribute that IPv6 rows carry unless `v6only` is -1.
struct Row {
  std::uint8_t family = AF_INET;
  std::array<std::uint32_t, 4> src{INADDR_LOOPBACK, 0, 0, 0};
  // -1 leaves the INET_DIAG_SKV6ONLY attribute out; 0 or 1 becomes its one-byte value.
  int v6only = -1;
  // In the scripted cases, 1 is the device a loopback connection may reach and 2 is one it may
  // not.
  std::uint32_t ifindex = 0;
  std::uint8_t state = TCP_LISTEN;
  std::uint16_t port = kPort;
  std::uint32_t uid = 1234;
  std::uint32_t inode = 987654;
};

// Port and addresses go to network order as the kernel writes them; uid and inode stay in host
// order. An AF_INET row fills only the first address word, and any other family fills all four.
std::vector<std::uint8_t> listener_msg(std::uint32_t seq, const Row& r = {}) {
  inet_diag_msg m{};
  m.idiag_family = r.family;
  m.idiag_state = r.state;
  m.id.idiag_sport = htons(r.port);
  m.id.idiag_if = r.ifindex;
  if (r.family == AF_INET) m.id.idiag_src[0] = htonl(r.src[0]);
  else
    for (int i = 0; i < 4; ++i) m.id.idiag_src[i] = htonl(r.src[i]);
  m.idiag_uid = r.uid;
  m.idiag_inode = r.inode;
  std::vector<std::uint8_t> body(sizeof m);
  std::memcpy(body.data(), &m, sizeof m);
  // The attribute's nla_len is its 4-byte header plus one value byte, 5, and NLA_ALIGN pads that
  // to 8, so the body grows by 8 zeroed bytes.
  if (r.v6only >= 0) {
    const nlattr a{.nla_len = sizeof(nlattr) + 1, .nla_type = INET_DIAG_SKV6ONLY};
    const std::size_t at = body.size();
    body.resize(at + NLA_ALIGN(a.nla_len), 0);
    std::memcpy(body.data() + at, &a, sizeof a);
    // The value byte sits right after the attribute header; the three bytes after it stay zero as
    // padding.
    body[at + sizeof a] = static_cast<std::uint8_t>(r.v6only);
  }
  return message(SOCK_DIAG_BY_FAMILY, seq, body.data(), body.size());
}

// An NLMSG_ERROR message whose error is 0 for an acknowledgement or a negated errno for a failure.
// The copy of the request header inside nlmsgerr stays zeroed.
std::vector<std::uint8_t> error_msg(std::uint32_t seq, int error) {
  nlmsgerr e{};
  e.error = error;
  return message(NLMSG_ERROR, seq, &e, sizeof e);
}

// Every listener a look-up visits, in order.
std::expected<std::vector<diag::Listener>, std::error_code> collect(std::uint16_t port,
                                                                    std::chrono::milliseconds wait) {
  std::vector<diag::Listener> found;
  // A failed look-up hands its error back; otherwise found holds the listeners in the order the
  // visitor saw them.
  const auto done = diag::find_listeners(port, wait, [&](const diag::Listener& l) { found.push_back(l); });
  if (!done) return std::unexpected(done.error());
  return found;
}

// The vector is captured by pointer, so it must outlive every call of the returned visitor.
diag::ListenerVisitor into(std::vector<diag::Listener>* found) {
  return [found](const diag::Listener& l) { found->push_back(l); };
}

// a is taken by value, so a caller that moves its buffer in (as the 300-row loop does) appends
// without copying what it already has.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The encoded request must be exactly one header and one inet_diag_req_v2, with no attributes,
// asking for a dump of TCP sockets in the given family.
TEST(SockDiagRequest, DumpOfTheListenersOnAPort) {
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    const auto bytes = diag::encode_listeners_request(kSeq, family, kPort);
    ASSERT_EQ(bytes.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    nlmsghdr h;
    inet_diag_req_v2 r;
    std::memcpy(&h, bytes.data(), sizeof h);
    std::memcpy(&r, bytes.data() + sizeof h, sizeof r);
    EXPECT_EQ(h.nlmsg_len, bytes.size());
    EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(h.nlmsg_seq, kSeq);
    EXPECT_EQ(r.sdiag_family, family);
    EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
    // idiag_states is a bit mask indexed by TCP state, so only the listen bit may be set.
    EXPECT_EQ(r.idiag_states, 1u << TCP_LISTEN);
    // Network byte order on the wire: the port, big end first; nothing else
    // narrows the dump.
    const auto* sport = reinterpret_cast<const std::uint8_t*>(&r.id.idiag_sport);
    // 40123 is 0x9CBB, so the first byte must be 0x9C (156) and the second 0xBB (187): 156 * 256 +
    // 187 = 40123.
    EXPECT_EQ(sport[0] * 256 + sport[1], kPort);
    EXPECT_EQ(r.id.idiag_src[0], 0u);
    EXPECT_EQ(r.id.idiag_dport, 0);
    EXPECT_EQ(r.id.idiag_if, 0u);
  }
}

// Which rows of a dump are listeners that can take a connection to
// 127.0.0.1 on the port, and how a dump ends.
TEST(SockDiagReply, ScriptedListenerDumps) {
  // The uid and inode of a default Row, which is how a visited listener from the scripted rows
  // reads back.
  const diag::Listener row{.uid = 1234, .inode = 987654};
  const std::vector<diag::Listener> one{row};
  // The code the parser gives for a datagram it cannot trust: bad lengths, short bodies, unknown
  // families or a positive error value.
  const auto bad = support::errno_code(EBADMSG);
  // A zero error code means the dump has ended; std::nullopt in a case means the datagram was read
  // and the dump goes on.
  const std::error_code done;
  // An NLMSG_DONE carrying a zero int in its error field.
  const auto end = message(NLMSG_DONE, kSeq, "\0\0\0\0", 4);
  // IPv6 addresses as four 32-bit words in host order. A v4-mapped address has 0xFFFF in the third
  // word and the IPv4 address in the fourth.
  const std::array<std::uint32_t, 4> any6{0, 0, 0, 0}, mapped_loopback{0, 0, 0xFFFF, INADDR_LOOPBACK},
      mapped_any{0, 0, 0xFFFF, 0}, v6_loopback{0, 0, 0, 1}, mapped_other{0, 0, 0xFFFF, INADDR_LOOPBACK + 1};
  nlmsghdr short_len{};
  // A length of 8 is smaller than the 16-byte header it belongs to.
  short_len.nlmsg_len = 8;
  short_len.nlmsg_seq = kSeq;
  std::vector<std::uint8_t> short_header(sizeof short_len);
  std::memcpy(short_header.data(), &short_len, sizeof short_len);
  // The default row message is 88 bytes, a 16-byte header plus a 72-byte inet_diag_msg, and
  // raising its length byte makes it claim more than the datagram holds.
  auto overlong = listener_msg(kSeq);
  overlong[0] += 8;  // nlmsg_len beyond the datagram
  // A dump that ends early carries a negated errno in its NLMSG_DONE body, and the parser must
  // report it as the positive code.
  std::int32_t failed = -EINTR;

  // want is what read_listeners_reply returns for the datagram; found is every listener the
  // visitor got, in order.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<std::error_code> want;
    std::vector<diag::Listener> found;
  };
  const Case cases[] = {
      {"127.0.0.1, then done", concat(listener_msg(kSeq), end), done, one},
      {"0.0.0.0", listener_msg(kSeq, {.src = {INADDR_ANY, 0, 0, 0}}), std::nullopt, one},
      {"bound to loopback", listener_msg(kSeq, {.ifindex = 1}), std::nullopt, one},
      {"bound to another device", listener_msg(kSeq, {.ifindex = 2}), std::nullopt, {}},
      {"127.0.0.2", listener_msg(kSeq, {.src = {INADDR_LOOPBACK + 1, 0, 0, 0}}), std::nullopt, {}},
      {"[::] dual-stack", listener_msg(kSeq, {.family = AF_INET6, .src = any6, .v6only = 0}), std::nullopt, one},
      {"[::] v6-only", listener_msg(kSeq, {.family = AF_INET6, .src = any6, .v6only = 1}), std::nullopt, {}},
      {"[::] that does not say", listener_msg(kSeq, {.family = AF_INET6, .src = any6}), std::nullopt, one},
      {"[::ffff:127.0.0.1]", listener_msg(kSeq, {.family = AF_INET6, .src = mapped_loopback, .v6only = 0}),
       std::nullopt, one},
      {"[::ffff:0.0.0.0]", listener_msg(kSeq, {.family = AF_INET6, .src = mapped_any, .v6only = 0}), std::nullopt,
       one},
      {"[::ffff:127.0.0.2]", listener_msg(kSeq, {.family = AF_INET6, .src = mapped_other, .v6only = 0}),
       std::nullopt, {}},
      {"[::1]", listener_msg(kSeq, {.family = AF_INET6, .src = v6_loopback, .v6only = 0}), std::nullopt, {}},
      {"not listening", listener_msg(kSeq, {.state = TCP_ESTABLISHED}), std::nullopt, {}},
      {"another port", listener_msg(kSeq, {.port = kPort + 1}), std::nullopt, {}},
      {"another request's rows", concat(listener_msg(kSeq + 1), message(NLMSG_DONE, kSeq + 1, nullptr, 0)),
       std::nullopt, {}},
      {"two, an acknowledgement between",
       concat(concat(listener_msg(kSeq), error_msg(kSeq, 0)), listener_msg(kSeq, {.uid = 0, .inode = 5})),
       std::nullopt, {row, {.uid = 0, .inode = 5}}},
      {"done without an error field", message(NLMSG_DONE, kSeq, nullptr, 0), done, {}},
      {"dump cut short", message(NLMSG_DONE, kSeq, &failed, sizeof failed), support::errno_code(EINTR), {}},
      {"refused", error_msg(kSeq, -EACCES), support::errno_code(EACCES), {}},
      {"error out of range", error_msg(kSeq, 5), bad, {}},
      {"unknown family", listener_msg(kSeq, {.family = AF_UNIX}), bad, {}},
      {"length below a header", short_header, bad, {}},
      {"length past the datagram", overlong, bad, {}},
      {"body too short", message(SOCK_DIAG_BY_FAMILY, kSeq, "x", 1), bad, {}},
      {"half a header", std::vector<std::uint8_t>(8, 0), bad, {}},
      {"empty", {}, std::nullopt, {}},
      {"noise of another type", message(NLMSG_NOOP, kSeq, nullptr, 0), std::nullopt, {}},
  };
  // Each case starts from an empty vector, so both the outcome and the visited rows belong to that
  // datagram alone.
  for (const auto& c : cases) {
    std::vector<diag::Listener> found;
    EXPECT_EQ(diag::read_listeners_reply(c.datagram, kSeq, kPort, into(&found)), c.want) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

// However many listeners a port has, each is visited and none is refused: a
// look keeps what it needs of them, not the rows.
TEST(SockDiagReply, EveryListenerOfALongDumpIsVisited) {
  std::vector<std::uint8_t> many;
  // 300 matching rows with inodes 1000 to 1299 in one buffer; moving many into concat keeps the
  // loop from copying the growing buffer each time.
  for (std::uint32_t i = 0; i < 300; ++i) many = concat(std::move(many), listener_msg(kSeq, {.inode = 1000 + i}));
  many = concat(std::move(many), message(NLMSG_DONE, kSeq, "\0\0\0\0", 4));
  std::vector<diag::Listener> found;
  // The trailing NLMSG_DONE with a zero error ends the dump, giving a zero error code.
  EXPECT_EQ(diag::read_listeners_reply(many, kSeq, kPort, into(&found)), std::error_code());
  ASSERT_EQ(found.size(), 300u);
  // The last inode shows the rows were visited in datagram order, through to the end.
  EXPECT_EQ(found.back().inode, 1299u);
}

TEST(SockDiagReply, EveryTruncationIsRefusedOrIgnored) {
  // An acknowledgement, then a v6-only [::] row that no loopback IPv4 connection reaches, so even
  // the whole datagram visits nothing.
  const auto whole = concat(error_msg(kSeq, 0), listener_msg(kSeq, {.family = AF_INET6, .src = {0, 0, 0, 0}, .v6only = 1}));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    std::vector<diag::Listener> found;
    // Every proper prefix, from empty up to one byte short of the whole.
    const auto got = diag::read_listeners_reply(std::span(whole).first(n), kSeq, kPort, into(&found));
    // A cut datagram never yields a listener, nor ends the dump.
    EXPECT_TRUE(found.empty()) << n;
    // Passes when the dump goes on (nullopt) or fails with a nonzero code; only an engaged zero
    // code, the end of a dump, fails.
    EXPECT_TRUE(!got || *got) << n;
  }
}

// A listening socket bound to `addr` (AF_INET or AF_INET6) on an ephemeral port.
struct TestListener {
  support::UniqueFd fd;
  // The bound port in host order, still 0 when socket, bind or listen failed.
  std::uint16_t port = 0;
};

// The port in ss stays 0, so bind picks an ephemeral port and getsockname reads it back. Any
// failure returns with an invalid fd, which callers check; an inet_pton failure is not checked.
TestListener listen_on(int family, const char* addr, bool v6only = false) {
  TestListener l;
  l.fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return l;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    // IPV6_V6ONLY is set either way rather than left to the system default, and it must be set
    // before bind to count.
    const int only = v6only ? 1 : 0;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd.get(), 4) != 0) {
    l.fd.reset();
    return l;
  }
  // getsockname needs the full buffer size on input, not the length left from bind.
  len = sizeof ss;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // sin_port and sin6_port are read through the structure that matches the family.
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

// Skips the calling test when this kernel does not answer socket diagnostics.
#define REQUIRE_SOCK_DIAG(outcome)                                                                 \
  if (!(outcome) && ((outcome).error() == std::errc::address_family_not_supported ||              \
                     (outcome).error() == std::errc::protocol_not_supported))                     \
  GTEST_SKIP() << "no socket-diagnostics netlink interface here: " << (outcome).error().message()

TEST(SockDiagLive, FindsTheListenersThatLoopbackConnectionsReach) {
  struct Case {
    const char* name;
    int family;
    const char* addr;
    bool v6only;
    bool takes_loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false, true},
      {"wildcard", AF_INET, "0.0.0.0", false, true},
      {"dual-stack [::]", AF_INET6, "::", false, true},
      {"v4-mapped 127.0.0.1", AF_INET6, "::ffff:127.0.0.1", false, true},
      {"v6-only [::]", AF_INET6, "::", true, false},
      {"127.0.0.2", AF_INET, "127.0.0.2", false, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own ephemeral port, so rows from the other cases cannot match.
    auto l = listen_on(c.family, c.addr, c.v6only);
    if (!l.fd.valid()) {
      // An IPv6 socket that cannot be made skips its case; an IPv4 one failing is a real failure.
      if (c.family == AF_INET6) continue;  // no IPv6 on this machine
      FAIL() << c.name;
    }
    const auto got = collect(l.port, 1000ms);
    REQUIRE_SOCK_DIAG(got);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    struct stat st{};
    ASSERT_EQ(::fstat(l.fd.get(), &st), 0);
    // The socket's inode from fstat is the one the kernel reports in idiag_inode, and the owner is
    // the effective uid that created it.
    const diag::Listener want{.uid = static_cast<std::uint32_t>(::geteuid()), .inode = st.st_ino};
    EXPECT_EQ(*got, c.takes_loopback ? std::vector{want} : std::vector<diag::Listener>{}) << c.name;
  }
}

// A reuse-port group answers with every member, IPv4 and IPv6 alike.
TEST(SockDiagLive, FindsEveryListenerOfAReusePortGroup) {
  const std::pair<int, const char*> members[] = {{AF_INET, "0.0.0.0"}, {AF_INET, "0.0.0.0"}, {AF_INET6, "::"}};
  std::vector<support::UniqueFd> fds;
  std::vector<diag::Listener> want;
  std::uint16_t port = 0;
  for (const auto& [family, addr] : members) {
    support::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() && family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_TRUE(fd.valid());
    const int one = 1, off = 0;
    // SO_REUSEPORT must be on every member before its bind, or the second bind to the port fails
    // with EADDRINUSE.
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << addr << ": " << std::strerror(errno);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    // Only the first member, an AF_INET one, binds port 0 and reads the chosen port; later members
    // bind that port.
    sockaddr_in bound{};
    len = sizeof bound;
    if (port == 0) {
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
      port = ntohs(bound.sin_port);
    }
    struct stat st{};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    want.push_back({.uid = static_cast<std::uint32_t>(::geteuid()), .inode = st.st_ino});
    fds.push_back(std::move(fd));
  }
  auto got = collect(port, 1000ms);
  REQUIRE_SOCK_DIAG(got);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The kernel's dump order is not fixed, so both lists are compared sorted by inode.
  auto by_inode = [](const diag::Listener& a, const diag::Listener& b) { return a.inode < b.inode; };
  std::sort(got->begin(), got->end(), by_inode);
  std::sort(want.begin(), want.end(), by_inode);
  EXPECT_EQ(*got, want);
}

// A port with more listeners than one datagram of the dump carries: the dump
// is read to its end, every listener once.
TEST(SockDiagLive, FindsEveryOneOfThreeHundredListeners) {
  std::vector<support::UniqueFd> fds;
  std::vector<std::uint64_t> want;
  // After the first getsockname, a holds the chosen port, so every later socket binds that same
  // port on 127.0.0.1.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    struct stat st{};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    want.push_back(st.st_ino);
    fds.push_back(std::move(fd));
  }
  // 300 rows run past one datagram, so this only passes if find_listeners keeps reading until
  // NLMSG_DONE.
  const auto got = collect(ntohs(a.sin_port), 1000ms);
  REQUIRE_SOCK_DIAG(got);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::uint64_t> inodes;
  for (const auto& l : *got) inodes.push_back(l.inode);
  std::sort(inodes.begin(), inodes.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(inodes, want);
}

// A socket that is bound but never listens is not in TCP_LISTEN, so the listen-only request must
// not return it.
TEST(SockDiagLive, NoListenerOnABoundButSilentPort) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const auto got = collect(ntohs(a.sin_port), 1000ms);
  REQUIRE_SOCK_DIAG(got);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(SockDiagLive, ReportsTheOwnerOfAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind a listener as another user";
  constexpr uid_t kNobody = 65534;
  // ports carries the child's port, 0 on failure; release holds the child, and so its listener,
  // open until the parent closes its write end.
  int ports[2], release[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::close(ports[0]);
    ::close(release[1]);
    // Stays 0 if any step fails, and the parent asserts on that after cleanup.
    std::uint16_t port = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int s = -1;
    // A socket belongs to the user that creates it.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    (void)!::write(ports[1], &port, sizeof port);
    // Blocks until the parent closes release[1], when read sees end of file.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(release[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  // Runs while the child still holds its listener open.
  const auto got = collect(port, 1000ms);
  ::close(release[1]);
  // The child is reaped before any assertion, because a failed ASSERT returns early.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_NE(port, 0) << "the child could not listen as nobody";
  REQUIRE_SOCK_DIAG(got);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().uid, kNobody);
}

// The server's end of a connection whose connect has just completed: the
// kernel may not have taken the handshake's last step yet (a half-open
// request), so ask until it has, within a bound.
diag::ConnectionOutcome settled_connection(diag::Endpoint server, diag::Endpoint ours) {
  // Five seconds is the bound; after it the last answer is returned as it stands.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto got = diag::find_connection(server, ours, 1000ms);
    // Stops on an error, on no connection, on any state but SYN_RECV, or past the bound; otherwise
    // asks again.
    if (!got || !*got || (*got)->state != TCP_SYN_RECV || std::chrono::steady_clock::now() > give_up) return got;
    std::this_thread::yield();
  }
}

// The far end of our own connection, by its four-tuple: still queued, it has
// no inode, and its uid is the listener's or (on older kernels) 0; accepted,
// it names the owner of the socket that took it. On a dual-stack listener it is
// an IPv6 socket with v4-mapped addresses.
TEST(SockDiagLive, FindsTheServerEndOfOurConnection) {
  // A loopback IPv4 listener and a dual-stack wildcard IPv6 one; the client is IPv4 in both cases.
  const std::pair<int, const char*> listeners[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::"}};
  for (const auto& [family, addr] : listeners) {
    auto l = listen_on(family, addr);
    if (!l.fd.valid()) {
      if (family == AF_INET6) continue;  // no IPv6 on this machine
      FAIL() << addr;
    }
    support::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(l.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&me), &len), 0);
    // Endpoints hold address and port in host order, hence ntohl and ntohs on what getsockname
    // returned.
    const diag::Endpoint server{INADDR_LOOPBACK, l.port};
    const diag::Endpoint ours{ntohl(me.sin_addr.s_addr), ntohs(me.sin_port)};
    const auto uid = static_cast<std::uint32_t>(::geteuid());

    // Before accept the connection waits in the listener's queue with no file, so its inode is 0.
    const auto queued = settled_connection(server, ours);
    REQUIRE_SOCK_DIAG(queued);
    ASSERT_TRUE(queued.has_value()) << addr << ": " << queued.error().message();
    ASSERT_TRUE(queued->has_value()) << addr;
    EXPECT_EQ((*queued)->inode, 0u) << addr;
    EXPECT_TRUE((*queued)->uid == uid || (*queued)->uid == 0) << addr << ": uid " << (*queued)->uid;
    EXPECT_EQ((*queued)->state, TCP_ESTABLISHED) << addr;

    // Accepting gives the connection a file, whose inode and owner the look-up must now report.
    support::UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    struct stat st{};
    ASSERT_EQ(::fstat(accepted.get(), &st), 0);
    const auto found = diag::find_connection(server, ours, 1000ms);
    ASSERT_TRUE(found.has_value() && found->has_value()) << addr;
    EXPECT_EQ(**found, (diag::Connection{.uid = uid, .inode = st.st_ino, .state = TCP_ESTABLISHED})) << addr;

    // The direction counts: the reversed tuple is our own end. A tuple no
    // socket has finds nothing, even with a listener on the port (the kernel's
    // fallback is not an answer).
    struct stat client_st{};
    ASSERT_EQ(::fstat(client.get(), &client_st), 0);
    // Swapping the two ends names the client's socket, which has an inode of its own.
    const auto reversed = diag::find_connection(ours, server, 1000ms);
    ASSERT_TRUE(reversed.has_value() && reversed->has_value()) << addr;
    EXPECT_EQ((*reversed)->inode, client_st.st_ino) << addr;
    // port ^ 1 flips the lowest bit of the client's port, e.g. 50000 becomes 50001, a tuple the
    // test expects no socket to have.
    const auto unknown =
        diag::find_connection(server, {INADDR_LOOPBACK, static_cast<std::uint16_t>(ours.port ^ 1)}, 1000ms);
    ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
    EXPECT_FALSE(unknown->has_value()) << addr;
  }
}

// Another user's listener takes our connection, then goes, and a listener of
// ours takes the port (a workload that retries its bind): the port's listener
// is ours now, but the data would go to the other user's accepted socket, and
// that is what the connection look-up names.
TEST(SockDiagLive, TheConnectionNamesWhoAcceptedItNotWhoListensNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kNobody = 65534;
  // ports carries the child's port; closed carries 'y' once the child has accepted and closed its
  // listener, or 'n'; release holds the child open.
  int ports[2], closed[2], release[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    ::close(ports[0]);
    ::close(closed[0]);
    ::close(release[1]);
    std::uint16_t port = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int s = -1, one = 1;
    // SO_REUSEADDR on the child's listener lets the parent's later bind, also with SO_REUSEADDR,
    // take the port while the accepted connection still holds it.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    (void)!::write(ports[1], &port, sizeof port);
    // Blocks until the parent connects; with no port there is nothing to accept.
    const int conn = port != 0 ? ::accept(s, nullptr, nullptr) : -1;
    ::close(s);
    char c = conn >= 0 ? 'y' : 'n';
    (void)!::write(closed[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(closed[1]);
  ::close(release[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  // Closing release lets the child exit, and waitpid reaps it; this runs before any assertion can
  // return.
  auto finish = [&] {
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  if (port == 0) {
    finish();
    FAIL() << "the child could not listen as nobody";
  }

  support::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  char accepted = 'n';
  // Waits for the child to accept and close its listener, so the rebind below finds the port
  // without a listener.
  if (connected) (void)!::read(closed[0], &accepted, 1);
  ::close(closed[0]);
  // Created by this root process, so its uid is 0, unlike the child's accepted socket.
  support::UniqueFd ours_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(ours_listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool rebound = ::bind(ours_listener.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                       ::listen(ours_listener.get(), 1) == 0;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&me), &len);
  // Both look-ups run before finish(), while the child still holds the accepted socket.
  const auto listener = collect(port, 1000ms);
  const auto connection =
      diag::find_connection({INADDR_LOOPBACK, port}, {ntohl(me.sin_addr.s_addr), ntohs(me.sin_port)}, 1000ms);
  finish();
  ASSERT_TRUE(connected);
  ASSERT_EQ(accepted, 'y');
  ASSERT_TRUE(rebound) << "could not take the port back: " << std::strerror(errno);
  REQUIRE_SOCK_DIAG(connection);
  ASSERT_TRUE(listener.has_value() && listener->size() == 1);
  EXPECT_EQ(listener->front().uid, 0u) << "the port's listener is ours now";
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(connection->has_value());
  EXPECT_EQ((*connection)->uid, kNobody);
}

// reply builds one row from src to dst, IPv4 or v4-mapped IPv6, always with uid 1234 and inode 55.
TEST(SockDiagReply, ConnectionRepliesMustMatchTheFourTuple) {
  const diag::Endpoint server{INADDR_LOOPBACK, kPort};
  const diag::Endpoint client{INADDR_LOOPBACK, 50000};
  auto reply = [&](std::uint8_t state, diag::Endpoint src, diag::Endpoint dst, std::uint8_t family = AF_INET) {
    inet_diag_msg m{};
    m.idiag_family = family;
    m.idiag_state = state;
    m.id.idiag_sport = htons(src.port);
    m.id.idiag_dport = htons(dst.port);
    if (family == AF_INET) {
      m.id.idiag_src[0] = htonl(src.addr);
      m.id.idiag_dst[0] = htonl(dst.addr);
    } else {
      // A v4-mapped address: 0xFFFF in the third word and the IPv4 address in the last.
      m.id.idiag_src[2] = m.id.idiag_dst[2] = htonl(0xFFFF);
      m.id.idiag_src[3] = htonl(src.addr);
      m.id.idiag_dst[3] = htonl(dst.addr);
    }
    m.idiag_uid = 1234;
    m.idiag_inode = 55;
    return message(SOCK_DIAG_BY_FAMILY, kSeq, &m, sizeof m);
  };
  // none is a finished look-up that found no connection; a case's std::nullopt means the reply
  // settles nothing and reading goes on.
  const auto none = diag::ConnectionOutcome(std::nullopt);
  const auto found = diag::ConnectionOutcome(diag::Connection{.uid = 1234, .inode = 55, .state = TCP_ESTABLISHED});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<diag::ConnectionOutcome> want;
  };
  // Only an established row whose both ends match the asked tuple counts. The listener the kernel
  // falls back to has no peer and is refused; -ENOENT means no such socket, and other negative
  // errors are failures.
  const Case cases[] = {
      {"the accepted socket", reply(TCP_ESTABLISHED, server, client), found},
      {"on a dual-stack listener", reply(TCP_ESTABLISHED, server, client, AF_INET6), found},
      {"the listener the kernel fell back to", reply(TCP_LISTEN, server, {0, 0}), none},
      {"another peer", reply(TCP_ESTABLISHED, server, {INADDR_LOOPBACK, 50001}), none},
      {"another address", reply(TCP_ESTABLISHED, {INADDR_LOOPBACK + 1, kPort}, client), none},
      {"no such socket", error_msg(kSeq, -ENOENT), none},
      {"acknowledgement only", error_msg(kSeq, 0), std::nullopt},
      {"refused", error_msg(kSeq, -EPERM), diag::ConnectionOutcome(std::unexpected(support::errno_code(EPERM)))},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::read_connection_reply(c.datagram, kSeq, server, client), c.want) << c.name;
}

}  // namespace
