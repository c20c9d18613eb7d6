#include "corvind/supervisor/control_loop.hpp"
#include "log_target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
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

// The control stream ended (`read_error` null) or failed. A connection that
// ended under it ends its streams too: then the connection's end is the one
// told, orderly or not by its kind, with its reason as the error.
void tell_stream_end(const std::optional<tunnel::MuxEnd>& connection, const tunnel::TunnelError* read_error) {
  if (connection) {
    if (connection->orderly()) {
      support::log::info(kTarget, kRelayClosedText);
    } else {
      support::log::warn(kTarget, kReadErrorText, {{"error", connection->reason}});
    }
  } else if (read_error) {
    support::log::warn(kTarget, kReadErrorText, {{"error", read_error->message()}});
  } else {
    support::log::info(kTarget, kRelayClosedText);
  }
}

}  // namespace

asio::awaitable<LoopEnd> run_control_loop(Supervisor* sup, tunnel::Mux connection, tunnel::MuxStream control,
                                          wsproto::DaemonId daemon, std::shared_ptr<WorkspaceTable> table,
                                          ShutdownLatch* shutdown) {
  auto looping = run_control_loop(ControlLoopDeps{sup->config(), sup->backend(), sup->audit()},
                                  std::move(connection), std::move(control), daemon, std::move(table), shutdown);
  co_return co_await std::move(looping);
}

asio::awaitable<LoopEnd> run_control_loop(ControlLoopDeps deps, tunnel::Mux connection, tunnel::MuxStream control,
                                          wsproto::DaemonId daemon, std::shared_ptr<WorkspaceTable> table,
                                          ShutdownLatch* shutdown) {
  const auto own = co_await asio::this_coro::executor;
  auto [reader, write_half] = std::move(control).split();
  auto writer = std::make_shared<ControlWriter>(own, std::move(write_half));
  HeartbeatInfo info{
      .daemon = daemon,
      .org = deps.config.org,
      .tier = daemon_sandbox::isolation_tier(deps.backend.kind()),
      .interval = heartbeat_period(deps.config.heartbeat_interval_secs),
  };
  auto loss = std::make_shared<TunnelLoss>();
  loss->connection_end = [connection]() { return connection.connection_end(); };
  loss->shutdown = shutdown;
  CancellableTask heartbeats(task_executor(own));
  heartbeats.spawn(heartbeat_loop(writer, std::move(info), loss));

  WorkspaceRequestContext ctx{
      .config = &deps.config,
      .backend = &deps.backend,
      .audit = &deps.audit,
      .writer = writer.get(),
      .table = table.get(),
  };
  LoopEnd end = LoopEnd::Shutdown;
  // Set when the heartbeat task claimed the loss first: its tale is awaited
  // before the teardown.
  bool heartbeat_tells = false;
  for (;;) {
    auto stop = shutdown->wait();
    auto heartbeat_lost = loss->heartbeat_told.wait();
    auto next = tunnel::stream::read_frame(reader);
    auto race = std::move(stop) || std::move(heartbeat_lost) || std::move(next);
    auto event = co_await std::move(race);
    // In this order when several are ready: the shutdown, then a loss the
    // heartbeat task has told, then the read.
    if (shutdown->triggered()) {
      heartbeat_tells = !loss->claim();  // a heartbeat failing from now on tells nothing
      break;
    }
    if (loss->heartbeat_told.triggered()) {
      end = loss->told_orderly ? LoopEnd::StreamEnded : LoopEnd::HeartbeatFailed;
      break;
    }
    if (event.index() != 2) break;
    auto& read = std::get<2>(event);
    if (!read || !*read) {
      if (loss->claim()) {
        tell_stream_end(connection.connection_end(), read ? nullptr : &read.error());
        end = LoopEnd::StreamEnded;
      } else {
        heartbeat_tells = true;
        end = LoopEnd::HeartbeatFailed;
      }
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

  if (heartbeat_tells) {
    // The heartbeat task claimed the loss and is telling it on its own
    // thread, with nothing to wait for in between.
    auto told = loss->heartbeat_told.wait();
    co_await std::move(told);
    if (end != LoopEnd::Shutdown && loss->told_orderly) end = LoopEnd::StreamEnded;
  }
  heartbeats.stop();
  auto tearing_down = teardown_workspaces(&deps.backend, table.get());
  co_await std::move(tearing_down);
  co_return end;
}

}  // namespace corvind::supervisor
