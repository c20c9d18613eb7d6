/*
 * Builds HostFacts from a fake host directory through collect_host_facts, then checks the record,
 * its JSON wire form from encode_host_facts and the text name of each HostArch.
 */
#include "enroll/host_facts.hpp"

#include <gtest/gtest.h>

#include "corvind_test/files.hpp"

namespace {

// The probes themselves are tested with support/host_probe; here, the record
// they fill and its wire form.
TEST(HostFacts, WholeRecordFromAFakeHost) {
  corvind_test::TempDir host("host_facts_test");
  corvind_test::write_file(host / "max_user_namespaces", "63206\n");
  const support::HostProbePaths paths{.kvm_device = host / "kvm",
                                      .userns_clone = host / "unprivileged_userns_clone",
                                      .max_user_namespaces = host / "max_user_namespaces",
                                      .uname_release = ""};
  // Only the user-namespace limit file exists: the missing kvm file gives has_kvm false,
  // has_userns comes out true, and an empty uname_release path gives the "linux-unknown" kernel.
  const enroll::HostFacts facts = enroll::collect_host_facts(support::IsolationMode::Kernel, "0.1.0", paths);
  const enroll::HostFacts expected{enroll::HostArch::X86_64, "linux-unknown", false, true,
                                   support::IsolationMode::Kernel, "0.1.0"};
  EXPECT_EQ(facts, expected);
  EXPECT_EQ(enroll::encode_host_facts(facts),
            R"({"arch":"x86_64","kernel":"linux-unknown","has_kvm":false,"has_userns":true,)"
            R"("mode":"kernel","daemon_version":"0.1.0"})");
  EXPECT_EQ(enroll::text_name(facts.arch), "x86_64");
  EXPECT_EQ(enroll::text_name(enroll::HostArch::Aarch64), "aarch64");
  EXPECT_EQ(enroll::text_name(enroll::HostArch::Other), "other");
}

}  // namespace
