/*
 * Gathers a host description (build architecture, kernel release, KVM and user-namespace usability
 * read through the probe paths, isolation mode, daemon version) and writes it as one JSON object
 * with six keys. String encoding reuses the same writer, and the two-argument collector probes
 * default-constructed paths.
 */
#include "enroll/host_facts.hpp"

namespace enroll {

HostFacts collect_host_facts(support::IsolationMode mode, std::string_view version,
                             const support::HostProbePaths& paths) {
  HostFacts f;
  f.arch = kBuildArch;
  f.kernel = support::kernel_release(paths);
  f.has_kvm = support::kvm_usable(paths);
  f.has_userns = support::userns_usable(paths);
  f.mode = mode;
  // Copies the view, so the facts outlive the caller's buffer.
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
  return collect_host_facts(mode, version, support::HostProbePaths{});
}

}  // namespace enroll
