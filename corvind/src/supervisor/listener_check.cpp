#include "listener_check.hpp"
#include "log_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <string>

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

namespace {

// The kernel answers during the send; this only bounds a kernel that does not.
constexpr std::chrono::milliseconds kLookupWait{100};

constexpr const char* kCannotLearn = "cannot learn the owner of the workspace's listener; not relaying";
constexpr const char* kClosedUnaccepted = "the server's end closed before an owner could be read from it";

}  // namespace

ListenerCheck judge_server_end(const support::sock_diag::Connection& end, std::uint32_t expected_uid) {
  // A socket with a file was accepted: its uid is whoever holds it.
  if (end.inode != 0) return end.uid == expected_uid ? ListenerCheck::Owned : ListenerCheck::Foreign;
  // Without one its uid says nothing: root's on older kernels, the listener's
  // on recent ones, and neither is who will read the data.
  if (end.state == TCP_SYN_RECV) return ListenerCheck::HalfOpen;
  if (end.state == TCP_ESTABLISHED) return ListenerCheck::Queued;
  // Closing without a file: taken and closed already, or dropped with its
  // listener. Nothing will ever accept it, and its owner can no longer be learnt.
  return ListenerCheck::Refused;
}

ListenerCheck check_listener_owner(const wsproto::Uuid& workspace, int socket,
                                   std::optional<std::uint32_t> expected_uid) {
  const std::string ws = workspace.to_string();
  sockaddr_in ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  const bool named = ::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &ours_len) == 0 &&
                     ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0;
  const int name_error = named ? 0 : errno;
  const std::uint16_t port = named ? ntohs(theirs.sin_port) : 0;
  if (!expected_uid) {
    support::log::warn(kTarget, "no listener owner known for workspace; not relaying",
                       {{"workspace", ws}, {"port", port}});
    return ListenerCheck::Refused;
  }
  if (!named || ours.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    support::log::warn(kTarget, kCannotLearn,
                       {{"workspace", ws},
                        {"port", port},
                        {"error", support::error_code_text(support::errno_code(named ? EAFNOSUPPORT : name_error))}});
    return ListenerCheck::Refused;
  }
  // The server's end: its own address is our peer, its peer is us.
  const support::sock_diag::Endpoint server{ntohl(theirs.sin_addr.s_addr), port};
  const support::sock_diag::Endpoint client{ntohl(ours.sin_addr.s_addr), ntohs(ours.sin_port)};
  const auto found = support::sock_diag::find_connection(server, client, kLookupWait);
  if (!found) {
    // Fail closed: a listener we cannot attribute is indistinguishable from a
    // stolen port, and what the relay sends carries the workspace's requests
    // with their credentials.
    support::log::warn(kTarget, kCannotLearn,
                       {{"workspace", ws}, {"port", port}, {"error", support::error_code_text(found.error())}});
    return ListenerCheck::Refused;
  }
  if (!*found) return ListenerCheck::NoServerEnd;
  const auto& end = **found;
  const ListenerCheck verdict = judge_server_end(end, *expected_uid);
  if (verdict == ListenerCheck::Foreign) {
    support::log::warn(kTarget, "workspace port held by another user; not relaying",
                       {{"workspace", ws},
                        {"port", port},
                        {"uid", end.uid},
                        {"expected_uid", *expected_uid},
                        {"inode", end.inode}});
  } else if (verdict == ListenerCheck::Refused) {
    support::log::warn(kTarget, kCannotLearn,
                       {{"workspace", ws}, {"port", port}, {"error", kClosedUnaccepted}});
  }
  return verdict;
}

void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port, ListenerCheck last) {
  const std::string ws = workspace.to_string();
  if (last == ListenerCheck::HalfOpen || last == ListenerCheck::Queued) {
    // The connection is there, but nobody took it in time.
    support::log::warn(kTarget, kCannotLearn,
                       {{"workspace", ws}, {"port", port},
                        {"error", support::error_code_text(support::errno_code(ETIMEDOUT))}});
    return;
  }
  support::log::warn(kTarget, "no listener behind the workspace's port; not relaying",
                     {{"workspace", ws}, {"port", port}});
}

}  // namespace corvind::supervisor
