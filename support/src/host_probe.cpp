#include "support/host_probe.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstring>

#include "support/fd.hpp"
#include "support/text.hpp"

namespace support {
namespace {

// Files probed here hold a line or two.
constexpr std::size_t kMaxProbeFileSize = 64 * 1024;

// The whole file as UTF-8 text, or nothing when it cannot be read.
std::optional<std::string> read_probe_file(const std::string& path) {
  auto text = read_file(path, kMaxProbeFileSize);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Unsigned 64-bit decimal with at most one leading "+".
std::optional<std::uint64_t> parse_probe_u64(std::string_view s) {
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

}  // namespace

bool kvm_usable(const HostProbePaths& paths) { return open_fd(paths.kvm_device, O_RDWR).has_value(); }

bool userns_usable(const HostProbePaths& paths) {
  // The Debian/Ubuntu switch, when present, decides alone.
  if (const auto clone = read_probe_file(paths.userns_clone)) return trim_white_space(*clone) == "1";
  const auto max = read_probe_file(paths.max_user_namespaces);
  if (!max) return false;
  const auto n = parse_probe_u64(trim_white_space(*max));
  return n && *n > 0;
}

std::string kernel_release(const HostProbePaths& paths) {
  if (paths.uname_release) return kernel_fact(*paths.uname_release);
  struct utsname u;
  if (::uname(&u) != 0) return std::string(kUnknownKernel);
  return kernel_fact(std::string_view(u.release, ::strnlen(u.release, sizeof u.release)));
}

std::string kernel_fact(std::string_view release) {
  if (const auto nul = release.find('\0'); nul != std::string_view::npos) release = release.substr(0, nul);
  if (release.empty() || !is_valid_utf8(release)) return std::string(kUnknownKernel);
  return std::string(release);
}

}  // namespace support
