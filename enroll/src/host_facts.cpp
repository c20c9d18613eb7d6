#include "enroll/host_facts.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstring>

#include "support/fd.hpp"
#include "support/text.hpp"

namespace enroll {
namespace {

// Files probed here hold a line or two.
constexpr std::size_t kMaxProbeFileSize = 64 * 1024;

// The whole file as UTF-8 text, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = support::read_file(path, kMaxProbeFileSize);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Unsigned 64-bit decimal with at most one leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool kvm_usable(const std::string& path) {
  return support::open_fd(path, O_RDWR).has_value();
}

std::string system_kernel_release() {
  struct utsname u;
  if (::uname(&u) != 0) return std::string(kUnknownKernel);
  return kernel_fact(std::string_view(u.release, ::strnlen(u.release, sizeof u.release)));
}

}  // namespace

std::string kernel_fact(std::string_view release) {
  if (const auto nul = release.find('\0'); nul != std::string_view::npos)
    release = release.substr(0, nul);
  if (release.empty() || !support::is_valid_utf8(release)) return std::string(kUnknownKernel);
  return std::string(release);
}

bool userns_usable(const HostProbePaths& paths) {
  // The Debian/Ubuntu switch, when present, decides alone.
  if (const auto clone = read_text_file(paths.userns_clone)) return support::trim_white_space(*clone) == "1";
  const auto max = read_text_file(paths.max_user_namespaces);
  if (!max) return false;
  const auto n = parse_u64(support::trim_white_space(*max));
  return n && *n > 0;
}

HostFacts collect_host_facts(support::IsolationMode mode, std::string_view version,
                             const HostProbePaths& paths) {
  HostFacts f;
  f.arch = kBuildArch;
  f.kernel = paths.uname_release ? kernel_fact(*paths.uname_release) : system_kernel_release();
  f.has_kvm = kvm_usable(paths.kvm_device);
  f.has_userns = userns_usable(paths);
  f.mode = mode;
  f.daemon_version = std::string(version);
  return f;
}

void write_host_facts(wsproto::json::Writer& w, const HostFacts& facts) {
  w.begin_object();
  w.key("arch").string(text_name(facts.arch));
  w.key("kernel").string(facts.kernel);
  w.key("has_kvm").boolean(facts.has_kvm);
  w.key("has_userns").boolean(facts.has_userns);
  w.key("mode").string(support::text_name(facts.mode));
  w.key("daemon_version").string(facts.daemon_version);
  w.end_object();
}

std::string encode_host_facts(const HostFacts& facts) {
  std::string out;
  wsproto::json::Writer w(out);
  write_host_facts(w, facts);
  return out;
}

HostFacts collect_host_facts(support::IsolationMode mode, std::string_view version) {
  return collect_host_facts(mode, version, HostProbePaths{});
}

}  // namespace enroll
