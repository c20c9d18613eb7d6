#include "listener_check.hpp"
#include "log_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

namespace {

// The kernel answers during the send; this only bounds a kernel that does not.
constexpr std::chrono::milliseconds kLookupWait{100};

constexpr const char* kCannotLearn = "cannot learn the owner of the workspace's listener; not relaying";

}  // namespace

std::optional<support::sock_diag::Listener> foreign_listener(std::span<const support::sock_diag::Listener> listeners,
                                                             std::uint32_t expected_uid) {
  for (const auto& l : listeners)
    if (l.uid != expected_uid) return l;
  return std::nullopt;
}

Judgement judge_connection(std::span<const support::sock_diag::Listener> before,
                           std::span<const support::sock_diag::Listener> after,
                           const std::optional<support::sock_diag::Connection>& end, std::uint32_t expected_uid) {
  // A socket with a file names who accepted it: the workload's user, whatever
  // has happened to the listener since.
  if (end && end->inode != 0 && end->uid == expected_uid) return {.verdict = Verdict::Workspace};
  for (const auto look : {before, after}) {
    if (const auto other = foreign_listener(look, expected_uid))
      return {.verdict = Verdict::Foreign, .uid = other->uid, .inode = other->inode};
  }
  // A SYN cookie's connection gets its server end only from our next segment,
  // in whichever listener holds the port by then: not held by any yet.
  if (!end) return {.verdict = Verdict::NoServerEnd};
  // One listener of the workload's user was there throughout, so none of
  // another user's could take the connection meanwhile.
  for (const auto& b : before) {
    for (const auto& a : after)
      if (a.inode == b.inode) return {.verdict = Verdict::Workspace};
  }
  return {.verdict = Verdict::NotProven};
}

namespace {

void log_foreign(const std::string& ws, std::uint16_t port, const support::sock_diag::Listener& other,
                 std::uint32_t expected_uid) {
  support::log::warn(kTarget, "workspace port held by another user; not relaying",
                     {{"workspace", ws},
                      {"port", port},
                      {"uid", other.uid},
                      {"expected_uid", expected_uid},
                      {"inode", other.inode}});
}

void log_cannot_learn(const std::string& ws, std::uint16_t port, std::error_code error) {
  // Fail closed: a listener we cannot attribute is indistinguishable from a
  // stolen port, and what the relay sends carries the workspace's requests
  // with their credentials.
  support::log::warn(kTarget, kCannotLearn,
                     {{"workspace", ws}, {"port", port}, {"error", support::error_code_text(error)}});
}

}  // namespace

std::optional<std::vector<support::sock_diag::Listener>> listeners_before_connect(
    const wsproto::Uuid& workspace, std::uint16_t port, std::optional<std::uint32_t> expected_uid) {
  const std::string ws = workspace.to_string();
  if (!expected_uid) {
    support::log::warn(kTarget, "no listener owner known for workspace; not relaying",
                       {{"workspace", ws}, {"port", port}});
    return std::nullopt;
  }
  auto found = support::sock_diag::find_listeners(port, kLookupWait);
  if (!found) {
    log_cannot_learn(ws, port, found.error());
    return std::nullopt;
  }
  if (const auto other = foreign_listener(*found, *expected_uid)) {
    log_foreign(ws, port, *other, *expected_uid);
    return std::nullopt;
  }
  return std::move(*found);
}

ListenerCheck check_connection(const wsproto::Uuid& workspace, int socket, std::uint32_t expected_uid,
                               std::span<const support::sock_diag::Listener> before) {
  const std::string ws = workspace.to_string();
  sockaddr_in ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  const bool named = ::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &ours_len) == 0 &&
                     ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0;
  const int name_error = named ? 0 : errno;
  const std::uint16_t port = named ? ntohs(theirs.sin_port) : 0;
  if (!named || ours.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    log_cannot_learn(ws, port, support::errno_code(named ? EAFNOSUPPORT : name_error));
    return ListenerCheck::Refused;
  }
  // The server's end first, the listeners after: whatever listener took the
  // end had it by then.
  const support::sock_diag::Endpoint server{ntohl(theirs.sin_addr.s_addr), port};
  const support::sock_diag::Endpoint client{ntohl(ours.sin_addr.s_addr), ntohs(ours.sin_port)};
  const auto end = support::sock_diag::find_connection(server, client, kLookupWait);
  if (!end) {
    log_cannot_learn(ws, port, end.error());
    return ListenerCheck::Refused;
  }
  const auto after = support::sock_diag::find_listeners(port, kLookupWait);
  if (!after) {
    log_cannot_learn(ws, port, after.error());
    return ListenerCheck::Refused;
  }
  const Judgement j = judge_connection(before, *after, *end, expected_uid);
  switch (j.verdict) {
    case Verdict::Workspace:
      return ListenerCheck::Workspace;
    case Verdict::Foreign:
      log_foreign(ws, port, support::sock_diag::Listener{.uid = j.uid, .inode = j.inode}, expected_uid);
      return ListenerCheck::Refused;
    case Verdict::NoServerEnd:
      return ListenerCheck::NoServerEnd;
    case Verdict::NotProven:
      break;
  }
  return ListenerCheck::NotProven;
}

void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port) {
  support::log::warn(kTarget, "no listener behind the workspace's port; not relaying",
                     {{"workspace", workspace.to_string()}, {"port", port}});
}

}  // namespace corvind::supervisor
