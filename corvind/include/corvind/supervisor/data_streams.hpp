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
// workspace connections run beside the connection's own. Whatever a handler shares with others (the
// workspace table, the relay buffer cache, the log) is locked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvind/supervisor/workspace_table.hpp"
#include "support/io_threads.hpp"
#include "tunnel/mux.hpp"

namespace corvind::supervisor {

// Workspace-to-relay reads take at most this much; each read becomes at most
// one data frame.
inline constexpr std::size_t kRelayChunk = 16384;

// While the workspace has more ready, up to this many full reads are made
// back to back and their records handed to the stream in one write (one pass
// through the connection instead of one per frame); a read that comes back
// short ends the batch, so nothing waits for bytes that are not there.
inline constexpr std::size_t kRelayBatch = 4;

// Relay-to-workspace reads take up to this much of a stream at once; a record
// larger than that grows the buffer as its bytes arrive. Relays commonly send
// four records of 16 KiB payloads in one stream write: the buffer holds all
// four whole, so they reach the workspace in one system call (64 KiB held
// only three, and every such write cost two).
inline constexpr std::size_t kRelayReadBuffer = 80 * 1024;

// What the whole records at the front of `in` (stream framing: a 4-byte
// big-endian length, then the frame) hold for the workspace: the payloads of
// their data frames are appended to `payloads` (pointing into `in`), in order.
struct RecordScan {
  std::size_t used = 0;  // bytes of the records taken
  bool end = false;      // a close frame, an unreadable frame or an oversized record: nothing after it counts
  std::size_t need = 0;  // when not ended: the whole size of the next record, as far as known (4 before its prefix)
};
// `data_header`, when given, is kept from call to call: the header of the
// stream's last data frame, whose records are then taken without parsing it.
RecordScan scan_records(std::span<const std::uint8_t> in, std::vector<boost::asio::const_buffer>& payloads,
                        std::string* data_header = nullptr);

// Accepts inbound streams until the multiplexer closes (DEBUG "data-stream
// accept ended (mux closed)") or the task is cancelled. `data_threads`, when
// given, must outlive every handler (a process-wide pool does).
boost::asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table,
                                                 std::int64_t start_time,
                                                 support::IoThreads* data_threads = nullptr);

// One data stream from its open frame to the end of its relaying. The error is
// the outermost context text that the task logs.
boost::asio::awaitable<std::expected<void, std::string>> handle_data_stream(
    tunnel::MuxStream stream, std::string version, std::shared_ptr<WorkspaceTable> table,
    std::int64_t start_time);

// Seconds since `start_time`, 0 when the clock reads earlier; never overflows.
std::uint64_t uptime_secs(std::int64_t now, std::int64_t start_time);

}  // namespace corvind::supervisor
