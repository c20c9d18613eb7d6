// HostFacts: what the host is and can do, as reported at enrollment, gathered
// from the host probes (support/host_probe.hpp) and this build.
// Collecting never fails: every probe that cannot answer yields its fallback.
// A HostFacts is a plain value owned by its caller; collect_host_facts touches no
// shared state and may run on any thread (it blocks briefly on a few small reads).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/host_probe.hpp"
#include "support/isolation_mode.hpp"
#include "wsproto/json.hpp"

namespace enroll {

enum class HostArch { X86_64, Aarch64, Other };

// "x86_64", "aarch64", "other": the wire form of the `arch` fact.
constexpr std::string_view text_name(HostArch a) {
  switch (a) {
    case HostArch::X86_64: return "x86_64";
    case HostArch::Aarch64: return "aarch64";
    case HostArch::Other: break;
  }
  return "other";
}

// The processor this program was built for.
constexpr HostArch kBuildArch =
#if defined(__x86_64__)
    HostArch::X86_64;
#elif defined(__aarch64__)
    HostArch::Aarch64;
#else
    HostArch::Other;
#endif

// Fields in the key order of the enrollment request's `facts` object.
struct HostFacts {
  HostArch arch = kBuildArch;
  std::string kernel;
  bool has_kvm = false;
  bool has_userns = false;
  support::IsolationMode mode = support::IsolationMode::Userspace;
  std::string daemon_version;

  bool operator==(const HostFacts&) const = default;
};

HostFacts collect_host_facts(support::IsolationMode mode, std::string_view version);
HostFacts collect_host_facts(support::IsolationMode mode, std::string_view version,
                             const support::HostProbePaths& paths);

// The record as the compact JSON object of the enrollment request's `facts`,
// keys in field order: {"arch":"x86_64","kernel":...,"daemon_version":"0.1.0"}.
void write_host_facts(wsproto::json::Writer& w, const HostFacts& facts);
std::string encode_host_facts(const HostFacts& facts);

}  // namespace enroll
