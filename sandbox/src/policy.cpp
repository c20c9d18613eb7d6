/*
 * Compiles a workspace policy into the sandbox's form: it validates the cgroup id, rejects a path
 * granted both read-only and read-write, merges all path grants into one entry per path, and
 * builds a name-sorted syscall table from two fixed lists. Socket calls get Errno when networking
 * is denied and Allow otherwise, and every other listed call is allowed. compare_paths orders
 * paths by their component lists rather than their raw bytes, so repeated or trailing separators
 * do not make two paths differ.
 */
#include "sandbox/policy.hpp"

#include <algorithm>
#include <map>

#include "support/text.hpp"

namespace daemon_sandbox {

// Each name here becomes an Allow rule whatever the network policy; a call named in neither list
// falls to the default action, Errno.
const std::array<std::string_view, 283> kSyscallAllowlist = {
    "access", "arch_prctl", "brk", "capget", "capset", "chdir", "chmod", "chown", "chown32",
    "clock_getres", "clock_getres_time64", "clock_gettime", "clock_gettime64", "clock_nanosleep",
    "clock_nanosleep_time64", "clone", "clone3", "close", "close_range", "copy_file_range", "creat",
    "dup", "dup2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_pwait",
    "epoll_pwait2", "epoll_wait", "eventfd", "eventfd2", "execve", "execveat", "exit", "exit_group",
    "faccessat", "faccessat2", "fadvise64", "fallocate", "fchdir", "fchmod", "fchmodat", "fchown",
    "fchown32", "fchownat", "fcntl", "fcntl64", "fdatasync", "fgetxattr", "flistxattr", "flock",
    "fork", "fremovexattr", "fsetxattr", "fstat", "fstat64", "fstatat64", "fstatfs", "fstatfs64",
    "fsync", "ftruncate", "ftruncate64", "futex", "futex_time64", "futex_waitv", "futimesat",
    "getcpu", "getcwd", "getdents", "getdents64", "getegid", "getegid32", "geteuid", "geteuid32",
    "getgid", "getgid32", "getgroups", "getgroups32", "getitimer", "getpgid", "getpgrp", "getpid",
    "getppid", "getpriority", "getrandom", "getresgid", "getresgid32", "getresuid", "getresuid32",
    "getrlimit", "getrusage", "getsid", "gettid", "gettimeofday", "getuid", "getuid32", "getxattr",
    "inotify_add_watch", "inotify_init", "inotify_init1", "inotify_rm_watch", "io_cancel",
    "io_destroy", "io_getevents", "io_setup", "io_submit", "io_uring_enter", "io_uring_register",
    "io_uring_setup", "ioctl", "ioprio_get", "ioprio_set", "kill", "landlock_add_rule",
    "landlock_create_ruleset", "landlock_restrict_self", "lchown", "lchown32", "lgetxattr", "link",
    "linkat", "listxattr", "llistxattr", "_llseek", "lremovexattr", "lseek", "lsetxattr", "lstat",
    "lstat64", "madvise", "membarrier", "memfd_create", "mkdir", "mkdirat", "mknod", "mknodat",
    "mlock", "mlock2", "mlockall", "mmap", "mmap2", "mprotect", "mremap", "msync", "munlock",
    "munlockall", "munmap", "nanosleep", "newfstatat", "open", "openat", "openat2", "pause",
    "pidfd_open", "pidfd_send_signal", "pipe", "pipe2", "poll", "ppoll", "ppoll_time64", "prctl",
    "pread64", "preadv", "preadv2", "prlimit64", "pselect6", "pselect6_time64", "pwrite64",
    "pwritev", "pwritev2", "read", "readahead", "readlink", "readlinkat", "readv", "removexattr",
    "rename", "renameat", "renameat2", "restart_syscall", "rmdir", "rseq", "rt_sigaction",
    "rt_sigpending", "rt_sigprocmask", "rt_sigqueueinfo", "rt_sigreturn", "rt_sigsuspend",
    "rt_sigtimedwait", "rt_sigtimedwait_time64", "rt_tgsigqueueinfo", "sched_getaffinity",
    "sched_getattr", "sched_getparam", "sched_get_priority_max", "sched_get_priority_min",
    "sched_getscheduler", "sched_rr_get_interval", "sched_setaffinity", "sched_setattr",
    "sched_setparam", "sched_setscheduler", "sched_yield", "sendfile", "sendfile64", "setfsgid",
    "setfsgid32", "setfsuid", "setfsuid32", "setgid", "setgid32", "setgroups", "setgroups32",
    "setitimer", "setpgid", "setpriority", "setregid", "setregid32", "setresgid", "setresgid32",
    "setresuid", "setresuid32", "setreuid", "setreuid32", "setrlimit", "setsid", "setuid",
    "setuid32", "setxattr", "set_robust_list", "set_thread_area", "set_tid_address", "shutdown",
    "sigaltstack", "signalfd", "signalfd4", "splice", "stat", "stat64", "statfs", "statfs64",
    "statx", "symlink", "symlinkat", "sync", "sync_file_range", "syncfs", "sysinfo", "tee",
    "tgkill", "time", "timer_create", "timer_delete", "timer_getoverrun", "timer_gettime",
    "timer_gettime64", "timer_settime", "timer_settime64", "timerfd_create", "timerfd_gettime",
    "timerfd_gettime64", "timerfd_settime", "timerfd_settime64", "times", "tkill", "truncate",
    "truncate64", "ugetrlimit", "umask", "uname", "unlink", "unlinkat", "utime", "utimensat",
    "utimensat_time64", "utimes", "vfork", "vmsplice", "wait4", "waitid", "write", "writev",
};

// These are the only rules whose action depends on the policy: Errno under a Deny network policy,
// otherwise Allow.
const std::array<std::string_view, 15> kSocketSyscalls = {
    "accept", "accept4", "bind", "connect", "getpeername", "getsockname", "getsockopt", "listen",
    "recvfrom", "recvmsg", "sendmsg", "sendto", "setsockopt", "socket", "socketpair",
};

namespace {

// One path component: the root, a leading ".", "..", or a name. The ranks give
// the order between kinds; names compare by their bytes.
struct Component {
  // 0 is the root, 1 a leading ".", 2 "..", 3 a name; the defaulted comparison looks at rank
  // first, so at the same position the root sorts before "." and "..", and both sort before any
  // name.
  int rank;
  std::string_view name;
  auto operator<=>(const Component&) const = default;
};

// Examples: "/a//b/" gives {0},{3,"a"},{3,"b"}, and "./x/../y" gives {1},{3,"x"},{2},{3,"y"}.
// Empty parts and inner "." are dropped, while ".." is kept and never collapsed against the name
// before it.
std::vector<Component> components(const std::filesystem::path& p) {
  std::string_view text = p.native();
  std::vector<Component> out;
  const bool rooted = text.starts_with('/');
  if (rooted) out.push_back({0, {}});
  // A relative path's leading "." counts ("./a" is not "a"); any other "." does not.
  if (!rooted && (text == "." || text.starts_with("./"))) out.push_back({1, {}});
  // The bound includes text.size(), so the part after the last slash is read; pos = end + 1 steps
  // past each slash.
  for (std::size_t pos = 0; pos <= text.size();) {
    auto end = std::min(text.find('/', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    if (part == "..")
      out.push_back({2, {}});
    else if (!part.empty() && part != ".")
      out.push_back({3, part});
    pos = end + 1;
  }
  return out;
}

std::string display(const std::filesystem::path& p) { return support::utf8_lossy(p.native()); }

struct Access {
  bool read = false, write = false, exec = false;
};

}  // namespace

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = components(a), cb = components(b);
  // Compared component by component, a proper prefix sorts first: "/a" < "/a/b", and "a" < "/a"
  // never holds because the root's rank 0 is lower than a name's rank 3.
  auto c = std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string_view oci_name(SeccompAction action) {
  switch (action) {
    case SeccompAction::Allow: return "SCMP_ACT_ALLOW";
    case SeccompAction::Errno: return "SCMP_ACT_ERRNO";
    case SeccompAction::KillProcess: return "SCMP_ACT_KILL_PROCESS";
    case SeccompAction::Log: return "SCMP_ACT_LOG";
  }
  // Reached only for a value outside the four enumerators; the caller gets an empty name.
  return {};
}

std::string PolicyError::message() const {
  return (kind_ == Kind::Conflict ? "policy conflict: " : "invalid policy: ") + text_;
}

std::expected<CompiledPolicy, PolicyError> CompiledPolicy::compile(const wsproto::WorkspacePolicy& policy) {
  const auto& id = policy.cgroup_id;
  if (support::is_valid_utf8(id) && support::is_blank(id)) return std::unexpected(PolicyError::invalid("empty cgroup_id"));

  // Only ro_paths against rw_paths is checked; the first read-write path also listed read-only
  // ends compile before anything is built.
  PathSet read_only(policy.ro_paths.begin(), policy.ro_paths.end());
  for (const auto& rw : policy.rw_paths)
    if (read_only.contains(rw))
      return std::unexpected(PolicyError::conflict("path is both read-only and read-write: " + display(rw)));

  // Flags only ever go from false to true: a path named several times gets the union.
  std::map<std::filesystem::path, Access, PathLess> access;
  for (const auto& p : policy.ro_paths) access[p].read = true;
  for (const auto& p : policy.rw_paths) access[p].read = access[p].write = true;
  for (const auto& p : policy.exec_roots) access[p].exec = true;
  for (const auto& m : policy.mounts) {
    // A mount target always gains read, and write unless the mount is read-only. For example, a
    // path in ro_paths that is also the target of a writable mount ends up with both read and
    // write, because the conflict check above does not look at mounts.
    auto& a = access[m.target];
    a.read = true;
    if (!m.read_only) a.write = true;
  }

  CompiledPolicy out;
  // One entry for each distinct key, in the map's order.
  for (const auto& [path, a] : access) out.paths.push_back({path, a.read, a.write, a.exec});

  const auto socket_action =
      policy.net.kind == wsproto::NetPolicy::Kind::Deny ? SeccompAction::Errno : SeccompAction::Allow;
  // The reservation holds the sum of both lists, so the pushes below never reallocate.
  out.syscalls.reserve(kSyscallAllowlist.size() + kSocketSyscalls.size());
  for (auto name : kSyscallAllowlist) out.syscalls.push_back({std::string(name), SeccompAction::Allow});
  for (auto name : kSocketSyscalls) out.syscalls.push_back({std::string(name), socket_action});
  // Sorted by name alone, mixing both lists into one table.
  std::ranges::sort(out.syscalls, {}, &SyscallRule::name);

  // A call not found in the table fails with an error code instead of ending the process.
  out.default_action = SeccompAction::Errno;
  out.cgroup_id = policy.cgroup_id;
  for (const auto& m : policy.mounts) out.mount_targets.insert(m.target);
  out.exec_roots.insert(policy.exec_roots.begin(), policy.exec_roots.end());
  out.net = policy.net;
  out.net_workspace = policy.workspace;
  out.harden = true;
  out.workspace = policy.workspace;
  return out;
}

}  // namespace daemon_sandbox
