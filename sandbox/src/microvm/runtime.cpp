// The microVM backend's operations over its VM and vsock lease tables.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "sandbox/microvm.hpp"
#include "support/blocking.hpp"
#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/runtime.hpp"

namespace daemon_sandbox {
namespace {

// Signals through a pidfd, so a pid that was reused never receives it.
void signal_process(support::Child& child, int sig) {
  // Skips a child whose exit status was already collected or that has no positive pid; if the
  // pidfd cannot be opened, nothing is sent.
  if (child.collected() || child.pid() <= 0) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) return;
  (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  ::close(pidfd);
}

}  // namespace

// The Unsupported text for operations this backend cannot perform; create always returns it.
std::string microvm_unsupported_text(std::string_view operation) {
  return "MicroVmBackend::" + std::string(operation) +
         " requires /dev/kvm + cloud-hypervisor on Linux (behavior-tested on Lima, PLAN §8.3); TODO(M3)";
}

MicroVmBackend::MicroVmBackend(Settings settings) : settings_(std::move(settings)) {}

// Example: workspace <uuid> gets state_root/<uuid> holding vm.json and ch.log, and run_root/<uuid>
// holding api.sock and vsock.sock.
VmPaths MicroVmBackend::vm_paths(const Uuid& workspace) const {
  const std::string id = workspace.to_string();
  VmPaths p;
  p.state_dir = settings_.state_root / id;
  p.run_dir = settings_.run_root / id;
  p.api_socket = p.run_dir / "api.sock";
  p.vsock_socket = p.run_dir / "vsock.sock";
  p.vm_json = p.state_dir / "vm.json";
  p.vmm_log = p.state_dir / "ch.log";
  return p;
}

// A record with the same id is replaced.
void MicroVmBackend::insert_vm(const std::string& id, VmRecord record) {
  std::lock_guard lock(vms_mutex_);
  vms_.insert_or_assign(id, std::move(record));
}

// Leases are kept two ways, workspace to CID and the set of CIDs in use; destroy removes from
// both.
void MicroVmBackend::lease_cid(const Uuid& workspace, std::uint32_t cid) {
  std::lock_guard lock(leases_mutex_);
  leases_.by_workspace[workspace] = cid;
  leases_.in_use.insert(cid);
}

bool MicroVmBackend::has_vm(const std::string& id) const {
  std::lock_guard lock(vms_mutex_);
  return vms_.contains(id);
}

std::optional<std::uint32_t> MicroVmBackend::leased_cid(const Uuid& workspace) const {
  std::lock_guard lock(leases_mutex_);
  const auto it = leases_.by_workspace.find(workspace);
  if (it == leases_.by_workspace.end()) return std::nullopt;
  return it->second;
}

// Copies the socket path out under the lock, so the HTTP exchange that follows runs without
// holding it.
SandboxResult<std::filesystem::path> MicroVmBackend::api_socket_of(const SandboxHandle& handle) const {
  std::lock_guard lock(vms_mutex_);
  const auto it = vms_.find(handle.id);
  if (it == vms_.end()) return std::unexpected(SandboxError::not_found(handle.id));
  return it->second.api_socket;
}

asio::awaitable<SandboxResult<SandboxHandle>> MicroVmBackend::create(WorkspaceSpec) {
  co_return std::unexpected(SandboxError::unsupported(microvm_unsupported_text("create")));
}

// Sends one request without a body to the VM's API socket. An unknown handle gives NotFound, and
// any status outside 200-299 becomes http_status_error. Create is refused because it needs a body.
asio::awaitable<SandboxResult<void>> MicroVmBackend::vmm_call(SandboxHandle handle, VmmEndpoint endpoint) {
  if (endpoint == VmmEndpoint::Create) {
    co_return std::unexpected(SandboxError::spawn(std::string(endpoint_name(endpoint)) +
                                                  " requires a body; build it with ApiRequest::create"));
  }
  const ApiRequest request{endpoint, std::nullopt};
  auto socket = api_socket_of(handle);
  if (!socket) co_return std::unexpected(socket.error());
  auto call = uds_http_request(socket->string(), request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(http_status_error(request, *reply));
  co_return SandboxResult<void>{};
}

// start, stop and pause are Boot, Shutdown and Pause through vmm_call.
asio::awaitable<SandboxResult<void>> MicroVmBackend::start(SandboxHandle handle) {
  auto call = vmm_call(handle, VmmEndpoint::Boot);
  co_return co_await std::move(call);
}

asio::awaitable<SandboxResult<void>> MicroVmBackend::stop(SandboxHandle handle) {
  auto call = vmm_call(handle, VmmEndpoint::Shutdown);
  co_return co_await std::move(call);
}

asio::awaitable<SandboxResult<void>> MicroVmBackend::pause(SandboxHandle handle) {
  auto call = vmm_call(handle, VmmEndpoint::Pause);
  co_return co_await std::move(call);
}

asio::awaitable<SandboxResult<void>> MicroVmBackend::destroy(SandboxHandle handle) {
  // The record leaves the table before any wait, so a second destroy or status for the same handle
  // gets NotFound at once.
  VmRecord record;
  {
    std::lock_guard lock(vms_mutex_);
    const auto it = vms_.find(handle.id);
    if (it == vms_.end()) co_return std::unexpected(SandboxError::not_found(handle.id));
    record = std::move(it->second);
    vms_.erase(it);
  }
  const VmPaths paths = vm_paths(handle.workspace);
  const ApiRequest request{VmmEndpoint::Delete, std::nullopt};
  auto call = uds_http_request(record.api_socket.string(), request);
  auto deleted = co_await std::move(call);

  // The VMM goes whatever it answered: no grace period after SIGTERM.
  if (record.vmm) {
    signal_process(*record.vmm, SIGTERM);
    signal_process(*record.vmm, SIGKILL);
    // Waits for the VMM to exit so it is reaped, unless its status was already collected.
    if (!record.vmm->collected() && record.vmm->pid() > 0) {
      auto ex = co_await asio::this_coro::executor;
      auto waiting = record.vmm->async_wait(ex);
      (void)co_await std::move(waiting);
    }
  }
  {
    // The CID lease is released whatever the Delete request returned.
    std::lock_guard lock(leases_mutex_);
    const auto it = leases_.by_workspace.find(handle.workspace);
    if (it != leases_.by_workspace.end()) {
      leases_.in_use.erase(it->second);
      leases_.by_workspace.erase(it);
    }
  }
  // A failed Delete is reported only after the VMM is gone and its lease is released, and the
  // directories are then left in place.
  if (!deleted) co_return std::unexpected(deleted.error());
  if (deleted->status < 200 || deleted->status > 299) co_return std::unexpected(http_status_error(request, *deleted));
  std::error_code ec;
  std::filesystem::remove_all(paths.state_dir, ec);
  if (ec) co_return std::unexpected(SandboxError::io(ec));
  // Errors from removing the run directory are not reported.
  std::filesystem::remove_all(paths.run_dir, ec);
  co_return SandboxResult<void>{};
}

// Reads the state from the VMM's Info reply; no pid is reported, because the VMM is not the
// workload.
asio::awaitable<SandboxResult<SandboxStatus>> MicroVmBackend::status(SandboxHandle handle) {
  auto socket = api_socket_of(handle);
  if (!socket) co_return std::unexpected(socket.error());
  const ApiRequest request{VmmEndpoint::Info, std::nullopt};
  auto call = uds_http_request(socket->string(), request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(http_status_error(request, *reply));
  auto state = decode_vm_info(reply->body);
  if (!state) co_return std::unexpected(SandboxError::spawn("parse vm.info response: " + state.error()));
  co_return SandboxStatus{handle, std::nullopt, *state};
}

// The blocking exchange of one exec, made outside the coroutine that runs it:
// a closure type defined in a coroutine's body has its copy and move
// constructors taken for the coroutine's own reference parameters by the
// check that keeps those out.
namespace {
// Captures everything by value, so the closure owns all it uses when it runs on the blocking pool.
auto exec_exchange(VsockConnector connect, std::uint32_t cid, std::string body,
                   std::optional<std::uint64_t> socket_timeout) {
  return [connect = std::move(connect), cid, body = std::move(body), socket_timeout] {
    return vsock_exec(connect, cid, kAgentPort, body, socket_timeout);
  };
}
}  // namespace

asio::awaitable<SandboxResult<ExecResult>> MicroVmBackend::exec(SandboxHandle handle,
                                                                ExecRequest request) {
  // Rejects an empty command first, then an unknown VM, then a workspace with no leased CID, the
  // last two both as NotFound naming the handle.
  if (request.cmd.empty()) co_return std::unexpected(SandboxError::spawn("exec requires a non-empty command"));
  if (!has_vm(handle.id)) co_return std::unexpected(SandboxError::not_found(handle.id));
  const auto cid = leased_cid(handle.workspace);
  if (!cid) co_return std::unexpected(SandboxError::not_found(handle.id));
  auto encoded = encode_exec_request(request);
  if (!encoded) co_return std::unexpected(encoded.error());

  // Each socket operation gets the time-out plus two seconds; a sum past the
  // 64-bit range sets none rather than a wrapped one.
  std::optional<std::uint64_t> socket_timeout;
  // Example: timeout_secs 30 gives socket operations 32 seconds each; timeout_secs equal to the
  // u64 maximum leaves them with no time-out.
  if (request.timeout_secs && *request.timeout_secs <= std::numeric_limits<std::uint64_t>::max() - 2) {
    socket_timeout = *request.timeout_secs + 2;
  }

  // The blocking exchange owns what it touches: when the time-out wins it runs
  // on to its own end and its result is dropped.
  auto* rt = support::Runtime::current();
  CORVIND_CHECK(rt != nullptr, "exec runs inside the runtime");
  auto exchange = exec_exchange(settings_.vsock_connect, *cid, std::move(*encoded), socket_timeout);
  auto running = support::run_blocking_detached(rt->blocking_pool(), std::move(exchange));
  std::optional<SandboxResult<std::string>> reply;
  if (request.timeout_secs) {
    using namespace asio::experimental::awaitable_operators;
    // The wait is capped at kMaxTimeoutSecs, while the socket time-out above is not capped.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::min(*request.timeout_secs, kMaxTimeoutSecs)));
    auto race = std::move(running) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await std::move(race);
    // The timer won: empty output, exit code 137 and timed_out set.
    if (outcome.index() == 1) co_return ExecResult{{}, {}, kKilledExitCode, true};
    // The exchange finished first; its value is an optional that is empty when the task produced
    // no result.
    reply = std::get<0>(std::move(outcome));
  } else {
    reply = co_await std::move(running);
  }
  // An empty result from the blocking task is reported as a cancelled exec.
  if (!reply) co_return std::unexpected(SandboxError::spawn("vsock exec task: cancelled"));
  if (!*reply) co_return std::unexpected(reply->error());
  // The agent's length-framed reply body is decoded into exit code, stdout and stderr.
  co_return decode_exec_reply(**reply);
}

}  // namespace daemon_sandbox
