#include "sandbox/process.hpp"

namespace daemon_sandbox {

namespace {
SandboxError unbuilt() { return SandboxError::unsupported("process backend not built yet"); }
}  // namespace

asio::awaitable<SandboxResult<SandboxHandle>> ProcessBackend::create(const WorkspaceSpec&) {
  co_return std::unexpected(unbuilt());
}
asio::awaitable<SandboxResult<void>> ProcessBackend::start(const SandboxHandle&) { co_return std::unexpected(unbuilt()); }
asio::awaitable<SandboxResult<void>> ProcessBackend::stop(const SandboxHandle&) { co_return std::unexpected(unbuilt()); }
asio::awaitable<SandboxResult<void>> ProcessBackend::pause(const SandboxHandle&) { co_return std::unexpected(unbuilt()); }
asio::awaitable<SandboxResult<void>> ProcessBackend::destroy(const SandboxHandle&) { co_return std::unexpected(unbuilt()); }
asio::awaitable<SandboxResult<ExecResult>> ProcessBackend::exec(const SandboxHandle&, const ExecRequest&) {
  co_return std::unexpected(unbuilt());
}
asio::awaitable<SandboxResult<SandboxStatus>> ProcessBackend::status(const SandboxHandle&) {
  co_return std::unexpected(unbuilt());
}
SandboxResult<support::SpawnOptions> ProcessBackend::build_command(const std::vector<std::string>&, const EnvMap&,
                                                                   const std::filesystem::path&, bool, bool) {
  return std::unexpected(unbuilt());
}

}  // namespace daemon_sandbox
