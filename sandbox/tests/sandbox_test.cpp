/*
 * Checks that each SandboxError factory renders a message that carries its payload, that each
 * sandbox kind maps to a wire isolation tier, and that state names match the enum's spelling.
 */
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

namespace {

using namespace daemon_sandbox;

TEST(SandboxErrorTest, MessagesCarryTheirPayload) {
  struct Case {
    SandboxError error;
    std::string text;
  } cases[] = {
      {SandboxError::io(std::error_code(ENOENT, std::system_category())),
       "io error: No such file or directory (os error 2)"},
      {SandboxError::unsupported("freeze"), "operation not supported on this platform/backend: freeze"},
      {SandboxError::not_found("proc-7"), "sandbox not found: proc-7"},
      {SandboxError::spawn(std::string(kProcessTablePoisoned)), "spawn/exec failed: process table lock poisoned"},
      {SandboxError::timeout(), "exec timed out"},
  };
  // Whole strings are compared, so any change to a message prefix or to how an error code is
  // rendered fails here.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(SandboxKindTest, TierIsTwoMinusKind) {
  EXPECT_EQ(isolation_tier(SandboxKind::Process), wsproto::IsolationTier::Process);
  // An Oci sandbox reports the Container tier, while the other two kinds map to tiers of the same
  // name.
  EXPECT_EQ(isolation_tier(SandboxKind::Oci), wsproto::IsolationTier::Container);
  EXPECT_EQ(isolation_tier(SandboxKind::MicroVm), wsproto::IsolationTier::MicroVm);
  // Only the first and last states are checked here.
  EXPECT_EQ(state_name(SandboxState::Created), "Created");
  EXPECT_EQ(state_name(SandboxState::Gone), "Gone");
}

}  // namespace
