#include "workspace_requests.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvind/supervisor/workspace_launch.hpp"
#include "log_target.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/runtime.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

namespace {

// The workload's start as the data streams need it: when, and a pidfd that
// tells whether it still runs. nullopt when the backend names no process.
asio::awaitable<std::optional<WorkloadStart>> workload_start(daemon_sandbox::Sandbox* backend,
                                                             daemon_sandbox::SandboxHandle handle,
                                                             std::chrono::steady_clock::time_point at) {
  auto asking = backend->status(std::move(handle));
  auto status = co_await std::move(asking);
  if (!status || !status->pid || status->state != daemon_sandbox::SandboxState::Running) co_return std::nullopt;
  // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. A
  // pidfd is close-on-exec.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*status->pid), 0));
  if (fd < 0) co_return std::nullopt;
  co_return WorkloadStart{.at = at, .pidfd = std::make_shared<const support::UniqueFd>(fd)};
}

// Binds 127.0.0.1:0, reads the port the kernel chose and closes the socket;
// else the errno of the step that failed (no socket could be made, out of
// descriptors say, or no port was free).
std::expected<std::uint16_t, int> allocate_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::expected<std::uint16_t, int> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    port = std::unexpected(errno);
  }
  ::close(fd);
  return port;
}

std::string ws_text(const wsproto::Uuid& id) { return id.to_string(); }

// The record is on disk before the loop goes on. The write and its sync run on
// the blocking pool: the relay connection's data streams share this thread and
// keep moving meanwhile.
// The blocking write of one record, made outside the coroutine that runs it (a
// closure type defined in a coroutine's body would have its copy and move
// constructors taken for the coroutine's own reference parameters by the check
// that keeps those out).
auto audit_write(WorkspaceRequestContext* ctx, std::string_view action, wsproto::Uuid w, bool ok,
                 std::optional<std::string> reason) {
  return [log = ctx->audit, action = std::string(action), w, ok, reason = std::move(reason)] {
    audit_workspace_event(*log, action, w, ok, reason ? std::optional<std::string_view>(*reason) : std::nullopt);
  };
}

asio::awaitable<void> audit_event(WorkspaceRequestContext* ctx, std::string_view action, wsproto::Uuid w, bool ok,
                                  std::optional<std::string> reason) {
  auto write = audit_write(ctx, action, w, ok, std::move(reason));
  auto* rt = support::Runtime::current();
  if (rt == nullptr) {
    write();
    co_return;
  }
  auto writing = support::run_blocking(rt->blocking_pool(), write);
  co_await std::move(writing);
}

enum class Admit { Repeat, Cap, Go };

// Whether an open of `w` goes ahead, looked up under the table's lock.
Admit admission(WorkspaceRequestContext* ctx, wsproto::Uuid w, std::uint32_t cap) {
  return ctx->table->with_lock([&](auto& entries) {
    if (entries.contains(w)) return Admit::Repeat;
    if (entries.size() >= cap) {
      support::log::warn(kTarget, "workspace cap reached; refusing open", {{"workspace", ws_text(w)}, {"cap", cap}});
      return Admit::Cap;
    }
    return Admit::Go;
  });
}

// What an open request is answered with: nothing when the workspace is open,
// else the reason it is not.
using Refusal = std::optional<std::string>;

// A workspace that failed to come up: the warning, then the failed
// "workspace.open" record, and the reason to answer with.
asio::awaitable<Refusal> refuse_audited(WorkspaceRequestContext* ctx, wsproto::Uuid w, std::string_view warning,
                                        std::string reason) {
  support::log::warn(kTarget, warning, {{"workspace", ws_text(w)}, {"error", reason}});
  auto auditing = audit_event(ctx, "workspace.open", w, false, reason);
  co_await std::move(auditing);
  co_return reason;
}

// Everything an open does before its answer.
asio::awaitable<Refusal> bring_up(WorkspaceRequestContext* ctx, wsproto::OpenWorkspace request) {
  const wsproto::Uuid w = request.workspace;
  const std::uint32_t cap = ctx->config->max_workspaces;
  const Admit admit = admission(ctx, w, cap);
  if (admit == Admit::Repeat) co_return std::nullopt;
  if (admit == Admit::Cap) co_return std::string("workspace cap reached");

  // The relay is told only that no port could be had; why is the host's own.
  const auto port = allocate_local_port();
  if (!port) {
    support::log::warn(kTarget, "no free local port for workspace",
                       {{"workspace", ws_text(w)}, {"error", support::os_error_text(port.error())}});
    co_return std::string("no free local port");
  }

  auto& backend = *ctx->backend;
  auto spec = assemble_workspace_spec(*ctx->config, backend.kind(), request, *port);
  if (!spec) {
    auto refusing = refuse_audited(ctx, w, "could not assemble workspace spec", spec.error());
    co_return co_await std::move(refusing);
  }

  std::optional<std::string> failure;
  std::optional<daemon_sandbox::SandboxHandle> handle;
  std::chrono::steady_clock::time_point started_at;
  {
    auto creating = backend.create(*spec);
    auto created = co_await std::move(creating);
    if (!created) {
      failure = created.error().message();
    } else {
      auto starting = backend.start(*created);
      auto started = co_await std::move(starting);
      if (!started) {
        failure = started.error().message();
        auto destroying = backend.destroy(*created);
        (void)co_await std::move(destroying);
      } else {
        handle = std::move(*created);
        started_at = std::chrono::steady_clock::now();
      }
    }
  }
  if (failure) {
    auto refusing = refuse_audited(ctx, w, "failed to bring up workspace", *failure);
    co_return co_await std::move(refusing);
  }
  support::log::info(kTarget, "workspace opened on relay request",
                     {{"workspace", ws_text(w)},
                      {"port", *port},
                      {"tier", wsproto::log_name(daemon_sandbox::isolation_tier(backend.kind()))}});
  auto auditing = audit_event(ctx, "workspace.open", w, true, std::nullopt);
  co_await std::move(auditing);
  const auto listener_uid = backend.workload_uid(*handle);
  auto learning = workload_start(&backend, *handle, started_at);
  auto started = co_await std::move(learning);
  ctx->table->insert(w, WorkspaceEntry{.sandbox = std::move(*handle),
                                       .port = *port,
                                       .listener_uid = listener_uid,
                                       .started = std::move(started)});
  co_return std::nullopt;
}

// The warnings of a workspace's removal, which say why it is removed.
struct RemovalWarnings {
  std::string_view stop_failed;
  std::string_view destroy_failed;
};
constexpr RemovalWarnings kClosedByRelay{"stop failed", "destroy failed"};
constexpr RemovalWarnings kSessionEnded{"stop on session end failed", "destroy on session end failed"};

// A workspace is destroyed even when it could not be stopped.
asio::awaitable<void> stop_and_destroy(daemon_sandbox::Sandbox* backend, wsproto::Uuid w,
                                       daemon_sandbox::SandboxHandle sandbox, RemovalWarnings warnings) {
  auto stopping = backend->stop(sandbox);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    support::log::warn(kTarget, warnings.stop_failed,
                       {{"workspace", ws_text(w)}, {"error", stopped.error().message()}});
  }
  auto destroying = backend->destroy(sandbox);
  if (auto destroyed = co_await std::move(destroying); !destroyed) {
    support::log::warn(kTarget, warnings.destroy_failed,
                       {{"workspace", ws_text(w)}, {"error", destroyed.error().message()}});
  }
}

}  // namespace

asio::awaitable<void> open_workspace(WorkspaceRequestContext* ctx, wsproto::OpenWorkspace request) {
  const wsproto::Uuid w = request.workspace;
  auto opening = bring_up(ctx, std::move(request));
  Refusal refusal = co_await std::move(opening);
  const bool ok = !refusal;
  auto acking = send_workspace_opened(ctx->writer, w, ok, std::move(refusal));
  co_await std::move(acking);
}

asio::awaitable<void> close_workspace(WorkspaceRequestContext* ctx, wsproto::Uuid w) {
  auto entry = ctx->table->remove(w);
  if (!entry) {
    support::log::debug(kTarget, "close for unknown/closed workspace; no-op", {{"workspace", ws_text(w)}});
    co_return;
  }
  auto removing = stop_and_destroy(ctx->backend, w, std::move(entry->sandbox), kClosedByRelay);
  co_await std::move(removing);
  support::log::info(kTarget, "workspace closed on relay request", {{"workspace", ws_text(w)}});
  auto auditing = audit_event(ctx, "workspace.close", w, true, std::nullopt);
  co_await std::move(auditing);
}

asio::awaitable<void> teardown_workspaces(daemon_sandbox::Sandbox* backend, WorkspaceTable* table) {
  for (auto& [w, entry] : table->drain()) {
    auto removing = stop_and_destroy(backend, w, std::move(entry.sandbox), kSessionEnded);
    co_await std::move(removing);
  }
}

}  // namespace corvind::supervisor
