#include "listener_check.hpp"
#include "log_target.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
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

void ListenerLook::add(const support::sock_diag::Listener& l) {
  if (l.uid != owner_) {
    if (!foreign_) foreign_ = l;
    return;
  }
  if (inodes_.size() == kKeptListeners) return;
  if (before_ && !std::binary_search(before_->inodes_.begin(), before_->inodes_.end(), l.inode)) return;
  inodes_.push_back(l.inode);
}

void ListenerLook::done() {
  std::sort(inodes_.begin(), inodes_.end());
  inodes_.erase(std::unique(inodes_.begin(), inodes_.end()), inodes_.end());
}

Judgement judge_connection(const ListenerLook& before, const ListenerLook& after,
                           const std::optional<support::sock_diag::Connection>& end, std::uint32_t expected_uid) {
  // A socket with a file names who accepted it: the workload's user, whatever
  // has happened to the listener since.
  if (end && end->inode != 0 && end->uid == expected_uid) return {.verdict = Verdict::Workspace};
  for (const ListenerLook* look : {&before, &after}) {
    if (const auto& other = look->foreign())
      return {.verdict = Verdict::Foreign, .uid = other->uid, .inode = other->inode};
  }
  // A SYN cookie's connection gets its server end only from our next segment,
  // in whichever listener holds the port by then: not held by any yet.
  if (!end) return {.verdict = Verdict::NoServerEnd};
  // One listener of the workload's user was there throughout, so none of
  // another user's could take the connection meanwhile.
  if (after.kept().empty()) return {.verdict = Verdict::NotProven};
  // Not yet accepted: it waits in that listener, and only it can give it out.
  if (end->inode == 0) return {.verdict = Verdict::Workspace};
  // Accepted under another uid: by a worker of the workload's, or by a socket
  // that never was in a listener (a simultaneous open).
  return {.verdict = Verdict::ProveHolder, .uid = end->uid, .inode = end->inode};
}

namespace {

// The inode of a descriptor's link text "socket:[N]", or 0.
std::uint64_t socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  std::uint64_t inode = 0;
  const char* first = link.data() + kPrefix.size();
  const char* last = link.data() + link.size() - 1;
  const auto [ptr, ec] = std::from_chars(first, last, inode);
  return ec == std::errc() && ptr == last ? inode : 0;
}

// Whether the process whose /proc directory is `pid_dir` holds the socket
// `end` and one of `listeners`. Reads its descriptor table, one link each, and
// stops as soon as both are found.
bool holds_both(int pid_dir, std::uint64_t end, std::span<const std::uint64_t> listeners, std::size_t* budget) {
  const int fd_dir = ::openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  DIR* dir = ::fdopendir(fd_dir);
  if (dir == nullptr) {
    ::close(fd_dir);
    return false;
  }
  bool has_end = false, has_listener = false;
  std::array<char, 64> link;
  while (!(has_end && has_listener) && *budget > 0) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    --*budget;
    const ssize_t n = ::readlinkat(fd_dir, e->d_name, link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) == link.size()) continue;
    const std::uint64_t inode = socket_inode(std::string_view(link.data(), static_cast<std::size_t>(n)));
    if (inode == 0) continue;
    if (inode == end) has_end = true;
    else if (std::binary_search(listeners.begin(), listeners.end(), inode)) has_listener = true;
  }
  ::closedir(dir);
  return has_end && has_listener;
}

// Whether one of the real, effective, saved and file-system uids that the
// process's status file gives is `uid`.
bool runs_as(int pid_dir, std::uint32_t uid) {
  support::UniqueFd status(::openat(pid_dir, "status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return false;
  // The Uid line comes early, after the name (at most 64 bytes escaped) and a
  // few short lines.
  std::array<char, 1024> buf;
  const ssize_t n = support::retry_eintr([&] { return ::read(status.get(), buf.data(), buf.size()); });
  if (n <= 0) return false;
  std::string_view text(buf.data(), static_cast<std::size_t>(n));
  const auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + 5);
  for (int i = 0; i < 4; ++i) {
    while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
    std::uint32_t id = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc()) return false;
    if (id == uid) return true;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  }
  return false;
}

// The /proc directory of `pid` under `proc`, or -1.
int open_pid_dir(int proc_dir, const char* name) {
  return ::openat(proc_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::optional<int> find_holder(const char* proc, std::uint32_t uid, std::uint64_t end,
                               std::span<const std::uint64_t> listeners, std::span<const int> first,
                               std::size_t budget) {
  if (listeners.empty() || end == 0) return std::nullopt;
  support::UniqueFd proc_fd(::open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return std::nullopt;
  for (const int pid : first) {
    const std::string name = std::to_string(pid);
    support::UniqueFd pid_dir(open_pid_dir(proc_fd.get(), name.c_str()));
    if (pid_dir.valid() && holds_both(pid_dir.get(), end, listeners, &budget)) return pid;
  }
  const int walk_fd = ::openat(proc_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (walk_fd < 0) return std::nullopt;
  DIR* walk = ::fdopendir(walk_fd);
  if (walk == nullptr) {
    ::close(walk_fd);
    return std::nullopt;
  }
  std::optional<int> found;
  while (budget > 0) {
    const dirent* e = ::readdir(walk);
    if (e == nullptr) break;
    int pid = 0;
    const std::string_view name(e->d_name);
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    if (std::find(first.begin(), first.end(), pid) != first.end()) continue;
    support::UniqueFd pid_dir(open_pid_dir(proc_fd.get(), e->d_name));
    if (!pid_dir.valid() || !runs_as(pid_dir.get(), uid)) continue;
    if (holds_both(pid_dir.get(), end, listeners, &budget)) {
      found = pid;
      break;
    }
  }
  ::closedir(walk);
  return found;
}

namespace {

// The processes that proved to hold an accepted end and its listener, most
// recent first, shared by every handler: a server's workers take connection
// after connection, and asking them first spares the walk of every process.
// Bounded; what it names is only where to look first, as every proof reads
// the descriptors afresh (a pid since reused proves nothing).
class Holders {
 public:
  static constexpr std::size_t kKept = 16;

  std::vector<int> of(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    std::vector<int> pids;
    for (const auto& h : held_)
      if (h.uid == uid) pids.push_back(h.pid);
    return pids;
  }

  void proved(int pid, std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const Holder& h) { return h.pid == pid; });
    if (held_.size() == kKept) held_.pop_back();
    held_.insert(held_.begin(), Holder{.pid = pid, .uid = uid});
  }

 private:
  struct Holder {
    int pid;
    std::uint32_t uid;
  };
  std::mutex mutex_;
  std::vector<Holder> held_;  // under mutex_
};

// Never destroyed: handler threads may still ask while the process exits.
Holders& holders() {
  static Holders* h = new Holders;
  return *h;
}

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

namespace {

// Looks at the listeners of `port`, keeping what the decision needs of them.
std::expected<ListenerLook, std::error_code> look_at_listeners(std::uint16_t port, std::uint32_t owner,
                                                               const ListenerLook* before) {
  ListenerLook look(owner, before);
  const auto done = support::sock_diag::find_listeners(
      port, kLookupWait, [&](const support::sock_diag::Listener& l) { look.add(l); });
  if (!done) return std::unexpected(done.error());
  look.done();
  return look;
}

void log_not_shown(const std::string& ws, std::uint16_t port, const Judgement& j, std::uint32_t expected_uid) {
  support::log::warn(kTarget,
                     "server end of another user not shown to come from the workspace's listener; connecting again",
                     {{"workspace", ws},
                      {"port", port},
                      {"uid", j.uid},
                      {"expected_uid", expected_uid},
                      {"inode", j.inode}});
}

}  // namespace

std::optional<ListenerLook> listeners_before_connect(const wsproto::Uuid& workspace, std::uint16_t port,
                                                     std::optional<std::uint32_t> expected_uid) {
  const std::string ws = workspace.to_string();
  if (!expected_uid) {
    support::log::warn(kTarget, "no listener owner known for workspace; not relaying",
                       {{"workspace", ws}, {"port", port}});
    return std::nullopt;
  }
  auto found = look_at_listeners(port, *expected_uid, nullptr);
  if (!found) {
    log_cannot_learn(ws, port, found.error());
    return std::nullopt;
  }
  if (const auto& other = found->foreign()) {
    log_foreign(ws, port, *other, *expected_uid);
    return std::nullopt;
  }
  return std::move(*found);
}

ListenerCheck prove_holder(const HolderProof& proof) {
  const Judgement& j = proof.judgement;
  const std::vector<int> first = holders().of(j.uid);
  if (const auto pid = find_holder("/proc", j.uid, j.inode, proof.listeners, first)) {
    holders().proved(*pid, j.uid);
    return ListenerCheck::Workspace;
  }
  log_not_shown(proof.workspace.to_string(), proof.port, j, proof.expected_uid);
  return ListenerCheck::NotProven;
}

ListenerCheck check_connection(const wsproto::Uuid& workspace, std::uint16_t port, int socket,
                               std::uint32_t expected_uid, const ListenerLook& before, HolderProof* proof) {
  const std::string ws = workspace.to_string();
  sockaddr_in ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    // Reset since its connect (the listener closed with it queued): not the
    // workspace's refusal, only this connection's end.
    if (errno == ENOTCONN) return ListenerCheck::NotProven;
    log_cannot_learn(ws, port, support::errno_code(errno));
    return ListenerCheck::Refused;
  }
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) {
    log_cannot_learn(ws, port, support::errno_code(errno));
    return ListenerCheck::Refused;
  }
  if (ours.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    log_cannot_learn(ws, port, support::errno_code(EAFNOSUPPORT));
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
  const auto after = look_at_listeners(port, expected_uid, &before);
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
    case Verdict::ProveHolder: {
      const auto kept = after->kept();
      HolderProof here{.workspace = workspace,
                       .port = port,
                       .expected_uid = expected_uid,
                       .judgement = j,
                       .listeners = std::vector<std::uint64_t>(kept.begin(), kept.end())};
      if (proof == nullptr) return prove_holder(here);
      *proof = std::move(here);
      return ListenerCheck::ProveHolder;
    }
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
