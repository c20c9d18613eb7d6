#include "sandbox/factory.hpp"

#include <string>

#include "sandbox/microvm.hpp"
#include "sandbox/process.hpp"

namespace daemon_sandbox {

namespace {

// STAND-IN until the OCI backend is linked into the factory: a
// backend of the chosen kind (so the reported tier is right) that refuses every
// operation, so a workspace open fails cleanly at create.
class UnbuiltBackend final : public Sandbox {
 public:
  explicit UnbuiltBackend(SandboxKind kind) : kind_(kind) {}

  asio::awaitable<SandboxResult<SandboxHandle>> create(const WorkspaceSpec&) override {
    co_return std::unexpected(refusal("create"));
  }
  asio::awaitable<SandboxResult<void>> start(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> stop(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> pause(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> destroy(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<ExecResult>> exec(const SandboxHandle& h, const ExecRequest&) override {
    co_return std::unexpected(SandboxError::not_found(h.id));
  }
  asio::awaitable<SandboxResult<SandboxStatus>> status(const SandboxHandle& h) override {
    co_return std::unexpected(SandboxError::not_found(h.id));
  }
  SandboxKind kind() const override { return kind_; }

 private:
  SandboxError refusal(std::string_view op) const {
    return SandboxError::unsupported(std::string(kind_name(kind_)) + " backend::" + std::string(op) +
                                     " is not built into this binary");
  }
  static SandboxResult<void> missing(const SandboxHandle& h) {
    return std::unexpected(SandboxError::not_found(h.id));
  }
  SandboxKind kind_;
};

}  // namespace

std::unique_ptr<Sandbox> build_sandbox_backend(const IsolationCaps& caps) {
  if (!caps.allow_isolation) return std::make_unique<ProcessBackend>();
  if (caps.has_kvm) return std::make_unique<MicroVmBackend>();
  if (caps.has_userns) return std::make_unique<UnbuiltBackend>(SandboxKind::Oci);
  return std::make_unique<ProcessBackend>();
}

}  // namespace daemon_sandbox
