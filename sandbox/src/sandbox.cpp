/*
 * Turns sandbox kinds, states and errors into display text and maps each kind to a wire isolation
 * tier. Each switch names every enumerator and returns, so the trailing check_failed runs only for
 * a value outside the named cases, such as one produced by a cast.
 */
#include "sandbox/sandbox.hpp"

#include "support/check.hpp"
#include "support/os_error.hpp"

namespace daemon_sandbox {

std::string_view kind_name(SandboxKind kind) {
  switch (kind) {
    case SandboxKind::Process: return "Process";
    case SandboxKind::Oci: return "Oci";
    case SandboxKind::MicroVm: return "MicroVm";
  }
  support::detail::check_failed("false", "unknown sandbox kind", __FILE__, __LINE__);
}

// The tier is 2 minus the kind's integer value, so the mapping relies on the declared order of
// both enums; the factory test expects Process to map to IsolationTier::Process.
wsproto::IsolationTier isolation_tier(SandboxKind kind) {
  return static_cast<wsproto::IsolationTier>(2 - static_cast<int>(kind));
}

std::string_view state_name(SandboxState state) {
  switch (state) {
    case SandboxState::Created: return "Created";
    case SandboxState::Running: return "Running";
    case SandboxState::Frozen: return "Frozen";
    case SandboxState::Stopped: return "Stopped";
    case SandboxState::Gone: return "Gone";
  }
  support::detail::check_failed("false", "unknown sandbox state", __FILE__, __LINE__);
}

std::string SandboxError::message() const {
  switch (kind_) {
    // Io errors describe the stored error code and ignore the text; Timeout uses neither.
    case Kind::Io: return "io error: " + support::error_code_text(ec_);
    case Kind::Unsupported: return "operation not supported on this platform/backend: " + text_;
    case Kind::NotFound: return "sandbox not found: " + text_;
    case Kind::Spawn: return "spawn/exec failed: " + text_;
    case Kind::Timeout: return "exec timed out";
  }
  support::detail::check_failed("false", "unknown sandbox error kind", __FILE__, __LINE__);
}

}  // namespace daemon_sandbox
