// Whether a workspace's port is served by the workspace: the port is chosen by
// binding and closing 127.0.0.1:0, so until the workload binds it any local
// user may, and would then receive every request relayed to the workspace.
//
// The connection is decided by the listener that holds it. The listeners that
// can take 127.0.0.1:port are looked up through the kernel's socket
// diagnostics before the connect and again once the server's end of the
// connection has been found. A connection waiting in a listener (half-open or
// queued) can only ever be accepted from that listener (the kernel resets it
// if the listener closes), and while a listener of the workload's user holds
// the port no other user can bind an address it covers (a reuse-port group
// shares one owner). So when every such listener in both looks belongs to the
// workload's user and one of them is the same socket (inode) in both, a
// connection still waiting is the workspace's. A listener of another user in
// either look is refused at once.
//
// An end that has been accepted has a file and names the uid that accepted
// it. The workload's uid makes it the workspace's. Another uid is a worker
// that dropped privileges, or not: a socket bound to the port before the
// listener (SO_REUSEADDR on both, the first never listening) can connect to
// our socket while its SYN waits unanswered behind a full accept queue, and
// the two complete a simultaneous open without any listener. Such an end is
// the workspace's only when the process that holds it also holds a listener
// seen in both looks: a worker accepts from a listener it holds. Otherwise the
// connection is dropped and made again, as any unproven one.
//
// What a row says of a connection still in the accept queue differs by kernel
// (recent ones give the listener's uid, 6.1 and 6.12 give 0): it is never read.
// A listener row has its creator's uid and an inode on every kernel.
//
// Called on a data-stream handler's thread around its connect; one look-up is
// a few system calls on a non-blocking netlink socket (the kernel answers
// while it handles the request) and never sleeps. Finding who holds an
// accepted end reads /proc: the holders found before are asked first, so a
// full walk of the processes comes only with a worker's first connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvind/supervisor/workspace_table.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

// What one look at the port's listeners keeps, whatever their number: the
// first listener of another user, and the inodes of the workload user's, at
// most kKeptListeners of them. A look made after `before` keeps only the
// inodes that `before` kept too: listeners there throughout.
class ListenerLook {
 public:
  static constexpr std::size_t kKeptListeners = 256;

  // `before`, when given, outlives the calls to add().
  explicit ListenerLook(std::uint32_t owner, const ListenerLook* before = nullptr) : owner_(owner), before_(before) {}

  void add(const support::sock_diag::Listener& l);
  // Once every row was added: sorts what was kept.
  void done();

  const std::optional<support::sock_diag::Listener>& foreign() const { return foreign_; }
  // Sorted, once done().
  std::span<const std::uint64_t> kept() const { return inodes_; }

 private:
  std::uint32_t owner_;
  const ListenerLook* before_;
  std::optional<support::sock_diag::Listener> foreign_;
  std::vector<std::uint64_t> inodes_;
};

enum class Verdict {
  Workspace,    // relay it
  Foreign,      // a listener of another user takes the port: refuse
  NoServerEnd,  // only a SYN cookie answered, the end is not there yet: look again, then connect again
  NotProven,    // no listener in a look, or none the same in both: connect again
  ProveHolder,  // accepted under another uid: the workspace's if its holder holds a listener kept in both looks
};

struct Judgement {
  Verdict verdict = Verdict::NotProven;
  std::uint32_t uid = 0;    // Foreign: the listener's owner; ProveHolder: the end's
  std::uint64_t inode = 0;  // Foreign: the listener's inode; ProveHolder: the end's
  bool operator==(const Judgement&) const = default;
};

// Decides the connection from the look before its connect, the look after
// its server's end was looked up (made with `before`), and that end
// (nullopt: not found).
Judgement judge_connection(const ListenerLook& before, const ListenerLook& after,
                           const std::optional<support::sock_diag::Connection>& end, std::uint32_t expected_uid);

// How many descriptor links one proof reads at most, over every process it
// asks: a server whose workers each hold 10,000 connections is proven within
// it from its cached holders, and a workload that fills descriptor tables to
// make each proof slow is refused (connected again, then refused at the
// bound) instead of holding a thread for seconds.
inline constexpr std::size_t kProofLinks = 1u << 18;

// The process, in the /proc at `proc`, that holds both the socket `end` and
// one of `listeners` (sorted inodes), or nullopt. `first` are asked before the
// others (the holders found before); of the rest, only processes one of whose
// uids is `uid` are looked at, as the end's uid is its holder's.
std::optional<int> find_holder(const char* proc, std::uint32_t uid, std::uint64_t end,
                               std::span<const std::uint64_t> listeners, std::span<const int> first,
                               std::size_t budget = kProofLinks);

// The listeners of the workspace's port before a connect, or nullopt when the
// connect must not be made: a listener of another user holds the port, the
// listeners cannot be learnt, or no owner is known for the workspace (each
// logged as a WARN naming the port).
std::optional<ListenerLook> listeners_before_connect(const wsproto::Uuid& workspace, std::uint16_t port,
                                                     std::optional<std::uint32_t> expected_uid);

enum class ListenerCheck {
  Workspace,    // relay it
  NoServerEnd,  // not yet: look again
  NotProven,    // not yet: connect again
  Refused,      // logged
  ProveHolder,  // an end accepted under another uid: prove_holder() decides
};

// What proving an end accepted under another uid needs, copied out of the
// look so that the proof (reads of /proc, blocking) can run on another thread.
struct HolderProof {
  wsproto::Uuid workspace;
  std::uint16_t port = 0;
  std::uint32_t expected_uid = 0;
  Judgement judgement;
  std::vector<std::uint64_t> listeners;  // seen in both looks
};

// Workspace when a process holds both the end and one of the listeners
// (remembered as a holder to ask first), else NotProven, logged.
ListenerCheck prove_holder(const HolderProof& proof);

// Checks the connection of `socket` (a TCP socket connected over IPv4 to the
// workspace's `port`) once, against `before`. Refused logs a WARN naming the
// port (and the listener's uid when it is another user's). A connection
// reset before its check is NotProven.
// With `proof` given, an end accepted under another uid is ProveHolder and
// `*proof` is what prove_holder() needs; without it the proof runs here.
ListenerCheck check_connection(const wsproto::Uuid& workspace, std::uint16_t port, int socket,
                               std::uint32_t expected_uid, const ListenerLook& before,
                               HolderProof* proof = nullptr);

// Logs the WARN for a connection that could not be proven the workspace's
// within the bound.
void log_listener_never_found(const wsproto::Uuid& workspace, std::uint16_t port);

}  // namespace corvind::supervisor
