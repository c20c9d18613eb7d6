// The OCI container's configuration: the backend's settings, the names derived
// from a workspace id, the subordinate id range check, the `config.json` model
// (`OciSpec`), its construction from a workspace spec and its writing into a
// bundle directory.
//
// Everything here is a plain value or a short blocking file operation; any
// thread may call it.
//
// Only the fixed mounts below reach the container: the policy's paths, mount
// targets and exec roots never become mounts (container user 0 is host user 0 in
// this layout, so a bind mount would hand the container the host's files).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace daemon_sandbox::oci {

struct IdRange {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

enum class OciRuntime : std::uint8_t { Crun, Runc };
// "crun", "runc".
std::string_view runtime_name(OciRuntime runtime);

struct BundlePaths {
  std::filesystem::path dir;     // bundles_dir / <workspace id>
  std::filesystem::path config;  // dir / "config.json"
  std::filesystem::path rootfs;  // dir / "rootfs"
};

// The backend's fixed settings; the defaults are what the factory gives.
struct OciSettings {
  std::filesystem::path bundles_dir = "/var/lib/daemon/bundles";
  std::string cgroup_parent = "/sys/fs/cgroup/daemon.slice";
  std::uint32_t host_uid = 0;
  std::uint32_t host_gid = 0;
  IdRange subuid{100000, 65536};
  IdRange subgid{100000, 65536};
  OciRuntime runtime = OciRuntime::Crun;
  // Destinations a relay_only workspace may reach, each "host:port".
  std::vector<std::string> relay_endpoints;

  // The program that runs the runtime's commands; empty: the runtime's name,
  // looked up on PATH. Messages always name the runtime.
  std::filesystem::path runtime_program;
  // How long stop waits for the container after each signal (tests shorten it).
  std::chrono::milliseconds stop_wait{10000};
  // Test seam: called after config.json is written and before the runtime's
  // create, with the bundle paths. The backend itself leaves rootfs empty.
  std::function<void(const BundlePaths&)> prepare_rootfs;
};

// Names derived from the workspace id (hyphenated, lower case).
std::string container_id(const Uuid& workspace);  // "daemon-ws-<id>"
std::string cgroup_name(const Uuid& workspace);   // "ws-<id>"; also the hostname
BundlePaths bundle_paths(const std::filesystem::path& bundles_dir, const Uuid& workspace);

// The subordinate range check for `kind` ("subuid" or "subgid"): at least 65536
// ids, no u32 overflow, disjoint from host root and from `own_id`. Unsupported
// with the reason otherwise.
SandboxResult<void> check_id_range(std::string_view kind, std::uint32_t own_id, const IdRange& range);

// The configuration document, member for member.
struct OciSpec {
  struct Rlimit {
    std::string type;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
  };
  struct Process {
    bool terminal = false;
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value"
    std::string cwd = "/";
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::string> bounding, effective, permitted, inheritable, ambient;
    bool no_new_privileges = true;
    std::vector<Rlimit> rlimits;
  };
  struct Root {
    std::string path = "rootfs";
    bool readonly = false;
  };
  struct Mount {
    std::string destination, type, source;
    std::vector<std::string> options;
  };
  struct IdMapping {
    std::uint32_t container_id = 0;
    std::uint32_t host_id = 0;
    std::uint32_t size = 0;
  };
  struct Resources {
    std::optional<std::int64_t> cpu_quota;
    std::optional<std::uint64_t> cpu_period;
    std::optional<std::int64_t> memory_limit;
    std::optional<std::int64_t> pids_limit;
  };
  struct Syscall {
    std::vector<std::string> names;
    std::string action;
  };
  struct Seccomp {
    std::string default_action;
    std::vector<std::string> architectures;
    std::vector<Syscall> syscalls;
  };
  struct Linux {
    std::vector<std::string> namespaces;  // types; none has a path
    std::vector<IdMapping> uid_mappings, gid_mappings;
    std::optional<std::string> cgroups_path;
    Resources resources;
    std::optional<Seccomp> seccomp;
    std::vector<std::string> masked_paths, readonly_paths;
  };

  std::string oci_version = "1.1.0";
  Process process;
  Root root;
  std::optional<std::string> hostname;
  std::vector<Mount> mounts;
  Linux linux_section;
};

// The document create writes for `spec` under `settings`. Pure.
OciSpec build_oci_spec(const WorkspaceSpec& spec, const OciSettings& settings);

// Two-space pretty JSON, members in the document's order, no final newline.
// Fails with the reason when a text is not valid UTF-8.
std::expected<std::string, std::string> serialize_oci_spec(const OciSpec& spec);

// Creates the bundle and rootfs directories (mode 0700) and writes config.json
// (mode 0600). Io on a file-system failure, Spawn("serialize config.json: …")
// when the document cannot be serialized.
SandboxResult<void> write_oci_config(const BundlePaths& paths, const OciSpec& spec);

}  // namespace daemon_sandbox::oci
