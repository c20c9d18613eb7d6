#include "corvind/supervisor/control_loop.hpp"
#include "log_target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "cancellable_task.hpp"
#include "corvind/supervisor/control_writer.hpp"
#include "corvind/supervisor/heartbeat.hpp"
#include "corvind/supervisor/supervisor.hpp"
#include "support/log.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/control.hpp"
#include "workspace_requests.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kReadErrorText = "control stream read error; treating tunnel as down";
constexpr std::string_view kClosedText = "relay closed the control stream";

}  // namespace

// The multiplexer's reasons for an end that nobody broke: the transport's
// orderly end (a WebSocket Close, the relay closing its side) and the host's
// own close, as after the relay's GoAway. Any other is an error, one not
// foreseen here included.
bool clean_connection_end(std::string_view reason) {
  return reason == "transport closed" || reason == "closed by the host";
}

void report_connection_end(std::string_view reason) {
  if (clean_connection_end(reason)) {
    support::log::info(kTarget, kClosedText);
  } else {
    support::log::warn(kTarget, kReadErrorText, {{"error", std::string(reason)}});
  }
}

asio::awaitable<bool> run_control_loop(Supervisor* sup, tunnel::MuxStream control, wsproto::DaemonId daemon,
                                       std::shared_ptr<WorkspaceTable> table, ShutdownLatch* shutdown) {
  auto looping = run_control_loop(ControlLoopDeps{sup->config(), sup->backend(), sup->audit()}, std::move(control),
                                  daemon, std::move(table), shutdown);
  co_return co_await std::move(looping);
}

asio::awaitable<bool> run_control_loop(ControlLoopDeps deps, tunnel::MuxStream control, wsproto::DaemonId daemon,
                                       std::shared_ptr<WorkspaceTable> table, ShutdownLatch* shutdown) {
  const auto own = co_await asio::this_coro::executor;
  auto [reader, write_half] = std::move(control).split();
  auto writer = std::make_shared<ControlWriter>(own, std::move(write_half));
  HeartbeatInfo info{
      .daemon = daemon,
      .org = deps.config.org,
      .tier = daemon_sandbox::isolation_tier(deps.backend.kind()),
      .interval = heartbeat_period(deps.config.heartbeat_interval_secs),
  };
  auto lost = std::make_shared<ShutdownLatch>();
  CancellableTask heartbeats(task_executor(own));
  heartbeats.spawn(heartbeat_loop(writer, std::move(info), lost));

  WorkspaceRequestContext ctx{
      .config = &deps.config,
      .backend = &deps.backend,
      .audit = &deps.audit,
      .writer = writer.get(),
      .table = table.get(),
  };
  bool tunnel_down = false;
  for (;;) {
    auto stop = shutdown->wait();
    auto heartbeat_lost = lost->wait();
    auto next = tunnel::stream::read_frame(reader);
    auto race = std::move(stop) || std::move(heartbeat_lost) || std::move(next);
    auto event = co_await std::move(race);
    if (shutdown->triggered()) break;
    if (event.index() == 1) {
      tunnel_down = true;
      break;
    }
    if (event.index() != 2) break;
    auto& read = std::get<2>(event);
    if (!read || !*read) {
      // The connection's end reads as the end of the stream too; the session
      // then reports the connection's end (report_connection_end).
      auto checking = writer->connection_ended();
      const bool connection_ended = co_await std::move(checking);
      if (!connection_ended && !read) {
        support::log::warn(kTarget, kReadErrorText, {{"error", read.error().message()}});
      } else if (!connection_ended) {
        support::log::info(kTarget, kClosedText);
      }
      tunnel_down = true;
      break;
    }
    auto message = wsproto::decode_control_message((*read)->payload);
    if (!message) {
      support::log::warn(kTarget, "control dispatch failed", {{"error", "decode relay control message"}});
      continue;
    }
    if (auto* open = std::get_if<wsproto::OpenWorkspace>(&*message)) {
      auto opening = open_workspace(&ctx, std::move(*open));
      co_await std::move(opening);
    } else if (auto* close = std::get_if<wsproto::CloseWorkspace>(&*message)) {
      auto closing = close_workspace(&ctx, close->workspace);
      co_await std::move(closing);
    } else if (auto* ping = std::get_if<wsproto::Ping>(&*message)) {
      support::log::debug(kTarget, "control-stream ping from relay", {{"ts", ping->ts}});
    } else {
      support::log::warn(kTarget, "ignoring unexpected daemon->relay message from relay",
                         {{"op", wsproto::op_name(*message)}});
    }
  }

  heartbeats.stop();
  auto tearing_down = teardown_workspaces(&deps.backend, table.get());
  co_await std::move(tearing_down);
  co_return tunnel_down;
}

}  // namespace corvind::supervisor
