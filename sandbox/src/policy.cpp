#include "sandbox/policy.hpp"

namespace daemon_sandbox {

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b); }
std::string_view oci_name(SeccompAction) { return {}; }
const std::array<std::string_view, 283> kSyscallAllowlist{};
const std::array<std::string_view, 15> kSocketSyscalls{};
std::string PolicyError::message() const { return text_; }
std::expected<CompiledPolicy, PolicyError> CompiledPolicy::compile(const wsproto::WorkspacePolicy&) {
  return std::unexpected(PolicyError::invalid("not built yet"));
}

}  // namespace daemon_sandbox
