/*
 * Turns a workspace description into an OCI runtime spec, renders it as pretty JSON and writes it
 * into a private bundle directory. build_oci_spec fills an OciSpec from the WorkspaceSpec and
 * OciSettings. serialize_oci_spec then walks that spec through DocWriter, write_process and
 * write_linux, and the writer records the first string that is not UTF-8. write_oci_config creates
 * the bundle and rootfs directories with mode 0700 before writing config.json with mode 0600.
 * check_id_range is separate from these steps and validates the subordinate uid/gid ranges that
 * build_oci_spec places into the id mappings.
 */
#include "sandbox/oci/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "cat.hpp"
#include "support/fd.hpp"
#include "support/text.hpp"
#include "wsproto/json.hpp"

namespace daemon_sandbox::oci {

namespace {

// Smallest subordinate id count that check_id_range accepts; smaller allocations are refused as
// unsupported.
constexpr std::uint32_t kMinIdCount = 65536;
// OCI CPU period in microseconds; the quota is cpus times this value, so 2 cpus give a quota of
// 200000 per 100000 period.
constexpr std::uint64_t kCpuPeriod = 100000;
// Pids limit; it is applied only when a cgroups path could be derived.
constexpr std::int64_t kPidsLimit = 512;

// Base masked paths, in array order; they are sorted and deduplicated only when a policy is
// present.
const char* const kBaseMaskedPaths[] = {"/proc/kcore",       "/proc/keys",  "/proc/latency_stats",
                                        "/proc/timer_list",  "/proc/sched_debug", "/sys/firmware",
                                        "/proc/scsi"};
const char* const kReadonlyPaths[] = {"/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys"};

// Built anew on each call so every spec owns its own mount list; the options follow the usual
// runtime defaults for these filesystems.
std::vector<OciSpec::Mount> fixed_mounts() {
  return {
      {"/proc", "proc", "proc", {}},
      {"/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
      {"/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"}},
      {"/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
      {"/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}},
      {"/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}},
      {"/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}},
  };
}

// The part of `dir` below /sys/fs/cgroup, as a relative text; nullopt when `dir`
// does not lie below it.
std::optional<std::string> relative_to_cgroup_root(const std::filesystem::path& dir) {
  // Compared component by component, so "/sys/fs/cgroupx/a" is rejected because "cgroupx" differs
  // from "cgroup".
  const std::filesystem::path root = "/sys/fs/cgroup";
  auto d = dir.begin();
  // d advances in step with r; a dir shorter than the root, or one that diverges from it, yields
  // nullopt.
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (d == dir.end() || *d != *r) return std::nullopt;
  }
  std::string rel;
  // For "/sys/fs/cgroup/daemon.slice/ws-x/" the result is "daemon.slice/ws-x", and the empty
  // trailing component is skipped.
  for (; d != dir.end(); ++d) {
    if (d->empty()) continue;  // a trailing separator
    if (!rel.empty()) rel += '/';
    rel += d->string();
  }
  // The cgroup root itself has no relative part, so it counts as "not below".
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Sorts, then drops adjacent duplicates; the sort must come first because unique only merges
// neighbours.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The writer, refusing texts that are not UTF-8 (they would make the document
// unreadable to the runtime).
class DocWriter {
 public:
  // Pretty layout, so config.json is indented for people who read it.
  explicit DocWriter(std::string& out) : w_(out, wsproto::json::Layout::Pretty) {}
  wsproto::json::Writer& w() { return w_; }
  // Only the first bad text is kept, and writing continues so the JSON nesting stays balanced;
  // callers check bad() once at the end.
  DocWriter& str(std::string_view text) {
    if (bad_.empty() && !support::is_valid_utf8(text)) bad_ = cat("text is not valid UTF-8: ", support::utf8_lossy(text));
    w_.string(text);
    return *this;
  }
  DocWriter& member(std::string_view key, std::string_view text) {
    w_.key(key);
    return str(text);
  }
  // Always writes the key, even for an empty list; callers skip empty optional lists themselves,
  // but args and syscall names are always written.
  DocWriter& strings(std::string_view key, const std::vector<std::string>& list) {
    w_.key(key).begin_array();
    for (const auto& s : list) str(s);
    w_.end_array();
    return *this;
  }
  const std::string& bad() const { return bad_; }

 private:
  wsproto::json::Writer w_;
  std::string bad_;
};

// env and rlimits are omitted when empty; user, capabilities and noNewPrivileges are always
// present, and capabilities may be an empty object.
void write_process(DocWriter& d, const OciSpec::Process& p) {
  auto& w = d.w();
  w.begin_object();
  w.key("terminal").boolean(p.terminal);
  d.strings("args", p.args);
  if (!p.env.empty()) d.strings("env", p.env);
  d.member("cwd", p.cwd);
  w.key("user").begin_object().key("uid").u64(p.uid).key("gid").u64(p.gid).end_object();
  w.key("capabilities").begin_object();
  // Holds pointers so the capability lists are not copied; only the non-empty sets get keys.
  const std::pair<std::string_view, const std::vector<std::string>*> caps[] = {
      {"bounding", &p.bounding},       {"effective", &p.effective}, {"permitted", &p.permitted},
      {"inheritable", &p.inheritable}, {"ambient", &p.ambient}};
  for (const auto& [name, list] : caps) {
    if (!list->empty()) d.strings(name, *list);
  }
  w.end_object();
  w.key("noNewPrivileges").boolean(p.no_new_privileges);
  if (!p.rlimits.empty()) {
    w.key("rlimits").begin_array();
    for (const auto& r : p.rlimits) {
      w.begin_object();
      d.member("type", r.type);
      w.key("soft").u64(r.soft).key("hard").u64(r.hard).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Writes nothing at all for an empty mapping list, not even the key.
void write_mappings(DocWriter& d, std::string_view key, const std::vector<OciSpec::IdMapping>& list) {
  if (list.empty()) return;
  auto& w = d.w();
  w.key(key).begin_array();
  for (const auto& m : list) {
    w.begin_object()
        .key("containerID").u64(m.container_id)
        .key("hostID").u64(m.host_id)
        .key("size").u64(m.size)
        .end_object();
  }
  w.end_array();
}

// namespaces and resources are always emitted, possibly empty; cpu appears when either quota or
// period is set, and seccomp, maskedPaths and readonlyPaths appear only when present.
void write_linux(DocWriter& d, const OciSpec::Linux& l) {
  auto& w = d.w();
  w.begin_object();
  w.key("namespaces").begin_array();
  for (const auto& ns : l.namespaces) {
    w.begin_object();
    d.member("type", ns);
    w.end_object();
  }
  w.end_array();
  write_mappings(d, "uidMappings", l.uid_mappings);
  write_mappings(d, "gidMappings", l.gid_mappings);
  if (l.cgroups_path) d.member("cgroupsPath", *l.cgroups_path);
  const auto& r = l.resources;
  w.key("resources").begin_object();
  if (r.cpu_quota || r.cpu_period) {
    w.key("cpu").begin_object();
    if (r.cpu_quota) w.key("quota").i64(*r.cpu_quota);
    if (r.cpu_period) w.key("period").u64(*r.cpu_period);
    w.end_object();
  }
  if (r.memory_limit) w.key("memory").begin_object().key("limit").i64(*r.memory_limit).end_object();
  if (r.pids_limit) w.key("pids").begin_object().key("limit").i64(*r.pids_limit).end_object();
  w.end_object();
  if (l.seccomp) {
    w.key("seccomp").begin_object();
    d.member("defaultAction", l.seccomp->default_action);
    if (!l.seccomp->architectures.empty()) d.strings("architectures", l.seccomp->architectures);
    if (!l.seccomp->syscalls.empty()) {
      w.key("syscalls").begin_array();
      for (const auto& s : l.seccomp->syscalls) {
        w.begin_object();
        d.strings("names", s.names);
        d.member("action", s.action);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  if (!l.masked_paths.empty()) d.strings("maskedPaths", l.masked_paths);
  if (!l.readonly_paths.empty()) d.strings("readonlyPaths", l.readonly_paths);
  w.end_object();
}

SandboxError io_error(int err) { return SandboxError::io(std::error_code(err, std::system_category())); }

// create_directories also succeeds when the directory already exists, and the chmod then narrows
// the leaf to 0700 in either case; intermediate directories keep their default mode.
SandboxResult<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(SandboxError::io(ec));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace

std::string_view runtime_name(OciRuntime runtime) {
  // Any value other than Runc maps to "crun".
  return runtime == OciRuntime::Runc ? "runc" : "crun";
}

std::string container_id(const Uuid& workspace) { return "daemon-ws-" + workspace.to_string(); }
std::string cgroup_name(const Uuid& workspace) { return "ws-" + workspace.to_string(); }

BundlePaths bundle_paths(const std::filesystem::path& bundles_dir, const Uuid& workspace) {
  BundlePaths p;
  p.dir = bundles_dir / workspace.to_string();
  p.config = p.dir / "config.json";
  p.rootfs = p.dir / "rootfs";
  return p;
}

// With start 100000 and count 65536, end is 165536; a daemon id of 1000 passes, while start 0, or
// an own id inside [start, end), fails.
SandboxResult<void> check_id_range(std::string_view kind, std::uint32_t own_id, const IdRange& range) {
  if (range.count < kMinIdCount)
    return std::unexpected(SandboxError::unsupported(cat(kind, " allocation too small: have ", range.count,
                                                         ", need >= ", kMinIdCount, " (grow /etc/", kind,
                                                         " for the daemon user)")));
  // Summed in 64 bits so start+count cannot wrap; an end equal to the u32 maximum is still
  // accepted.
  const std::uint64_t end = std::uint64_t{range.start} + range.count;
  if (end > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(SandboxError::unsupported(
        cat(kind, " range overflows u32: base ", range.start, " + count ", range.count)));
  auto overlap = [&](std::string_view what, std::uint32_t id) {
    return std::unexpected(SandboxError::unsupported(cat(kind, " range [", range.start, ", ", end, ") overlaps ",
                                                         what, " (", id,
                                                         "); the subordinate range must be disjoint from it (fix /etc/",
                                                         kind, ")")));
  };
  if (range.start == 0) return overlap("host root (uid/gid 0)", 0);
  if (own_id >= range.start && own_id < end) return overlap("the daemon's own host id", own_id);
  return {};
}

// Does not call check_id_range, so the settings' ranges must be checked before they are used here.
OciSpec build_oci_spec(const WorkspaceSpec& spec, const OciSettings& settings) {
  OciSpec s;
  const auto& policy = spec.policy;

  s.process.args = spec.entrypoint;
  // Each variable becomes "NAME=value", in the iteration order of spec.env.
  for (const auto& [name, value] : spec.env) s.process.env.push_back(name + "=" + value);
  s.process.rlimits = {{"RLIMIT_NOFILE", 1024, 4096}, {"RLIMIT_NPROC", 512, 512}};

  // The same leaf serves as both hostname and cgroup directory name.
  const std::string leaf = cgroup_name(spec.id);
  s.hostname = leaf;
  s.mounts = fixed_mounts();

  auto& l = s.linux_section;
  l.namespaces = {"user", "mount", "pid", "ipc", "uts", "cgroup"};
  // relay_only and allowlist share the host's network (their server must stay
  // reachable on the host's loopback); the others get a namespace of their own.
  if (!policy || policy->net.kind == wsproto::NetPolicy::Kind::Deny) l.namespaces.push_back("network");
  // Container id 0 maps onto the daemon's single host id, and container ids from 1 upward map onto
  // the subordinate range.
  l.uid_mappings = {{0, settings.host_uid, 1}, {1, settings.subuid.start, settings.subuid.count}};
  l.gid_mappings = {{0, settings.host_gid, 1}, {1, settings.subgid.start, settings.subgid.count}};

  // When the parent is not below /sys/fs/cgroup, no cgroupsPath is emitted and no cpu, memory or
  // pids limits are set.
  l.cgroups_path = relative_to_cgroup_root(std::filesystem::path(settings.cgroup_parent) / leaf);
  if (l.cgroups_path) {
    if (spec.cpus > 0) {
      // Both factors are widened to 64 bits before the multiplication.
      l.resources.cpu_quota = static_cast<std::int64_t>(spec.cpus) * static_cast<std::int64_t>(kCpuPeriod);
      l.resources.cpu_period = kCpuPeriod;
    }
    if (spec.memory_bytes > 0) {
      // Clamped because the OCI memory limit is signed, so a u64 above INT64_MAX becomes
      // INT64_MAX.
      l.resources.memory_limit = static_cast<std::int64_t>(
          std::min<std::uint64_t>(spec.memory_bytes, std::numeric_limits<std::int64_t>::max()));
    }
    l.resources.pids_limit = kPidsLimit;
  }

  l.masked_paths.assign(std::begin(kBaseMaskedPaths), std::end(kBaseMaskedPaths));
  l.readonly_paths.assign(std::begin(kReadonlyPaths), std::end(kReadonlyPaths));
  // Without a policy there is no seccomp section, the network namespace is added, and the path
  // lists stay unsorted.
  if (policy) {
    OciSpec::Seccomp sc;
    sc.default_action = oci_name(policy->default_action);
    sc.architectures = {"SCMP_ARCH_X86_64", "SCMP_ARCH_AARCH64"};
    // Each policy rule becomes its own syscall entry with a single name.
    for (const auto& rule : policy->syscalls) sc.syscalls.push_back({{rule.name}, std::string(oci_name(rule.action))});
    l.seccomp = std::move(sc);
    if (policy->harden) l.masked_paths.push_back("/proc/kallsyms");
    sort_unique(l.masked_paths);
    sort_unique(l.readonly_paths);
  }
  return s;
}

// On a non-UTF-8 string the partly written text is discarded and only the error message is
// returned.
std::expected<std::string, std::string> serialize_oci_spec(const OciSpec& spec) {
  std::string out;
  DocWriter d(out);
  auto& w = d.w();
  w.begin_object();
  d.member("ociVersion", spec.oci_version);
  w.key("process");
  write_process(d, spec.process);
  w.key("root").begin_object();
  d.member("path", spec.root.path);
  w.key("readonly").boolean(spec.root.readonly).end_object();
  if (spec.hostname) d.member("hostname", *spec.hostname);
  if (!spec.mounts.empty()) {
    w.key("mounts").begin_array();
    for (const auto& m : spec.mounts) {
      w.begin_object();
      d.member("destination", m.destination).member("type", m.type).member("source", m.source);
      if (!m.options.empty()) d.strings("options", m.options);
      w.end_object();
    }
    w.end_array();
  }
  w.key("linux");
  write_linux(d, spec.linux_section);
  w.end_object();
  if (!d.bad().empty()) return std::unexpected(d.bad());
  return out;
}

SandboxResult<void> write_oci_config(const BundlePaths& paths, const OciSpec& spec) {
  // Directories are made before serializing, so a serialization failure still leaves an empty
  // private bundle behind.
  if (auto r = make_private_dir(paths.dir); !r) return r;
  if (auto r = make_private_dir(paths.rootfs); !r) return r;
  auto text = serialize_oci_spec(spec);
  if (!text) return std::unexpected(SandboxError::spawn("serialize config.json: " + text.error()));
  // Created private from the start rather than narrowed after the write.
  auto fd = support::open_fd(paths.config, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(SandboxError::io(fd.error()));
  if (auto w = support::write_all(fd->get(), *text); !w) return std::unexpected(SandboxError::io(w.error()));
  // An existing file keeps its old mode and a new file is subject to the umask, so the mode is set
  // explicitly here as well.
  if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(io_error(errno));
  // The close result is checked because close can report a failed write.
  if (auto c = fd->close(); !c) return std::unexpected(SandboxError::io(c.error()));
  return {};
}

}  // namespace daemon_sandbox::oci
