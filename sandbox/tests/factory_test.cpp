/*
 * Tests host probing and backend selection: detect_isolation_caps reads a KVM device, a
 * user-namespace switch and a namespace count, or skips them all when forced, and
 * build_sandbox_backend turns the resulting caps into one concrete backend. Further cases check
 * the fixed settings each backend is built with, the uid each reports for its workload, the
 * environment override and the micro-VM create refusal.
 */
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include "sandbox/factory.hpp"
#include "sandbox/microvm.hpp"
#include "sandbox/oci/backend.hpp"
#include "sandbox/probe.hpp"

namespace {

using namespace daemon_sandbox;
using corvind_test::TempDir;
using corvind_test::write_file;

TEST(ProbeTest, ReadsTheHostFactsUnlessForced) {
  TempDir dir("corvind-probe");
  // An empty file counts as present: the first case expects the KVM cap on with nothing written.
  write_file(dir / "kvm", "");
  write_file(dir / "clone_on", "1\n");
  write_file(dir / "clone_off", "0\n");
  // A leading '+' still reads as a positive count, since the case relying on it expects user
  // namespaces on.
  write_file(dir / "max_on", "+15\n");
  write_file(dir / "max_off", "0\n");
  // Builds probe paths inside the temp dir; passing "missing" points at a file that is never
  // written.
  auto paths = [&](const char* kvm, const char* clone, const char* max) {
    support::HostProbePaths p;
    p.kvm_device = (dir / kvm).string();
    p.userns_clone = (dir / clone).string();
    p.max_user_namespaces = (dir / max).string();
    p.uname_release = "6.1.0";
    return p;
  };
  struct Case {
    std::string name;
    bool force;
    support::HostProbePaths paths;
    IsolationCaps caps;
  } cases[] = {
      {"kvm and user namespaces", false, paths("kvm", "clone_on", "max_off"), {true, true, true}},
      {"no kvm device", false, paths("missing", "clone_on", "max_off"), {false, true, true}},
      {"clone switch off wins over the count", false, paths("kvm", "clone_off", "max_on"), {true, false, true}},
      {"count read only without the switch", false, paths("missing", "missing", "max_on"), {false, true, true}},
      {"count of zero", false, paths("missing", "missing", "max_off"), {false, false, true}},
      {"forced: the host is not examined", true, paths("kvm", "clone_on", "max_on"), {false, false, true}},
  };
  // When the clone switch file exists it decides alone; the namespace count is read only when the
  // switch is missing, and a count of zero turns user namespaces off.
  for (const auto& c : cases) EXPECT_EQ(detect_isolation_caps(c.force, c.paths), c.caps) << c.name;
}

TEST(FactoryTest, ChoosesInOrder) {
  struct Case {
    IsolationCaps caps;
    SandboxKind kind;
  } cases[] = {
      {{true, true, false}, SandboxKind::Process},  {{true, true, true}, SandboxKind::MicroVm},
      {{true, false, true}, SandboxKind::MicroVm},  {{false, true, true}, SandboxKind::Oci},
      {{false, false, true}, SandboxKind::Process},
  };
  // A false third cap yields Process even with the first two set; otherwise the first cap picks
  // MicroVm, the second alone picks Oci, and neither gives Process.
  for (const auto& c : cases) {
    auto backend = build_sandbox_backend(c.caps);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->kind(), c.kind) << kind_name(c.kind);
  }
}

TEST(FactoryTest, BackendsGetTheirFixedSettings) {
  auto oci = build_sandbox_backend({false, true, true});
  // dynamic_cast checks that the factory built the concrete OCI backend; a null result fails the
  // assert before settings are read.
  auto* backend = dynamic_cast<OciBackend*>(oci.get());
  ASSERT_NE(backend, nullptr);
  const auto& s = backend->settings();
  EXPECT_EQ(s.bundles_dir, "/var/lib/daemon/bundles");
  EXPECT_EQ(s.cgroup_parent, "/sys/fs/cgroup/daemon.slice");
  EXPECT_EQ(s.runtime, oci::OciRuntime::Crun);
  EXPECT_EQ(std::make_pair(s.host_uid, s.host_gid), std::make_pair(0u, 0u));
  EXPECT_EQ(std::make_pair(s.subuid.start, s.subuid.count), std::make_pair(100000u, 65536u));
  EXPECT_EQ(std::make_pair(s.subgid.start, s.subgid.count), std::make_pair(100000u, 65536u));
  EXPECT_TRUE(s.relay_endpoints.empty());

  auto vm = build_sandbox_backend({true, false, true});
  auto* micro = dynamic_cast<MicroVmBackend*>(vm.get());
  ASSERT_NE(micro, nullptr);
  auto id = *wsproto::Uuid::parse("0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");
  // The state directory is the fixed VM root joined with the UUID's text form.
  EXPECT_EQ(micro->vm_paths(id).state_dir, "/var/lib/daemon/vms/0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");
}

TEST(FactoryTest, WorkloadUidIsTheUserItsSocketsBelongTo) {
  // The process backend's workload is our own child; the OCI container's root
  // maps to `host_uid`, which a test's settings move away from 0.
  oci::OciSettings moved;
  moved.host_uid = 4321;
  // Declared before the cases so the borrowed pointer in the third case stays valid through the
  // loop.
  OciBackend oci(moved);
  struct Case {
    const char* name;
    std::unique_ptr<Sandbox> owned;
    Sandbox* backend;
    std::optional<std::uint32_t> uid;
  };
  Case cases[] = {
      {"process", build_sandbox_backend({false, false, true}), nullptr, static_cast<std::uint32_t>(::geteuid())},
      {"oci (factory)", build_sandbox_backend({false, true, true}), nullptr, 0u},
      {"oci (host_uid 4321)", nullptr, &oci, 4321u},
      {"microvm", build_sandbox_backend({true, true, true}), nullptr, std::nullopt},
  };
  for (auto& c : cases) {
    // Each case either owns a factory-built backend or borrows oci; the reference picks whichever
    // is set.
    Sandbox& b = c.owned ? *c.owned : *c.backend;
    EXPECT_EQ(b.workload_uid(SandboxHandle{.id = "x", .workspace = {}, .kind = b.kind()}), c.uid) << c.name;
  }
}

TEST(FactoryTest, ForcedProcessBackendEvenWithAnEmptyValue) {
  // The value is empty on purpose: the variable being set at all forces the process backend.
  ASSERT_EQ(::setenv(kForceProcessBackendVar, "", 1), 0);
  auto caps = detect_isolation_caps();
  ::unsetenv(kForceProcessBackendVar);
  EXPECT_EQ(caps, (IsolationCaps{false, false, true}));
  auto backend = build_sandbox_backend(caps);
  EXPECT_EQ(backend->kind(), SandboxKind::Process);
  EXPECT_EQ(isolation_tier(backend->kind()), wsproto::IsolationTier::Process);
}

TEST(FactoryTest, MicroVmBackendRefusesCreate) {
  auto backend = build_sandbox_backend({true, true, true});
  WorkspaceSpec spec;
  spec.entrypoint = {"/bin/true"};
  boost::asio::io_context io;
  // The optional separates a coroutine that never ran from one that finished with an error result.
  std::optional<SandboxResult<SandboxHandle>> r;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { r.emplace(co_await backend->create(spec)); },
      boost::asio::detached);
  // run returns once the detached coroutine completes, since it is the context's only work.
  io.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ((*r).error().message(),
            "operation not supported on this platform/backend: MicroVmBackend::create requires /dev/kvm + "
            "cloud-hypervisor on Linux (behavior-tested on Lima, PLAN \u00a78.3); TODO(M3)");
}

}  // namespace
