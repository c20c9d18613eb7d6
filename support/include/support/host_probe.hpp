// Probes of what the host can do: whether /dev/kvm can be used, whether
// unprivileged user namespaces can, and the kernel's release. Enrollment
// reports them as host facts; the sandbox capability probe decides the
// workspace backend on the first two.
//
// Every probe answers; one that cannot read what it looks at gives its
// fallback. Plain functions of their inputs: any thread (they block briefly on
// a few small reads).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view kUnknownKernel = "linux-unknown";

// Where the probes look; tests point these at a fake tree.
struct HostProbePaths {
  std::string kvm_device = "/dev/kvm";
  std::string userns_clone = "/proc/sys/kernel/unprivileged_userns_clone";
  std::string max_user_namespaces = "/proc/sys/user/max_user_namespaces";
  // When set, stands in for uname's release field (bytes up to the first NUL);
  // unset asks the system.
  std::optional<std::string> uname_release;
};

// True when the KVM device opens for reading and writing.
bool kvm_usable(const HostProbePaths& paths);

// The Debian/Ubuntu switch (userns_clone) decides alone when it can be read:
// "1" (around white space) and nothing else. Without it, max_user_namespaces
// must hold an unsigned 64-bit number above 0.
bool userns_usable(const HostProbePaths& paths);

// The kernel's release: uname's field (or `uname_release`) as kernel_fact
// gives it.
std::string kernel_release(const HostProbePaths& paths);

// The release field itself, up to its first NUL, or "linux-unknown" when that
// is empty or not UTF-8.
std::string kernel_fact(std::string_view release);

}  // namespace support
