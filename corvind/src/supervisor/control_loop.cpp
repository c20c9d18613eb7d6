#include "corvind/supervisor/control_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cancellable_task.hpp"
#include "corvind/supervisor/heartbeat.hpp"
#include "corvind/supervisor/supervisor.hpp"
#include "corvind/supervisor/unix_time.hpp"
#include "sandbox/image.hpp"
#include "sandbox/policy.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/version.hpp"
#include "tunnel/stream.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvind::supervisor";
constexpr std::string_view kScratchImage = "scratch";
constexpr std::string_view kEntrypointScript =
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400";
static_assert(kEntrypointScript.size() == 92);

// Binds 127.0.0.1:0, reads the port the kernel chose and closes the socket.
std::optional<std::uint16_t> allocate_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ws_text(const wsproto::Uuid& id) { return id.to_string(); }

}  // namespace

// --- WorkspaceTable ---

std::optional<std::uint16_t> WorkspaceTable::port_of(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(workspace);
  if (it == entries_.end()) return std::nullopt;
  return it->second.port;
}

std::optional<WorkspaceEntry> WorkspaceTable::find(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(workspace);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool WorkspaceTable::contains(const wsproto::Uuid& workspace) const {
  std::lock_guard lock(mu_);
  return entries_.contains(workspace);
}

std::size_t WorkspaceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void WorkspaceTable::insert(const wsproto::Uuid& workspace, WorkspaceEntry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(workspace, std::move(entry));
}

std::optional<WorkspaceEntry> WorkspaceTable::remove(const wsproto::Uuid& workspace) {
  std::lock_guard lock(mu_);
  auto node = entries_.extract(workspace);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::pair<wsproto::Uuid, WorkspaceEntry>> WorkspaceTable::drain() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<wsproto::Uuid, WorkspaceEntry>> out(std::make_move_iterator(entries_.begin()),
                                                            std::make_move_iterator(entries_.end()));
  entries_.clear();
  return out;
}

// --- AsyncMutex and ControlWriter ---

asio::awaitable<bool> AsyncMutex::lock() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void AsyncMutex::unlock() { slot_.try_receive([](boost::system::error_code) {}); }

asio::awaitable<std::expected<void, std::string>> ControlWriter::write(const wsproto::Frame& frame) {
  if (!co_await mu_.lock()) co_return std::unexpected(std::string("cancelled"));
  struct Unlock {
    AsyncMutex& mu;
    ~Unlock() { mu.unlock(); }
  } unlock{mu_};
  auto writing = tunnel::stream::write_frame(half_, frame);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>{};
}

// --- heartbeats and acknowledgements ---

asio::awaitable<void> heartbeat_loop(std::shared_ptr<ControlWriter> writer, HeartbeatInfo info,
                                     std::shared_ptr<ShutdownLatch> lost) {
  Ticker ticker(co_await asio::this_coro::executor, info.interval);
  for (;;) {
    co_await ticker.tick();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    wsproto::Heartbeat hb{
        .daemon = info.daemon,
        .org = info.org,
        .status = wsproto::DaemonStatus::online(),
        .tier = info.tier,
        .version = info.version,
        .ts = unix_now_secs(),
        .metrics = {},
    };
    auto frame = wsproto::encode_control_message(wsproto::ControlMessage(std::move(hb)));
    if (!frame) {
      support::log::warn(kTarget, "encode heartbeat failed", {{"error", frame.error().message()}});
      co_return;
    }
    auto writing = writer->write(*frame);
    auto sent = co_await std::move(writing);
    if (!sent) {
      auto after = co_await asio::this_coro::cancellation_state;
      if (after.cancelled() != asio::cancellation_type::none) co_return;
      support::log::warn(kTarget, "heartbeat send failed; treating tunnel as down", {{"error", sent.error()}});
      lost->trigger();
      co_return;
    }
  }
}

asio::awaitable<void> send_workspace_opened(ControlWriter& writer, const wsproto::Uuid& workspace, bool ok,
                                            std::optional<std::string> reason) {
  wsproto::WorkspaceOpened ack{.workspace = workspace, .ok = ok, .reason = std::move(reason)};
  auto frame = wsproto::encode_control_message(wsproto::ControlMessage(std::move(ack)));
  if (!frame) {
    support::log::warn(kTarget, "encode WorkspaceOpened ack failed",
                       {{"workspace", ws_text(workspace)}, {"error", frame.error().message()}});
    co_return;
  }
  auto writing = writer.write(*frame);
  auto sent = co_await std::move(writing);
  if (!sent) {
    support::log::warn(kTarget, "send WorkspaceOpened ack failed",
                       {{"workspace", ws_text(workspace)}, {"error", sent.error()}});
  }
}

// --- workspace spec ---

std::vector<std::string> default_entrypoint() {
  return {"/bin/sh", "-c", std::string(kEntrypointScript)};
}

std::expected<daemon_sandbox::WorkspaceSpec, std::string> assemble_workspace_spec(
    const Config& config, daemon_sandbox::SandboxKind kind, const wsproto::OpenWorkspace& request,
    std::uint16_t port) {
  namespace sb = daemon_sandbox;
  daemon_sandbox::WorkspaceSpec spec;
  const wsproto::Uuid& w = request.workspace;
  if (kind != sb::SandboxKind::Process) {
    wsproto::WorkspacePolicy policy = request.policy.value_or(wsproto::WorkspacePolicy{});
    if (!request.policy) policy.net = wsproto::NetPolicy::deny();
    policy.workspace = w;
    policy.cgroup_id = "ws-" + w.to_string();
    auto compiled = sb::CompiledPolicy::compile(policy);
    if (!compiled) return std::unexpected("compile workspace policy: " + compiled.error().message());
    spec.policy = std::move(*compiled);
  }
  if (!request.image) {
    spec.image = std::string(kScratchImage);
  } else {
    auto ref = sb::image::parse_reference(*request.image);
    if (!ref) return std::unexpected("invalid workspace image ref: " + ref.error().message());
    auto resolved = sb::image::resolve_image(*ref, config.data_dir / "images", kind);
    if (!resolved) return std::unexpected("resolve workspace image: " + resolved.error().message());
    spec.image = std::move(*resolved);
  }
  spec.entrypoint = default_entrypoint();
  spec.env = {{"PORT", std::to_string(port)}};
  spec.work_dir = config.data_dir / "workspaces" / w.to_string();
  spec.cpus = config.per_ws_cpus;
  spec.memory_bytes = config.per_ws_mem_bytes;
  spec.id = w;
  return spec;
}

// --- the loop ---

namespace {

struct LoopContext {
  ControlLoopDeps& deps;
  ControlWriter& writer;
  WorkspaceTable& table;
};

// The record is on disk before the loop goes on. The write and its sync run on
// the blocking pool: the relay connection's data streams share this thread and
// keep moving meanwhile.
asio::awaitable<void> audit_event(LoopContext& ctx, std::string_view action, const wsproto::Uuid& w, bool ok,
                                  std::optional<std::string> reason) {
  auto write = [&log = ctx.deps.audit, action = std::string(action), w, ok, reason = std::move(reason)] {
    audit_workspace_event(log, action, w, ok,
                          reason ? std::optional<std::string_view>(*reason) : std::nullopt);
  };
  auto* rt = support::Runtime::current();
  if (rt == nullptr) {
    write();
    co_return;
  }
  auto writing = support::run_blocking(rt->blocking_pool(), write);
  co_await std::move(writing);
}

asio::awaitable<void> open_workspace(LoopContext& ctx, const wsproto::OpenWorkspace& request) {
  const wsproto::Uuid& w = request.workspace;
  const std::uint32_t cap = ctx.deps.config.max_workspaces;
  enum class Admit { Repeat, Cap, Go };
  const Admit admit = ctx.table.with_lock([&](auto& entries) {
    if (entries.contains(w)) return Admit::Repeat;
    if (entries.size() >= cap) {
      support::log::warn(kTarget, "workspace cap reached; refusing open", {{"workspace", ws_text(w)}, {"cap", cap}});
      return Admit::Cap;
    }
    return Admit::Go;
  });
  if (admit == Admit::Repeat) {
    co_await send_workspace_opened(ctx.writer, w, true, std::nullopt);
    co_return;
  }
  if (admit == Admit::Cap) {
    co_await send_workspace_opened(ctx.writer, w, false, std::string("workspace cap reached"));
    co_return;
  }

  const auto port = allocate_local_port();
  if (!port) {
    support::log::warn(kTarget, "no free local port for workspace", {{"workspace", ws_text(w)}});
    co_await send_workspace_opened(ctx.writer, w, false, std::string("no free local port"));
    co_return;
  }

  auto& backend = ctx.deps.backend;
  auto spec = assemble_workspace_spec(ctx.deps.config, backend.kind(), request, *port);
  if (!spec) {
    support::log::warn(kTarget, "could not assemble workspace spec",
                       {{"workspace", ws_text(w)}, {"error", spec.error()}});
    auto auditing = audit_event(ctx, "workspace.open", w, false, spec.error());
    co_await std::move(auditing);
    co_await send_workspace_opened(ctx.writer, w, false, spec.error());
    co_return;
  }

  std::optional<std::string> failure;
  std::optional<daemon_sandbox::SandboxHandle> handle;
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
      }
    }
  }
  if (failure) {
    support::log::warn(kTarget, "failed to bring up workspace", {{"workspace", ws_text(w)}, {"error", *failure}});
    auto auditing = audit_event(ctx, "workspace.open", w, false, *failure);
    co_await std::move(auditing);
    co_await send_workspace_opened(ctx.writer, w, false, *failure);
    co_return;
  }
  support::log::info(kTarget, "workspace opened on relay request",
                     {{"workspace", ws_text(w)},
                      {"port", *port},
                      {"tier", wsproto::log_name(daemon_sandbox::isolation_tier(backend.kind()))}});
  auto auditing = audit_event(ctx, "workspace.open", w, true, std::nullopt);
  co_await std::move(auditing);
  const auto listener_uid = backend.workload_uid(*handle);
  ctx.table.insert(w, WorkspaceEntry{.sandbox = std::move(*handle), .port = *port, .listener_uid = listener_uid});
  co_await send_workspace_opened(ctx.writer, w, true, std::nullopt);
}

asio::awaitable<void> close_workspace(LoopContext& ctx, const wsproto::Uuid& w) {
  auto entry = ctx.table.remove(w);
  if (!entry) {
    support::log::debug(kTarget, "close for unknown/closed workspace; no-op", {{"workspace", ws_text(w)}});
    co_return;
  }
  auto& backend = ctx.deps.backend;
  auto stopping = backend.stop(entry->sandbox);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    support::log::warn(kTarget, "stop failed", {{"workspace", ws_text(w)}, {"error", stopped.error().message()}});
  }
  auto destroying = backend.destroy(entry->sandbox);
  if (auto destroyed = co_await std::move(destroying); !destroyed) {
    support::log::warn(kTarget, "destroy failed",
                       {{"workspace", ws_text(w)}, {"error", destroyed.error().message()}});
  }
  support::log::info(kTarget, "workspace closed on relay request", {{"workspace", ws_text(w)}});
  auto auditing = audit_event(ctx, "workspace.close", w, true, std::nullopt);
  co_await std::move(auditing);
}

asio::awaitable<void> teardown(daemon_sandbox::Sandbox& backend, WorkspaceTable& table) {
  for (auto& [w, entry] : table.drain()) {
    auto stopping = backend.stop(entry.sandbox);
    if (auto stopped = co_await std::move(stopping); !stopped) {
      support::log::warn(kTarget, "stop on session end failed",
                         {{"workspace", ws_text(w)}, {"error", stopped.error().message()}});
    }
    auto destroying = backend.destroy(entry.sandbox);
    if (auto destroyed = co_await std::move(destroying); !destroyed) {
      support::log::warn(kTarget, "destroy on session end failed",
                         {{"workspace", ws_text(w)}, {"error", destroyed.error().message()}});
    }
  }
}

}  // namespace

asio::awaitable<bool> run_control_loop(Supervisor& sup, tunnel::MuxStream control, wsproto::DaemonId daemon,
                                       std::shared_ptr<WorkspaceTable> table, ShutdownLatch& shutdown) {
  auto looping = run_control_loop(ControlLoopDeps{sup.config(), sup.backend(), sup.audit()}, std::move(control),
                                  daemon, std::move(table), shutdown);
  co_return co_await std::move(looping);
}

asio::awaitable<bool> run_control_loop(ControlLoopDeps deps, tunnel::MuxStream control, wsproto::DaemonId daemon,
                                       std::shared_ptr<WorkspaceTable> table, ShutdownLatch& shutdown) {
  const auto own = co_await asio::this_coro::executor;
  auto [reader, write_half] = std::move(control).split();
  auto writer = std::make_shared<ControlWriter>(own, std::move(write_half));
  const auto& config = deps.config;
  HeartbeatInfo info{
      .daemon = daemon,
      .org = config.org ? *config.org : *wsproto::OrgId::parse(kUnenrolledOrg),
      .tier = daemon_sandbox::isolation_tier(deps.backend.kind()),
      .version = std::string(support::kVersion),
      .interval = heartbeat_period(config.heartbeat_interval_secs),
  };
  auto lost = std::make_shared<ShutdownLatch>();
  CancellableTask heartbeats(task_executor(own));
  heartbeats.spawn(heartbeat_loop(writer, std::move(info), lost));

  LoopContext ctx{deps, *writer, *table};
  bool tunnel_down = false;
  for (;;) {
    auto stop = shutdown.wait();
    auto heartbeat_lost = lost->wait();
    auto next = tunnel::stream::read_frame(reader);
    auto race = std::move(stop) || std::move(heartbeat_lost) || std::move(next);
    auto event = co_await std::move(race);
    if (shutdown.triggered()) break;
    if (event.index() == 1) {
      tunnel_down = true;
      break;
    }
    if (event.index() != 2) break;
    auto& read = std::get<2>(event);
    if (!read) {
      support::log::warn(kTarget, "control stream read error; treating tunnel as down",
                         {{"error", read.error().message()}});
      tunnel_down = true;
      break;
    }
    if (!*read) {
      support::log::info(kTarget, "relay closed the control stream");
      tunnel_down = true;
      break;
    }
    auto message = wsproto::decode_control_message((*read)->payload);
    if (!message) {
      support::log::warn(kTarget, "control dispatch failed", {{"error", "decode relay control message"}});
      continue;
    }
    if (auto* open = std::get_if<wsproto::OpenWorkspace>(&*message)) {
      co_await open_workspace(ctx, *open);
    } else if (auto* close = std::get_if<wsproto::CloseWorkspace>(&*message)) {
      co_await close_workspace(ctx, close->workspace);
    } else if (auto* ping = std::get_if<wsproto::Ping>(&*message)) {
      support::log::debug(kTarget, "control-stream ping from relay", {{"ts", ping->ts}});
    } else {
      support::log::warn(kTarget, "ignoring unexpected daemon->relay message from relay",
                         {{"op", wsproto::op_name(*message)}});
    }
  }

  heartbeats.stop();
  co_await teardown(deps.backend, *table);
  co_return tunnel_down;
}

}  // namespace corvind::supervisor
