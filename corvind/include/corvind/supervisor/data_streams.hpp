// Data streams of a real relay session: every stream the relay opens after the
// control stream names a workspace and a channel in its first frame. Health
// probes are answered here; "http", "file" and "ws" are relayed to the
// workspace's port on 127.0.0.1; anything else is closed.
//
// One accept task per relay session hands each stream to a handler task of its
// own at once (a full inbound queue would stall the whole connection) and never
// waits for one. A handler owns its stream and its TCP connection; it reads the
// workspace table only for one port look-up. Handlers run on the accept task's
// executor; given data threads, a stream that starts while another runs there
// goes to one of those (the least busy), so the system calls of many
// workspace connections run beside the connection's own. Whatever a handler
// shares with others (the workspace table, the connection's places, the
// relay buffer cache, the log) is locked.
//
// A relayed stream runs its two directions in one task: relay to workspace
// reads the stream in large pieces and writes the data payloads of whole
// records (or of a record too large to hold, as it arrives) in one gathering
// write; workspace to relay fills several records at once with one scatter
// read and hands them to the stream in one write. A reset ends both at once;
// the end of the connection ends only the workspace-to-relay direction, and
// what the stream had received still reaches the workspace before its input
// ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvind/supervisor/kept_streams.hpp"
#include "corvind/supervisor/workspace_table.hpp"
#include "support/io_threads.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// Accepts inbound streams until the multiplexer closes (DEBUG "data-stream
// accept ended (mux closed)") or the task is cancelled. `data_threads`, when
// given, must outlive every handler (a process-wide pool does). `kept` holds
// the connection's places; the connection's refusals at its stream limit
// should reach its end_one() (MuxOptions::on_limit_refusal). Null: places
// are counted for this task alone and no kept stream is ever ended.
boost::asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table,
                                                 std::int64_t start_time,
                                                 support::IoThreads* data_threads = nullptr,
                                                 std::shared_ptr<KeptStreams> kept = nullptr);

// How long a data stream may take to reach its workload: the connect, and the
// connects again while the server's end of each does not appear (a listener
// whose queues are full). A reset of the stream ends it sooner.
inline constexpr std::chrono::seconds kWorkspaceConnectBound{10};

// What bounds a relayed stream; tests shorten the times.
struct DataStreamOptions {
  // How long a stream whose connection has ended may wait on a workspace that
  // takes none of what the stream still holds for it.
  std::chrono::steady_clock::duration drain_stall = std::chrono::seconds(30);
  // The bound on reaching the workload (kWorkspaceConnectBound).
  std::chrono::steady_clock::duration connect_bound = kWorkspaceConnectBound;
  // The connection's places (null: not counted, and no stream is kept).
  std::shared_ptr<KeptStreams> kept;
};

// One data stream from its open frame to the end of its relaying. The error is
// the outermost context text that the task logs. When the connection ends,
// what the stream has received is still written to the workspace before its
// input ends.
boost::asio::awaitable<std::expected<void, std::string>> handle_data_stream(
    tunnel::MuxStream stream, std::string version, std::shared_ptr<WorkspaceTable> table,
    std::int64_t start_time, DataStreamOptions options = {});

// Seconds since `start_time`, 0 when the clock reads earlier; never overflows.
std::uint64_t uptime_secs(std::int64_t now, std::int64_t start_time);

}  // namespace corvind::supervisor
