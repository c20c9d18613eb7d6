#include "sandbox/factory.hpp"

#include <string>

#include "sandbox/microvm.hpp"
#include "sandbox/process.hpp"

namespace daemon_sandbox {

namespace {

// STAND-IN until the OCI and microVM backends are linked into the factory: a
// backend of the chosen kind (so the reported tier is right) with empty tables.
// Create is refused, so it never holds a sandbox: every other operation finds
// nothing. The microVM backend behaves exactly so in this version, and its
// refusal text is the one given here.
class UnbuiltBackend final : public Sandbox {
 public:
  explicit UnbuiltBackend(SandboxKind kind) : kind_(kind) {}

  asio::awaitable<SandboxResult<SandboxHandle>> create(const WorkspaceSpec&) override {
    co_return std::unexpected(SandboxError::unsupported(refusal()));
  }
  asio::awaitable<SandboxResult<void>> start(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> stop(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> pause(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<void>> destroy(const SandboxHandle& h) override { co_return missing(h); }
  asio::awaitable<SandboxResult<ExecResult>> exec(const SandboxHandle& h, const ExecRequest& r) override {
    if (r.cmd.empty()) co_return std::unexpected(SandboxError::spawn("exec requires a non-empty command"));
    co_return std::unexpected(SandboxError::not_found(h.id));
  }
  asio::awaitable<SandboxResult<SandboxStatus>> status(const SandboxHandle& h) override {
    co_return std::unexpected(SandboxError::not_found(h.id));
  }
  SandboxKind kind() const override { return kind_; }

 private:
  std::string refusal() const {
    if (kind_ == SandboxKind::MicroVm)
      return "MicroVmBackend::create requires /dev/kvm + cloud-hypervisor on Linux (behavior-tested on Lima, "
             "PLAN \u00a78.3); TODO(M3)";
    return "OciBackend::create is not built into this binary";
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
