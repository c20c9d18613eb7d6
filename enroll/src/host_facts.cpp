#include "enroll/host_facts.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/text.hpp"

namespace enroll {
namespace {

// The whole file as UTF-8 text, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !support::is_valid_utf8(out)) return std::nullopt;
  return out;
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
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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
