// A data stream's admission: its open record, the health answer, the
// channel and the workspace it names, and the refusal of what is not served.
// An admitted stream goes on to its workload (workload_connect.cpp) and is
// relayed (relay_pump.cpp) within the same handler.
#include "corvind/supervisor/data_streams.hpp"
#include "log_target.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvind/supervisor/unix_time.hpp"
#include "relay_pump.hpp"
#include "support/log.hpp"
#include "tunnel/stream.hpp"
#include "workload_connect.hpp"
#include "wsproto/stream_msgs.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using HandlerResult = std::expected<void, std::string>;

// The most a stream's open record may declare; its JSON is under 200 bytes.
constexpr std::uint32_t kOpenRecordBound = 64 * 1024;

asio::awaitable<HandlerResult> refuse(tunnel::MuxStream* stream, std::uint32_t s) {
  const wsproto::Frame close{s, wsproto::FrameKind::Close, {}};
  auto sending = tunnel::stream::send_frame(*stream, close);
  (void)co_await std::move(sending);
  co_return HandlerResult{};
}

}  // namespace

std::uint64_t uptime_secs(std::int64_t now, std::int64_t start_time) {
  if (now <= start_time) return 0;
  // now > start_time, so the difference fits in u64 even when it overflows i64.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start_time);
}

asio::awaitable<HandlerResult> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                                  std::shared_ptr<WorkspaceTable> table, std::int64_t start_time,
                                                  DataStreamOptions options) {
  // Every stream holds one of the connection's places while it runs, a
  // health probe's as much as a relayed one's.
  KeptStreams::Place place = options.kept ? KeptStreams::take(options.kept) : KeptStreams::Place();
  // An open record is a line of JSON: one declared larger than the bound is
  // refused once its prefix is read, as a record over a reader's cap is.
  auto receiving = tunnel::stream::recv_frame(stream, kOpenRecordBound);
  auto first = co_await std::move(receiving);
  if (!first) co_return std::unexpected(std::string("recv data-stream open frame"));
  if (!*first) co_return HandlerResult{};
  const wsproto::Frame& open_frame = **first;
  if (open_frame.kind != wsproto::FrameKind::Open) {
    co_return std::unexpected("data stream did not open with an Open frame (got " +
                              std::string(wsproto::debug_name(open_frame.kind)) + ")");
  }
  auto open = wsproto::decode_open_stream(open_frame.payload);
  if (!open) co_return std::unexpected(std::string("decode OpenStream"));
  const std::uint32_t s = open_frame.stream;
  const std::string workspace = open->workspace.to_string();
  const std::string& channel = open->channel;

  if (channel == "health") {
    const wsproto::HealthResponse health{
        .ok = true, .version = version, .uptime_secs = uptime_secs(unix_now_secs(), start_time)};
    const std::string json = wsproto::encode_health_response(health);
    wsproto::Frame frame{s, wsproto::FrameKind::Data, std::vector<std::uint8_t>(json.begin(), json.end())};
    auto sending = tunnel::stream::send_frame(stream, frame);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::string("send HealthResponse"));
    support::log::debug(kTarget, "served health on data stream", {{"workspace", workspace}});
    co_return HandlerResult{};
  }

  if (channel != "http" && channel != "file" && channel != "ws") {
    support::log::warn(kTarget, "unknown data channel; closing", {{"channel", channel}, {"workspace", workspace}});
    auto refusing = refuse(&stream, s);
    co_return co_await std::move(refusing);
  }

  const auto entry = table->find(open->workspace);
  if (!entry) {
    support::log::warn(kTarget, "data stream for unknown/closed workspace; closing", {{"workspace", workspace}});
    auto refusing = refuse(&stream, s);
    co_return co_await std::move(refusing);
  }
  support::log::debug(kTarget, "proxying data stream to workspace",
                      {{"workspace", workspace}, {"channel", channel}, {"port", entry->port}});

  tcp::socket socket(co_await asio::this_coro::executor);
  const std::uint16_t port = entry->port;
  // A listener that is not the workspace's (another user bound the port first)
  // ends the stream as a failed connect, before any byte is written to it.
  auto reaching = reach_workload(&stream, &socket, open->workspace, *entry, options.connect_bound);
  const Reached reached = co_await std::move(reaching);
  if (reached == Reached::Reset) co_return HandlerResult{};  // as the relay asked; nothing to relay
  if (reached != Reached::Yes)
    co_return std::unexpected("connect workspace server on 127.0.0.1:" + std::to_string(port));
  auto relaying = relay_stream(std::move(stream), s, std::move(socket), place ? &place : nullptr, options.drain_stall);
  co_await std::move(relaying);
  co_return HandlerResult{};
}

}  // namespace corvind::supervisor
