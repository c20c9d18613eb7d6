#include "corvind/supervisor/data_streams.hpp"
#include "log_target.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "corvind/supervisor/unix_time.hpp"
#include "listener_check.hpp"
#include "support/byte_buffer.hpp"
#include "support/idle_trim.hpp"
#include "support/log.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/stream_msgs.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {


using HandlerResult = std::expected<void, std::string>;

// The most a stream's open record may declare; its JSON is under 200 bytes.
constexpr std::uint32_t kOpenRecordBound = 64 * 1024;

wsproto::Frame close_frame(std::uint32_t stream) { return wsproto::Frame{stream, wsproto::FrameKind::Close, {}}; }

// Relay buffers given back by streams that went quiet, kept for the next
// stream that needs one: a fresh 80 KiB buffer touches fresh pages (the page
// faults cost a fifth of 64 concurrent uploads when streams took and returned
// buffers as their data came and paused). At most 16 are kept in the whole
// process (1.25 MiB), and only after a transfer: a daemon that never relayed
// holds none. One lock, taken only when a stream starts or stops moving data.
constexpr std::size_t kKeptRelayBuffers = 16;

struct RelayBufferCache {
  std::mutex mu;
  std::vector<support::ByteBuffer> kept;
};

// Never destroyed: data threads may give a buffer back while the process
// exits, until they have been stopped, which is after static destructors run.
RelayBufferCache& relay_buffers() {
  static auto* const cache = new RelayBufferCache;
  return *cache;
}

support::ByteBuffer take_relay_buffer() {
  auto& cache = relay_buffers();
  {
    std::lock_guard lock(cache.mu);
    if (!cache.kept.empty()) {
      support::ByteBuffer b = std::move(cache.kept.back());
      cache.kept.pop_back();
      return b;
    }
  }
  return support::ByteBuffer(kRelayReadBuffer);
}

void give_back_relay_buffer(support::ByteBuffer& b) {
  if (b.size() == kRelayReadBuffer) {
    auto& cache = relay_buffers();
    std::lock_guard lock(cache.mu);
    if (cache.kept.size() < kKeptRelayBuffers) cache.kept.push_back(std::move(b));
  }
  support::ByteBuffer().swap(b);
}

// What the two directions of one relayed stream and the watch over it
// share; all run on the handler's executor, one at a time. An idle stream
// holds this and its coroutines, and no timer.
struct Relaying {
  explicit Relaying(const asio::any_io_executor& ex) : socket(ex) {}
  Relaying(const Relaying&) = delete;
  Relaying& operator=(const Relaying&) = delete;
  // A kept stream's descriptor may be shut from another thread until it is
  // unlisted: never closed before.
  ~Relaying() {
    if (place != nullptr) place->unlist();
  }
  tcp::socket socket;
  std::uint64_t to_workspace = 0;  // bytes the workspace has taken
  bool connection_ended = false;
  bool relay_ended = false;      // the relay-to-workspace direction is over
  bool workspace_ended = false;  // the workspace-to-relay direction is over
  KeptStreams::Place* place = nullptr;  // the stream's place, when places are counted
};

// Relay to workspace: the stream is read in large pieces, and the payloads of
// every whole data frame in a piece go to the TCP connection in one gathering
// write, straight from the read buffer (frames that arrive together cost one
// system call, not one each). A record larger than the buffer goes on in
// pieces as it arrives, so a stream holds at most its window and one buffer.
// A close frame, an unreadable frame, the end of the stream or any failure
// shuts down the workspace's input once the payloads before it are written.
// A stream that is not in a bulk transfer holds no buffer between reads: it
// waits with a few bytes of stack.
asio::awaitable<void> relay_to_workspace(tunnel::MuxReadHalf* from, Relaying* r) {
  tcp::socket* const to = &r->socket;
  support::ByteBuffer buf;
  std::size_t have = 0;
  std::vector<asio::const_buffer> payloads;
  tunnel::stream::RecordScanState scanning;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool filled = false;
    if (buf.empty()) {
      std::uint8_t first[64];
      auto reading = from->read_some(asio::buffer(first));
      std::tie(ec, n) = co_await std::move(reading);
      if (n > 0) {
        buf = take_relay_buffer();
        std::memcpy(buf.data(), first, n);
      }
    } else {
      const std::size_t room = buf.size() - have;
      auto reading = from->read_some(asio::buffer(buf.data() + have, room));
      std::tie(ec, n) = co_await std::move(reading);
      filled = n == room;
    }
    have += n;
    // What the stream received meanwhile goes out in the same write: each
    // write to the workload's connection wakes the workload.
    while (!ec && n > 0 && have < buf.size() && from->buffered() > 0) {
      const std::size_t room = buf.size() - have;
      auto more = from->read_some(asio::buffer(buf.data() + have, room));
      std::size_t m = 0;
      std::tie(ec, m) = co_await std::move(more);
      if (m == 0) break;
      have += m;
      n += m;
      filled = m == room;
    }
    payloads.clear();
    const tunnel::stream::RecordScan scan =
        tunnel::stream::scan_records(std::span<const std::uint8_t>(buf.data(), have), payloads, &scanning, buf.size());
    if (!payloads.empty()) {
      auto [wec, n_written] = co_await asio::async_write(*to, payloads, asio::as_tuple(asio::use_awaitable));
      r->to_workspace += n_written;
      if (wec) break;
    }
    if (scan.end || ec) break;
    have -= scan.used;
    if (have > 0 && scan.used > 0) std::memmove(buf.data(), buf.data() + scan.used, have);
    // Drained: a stream that brought a small piece, and has nothing more
    // received, is taken as going idle and gives its buffer back; one in a
    // bulk transfer keeps it (allocating it afresh on every read would touch
    // new memory each time).
    const bool bulk = n >= kRelayReadBuffer / 2;
    if (have == 0 && !filled && !bulk && from->buffered() == 0) give_back_relay_buffer(buf);
  }
  give_back_relay_buffer(buf);
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  r->relay_ended = true;
  // The workload may still answer: its output is relayed for as long as it
  // comes, and the stream may be chosen to end when places run short.
  if (r->place != nullptr && !r->workspace_ended && !r->connection_ended)
    r->place->keep(to->native_handle());
}

// Workspace to relay: one scatter read fills the payload areas of up to
// kRelayBatch records laid end to end (length prefix and frame header already
// in front of each), so bytes go from the socket to the stream without another
// copy here, and the stream takes the records in one write. The read fills the
// areas in order and each is full before the next starts, so the frames, their
// sizes and their order are what back-to-back reads of kRelayChunk give; the
// whole batch costs one system call instead of one per frame.
// The buffer exists only while the workspace has bytes ready: the task waits
// for readiness without one, so an idle stream holds no buffer.
asio::awaitable<void> workspace_to_relay(Relaying* r, tunnel::MuxWriteHalf* to, std::uint32_t stream) {
  tcp::socket* const from = &r->socket;
  const std::vector<std::uint8_t> head = tunnel::stream::data_frame_head(stream);
  const std::size_t offset = tunnel::stream::kRecordPrefix + head.size();
  const std::size_t stride = offset + kRelayChunk;
  boost::system::error_code ec;
  from->non_blocking(true, ec);
  if (ec) co_return;
  std::unique_ptr<std::uint8_t[]> records;
  std::array<asio::mutable_buffer, kRelayBatch> areas;
  bool ended = false;
  while (!ended && !(r->place != nullptr && r->place->chosen())) {
    if (!records) {
      auto [wec] = co_await from->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      if (r->place != nullptr && r->place->chosen()) break;
      records = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBatch * stride);
      for (std::size_t i = 0; i < kRelayBatch; ++i) {
        std::uint8_t* record = records.get() + i * stride;
        std::memcpy(record + tunnel::stream::kRecordPrefix, head.data(), head.size());
        areas[i] = asio::buffer(record + offset, kRelayChunk);
      }
    }
    std::size_t got = from->read_some(areas, ec);
    const bool drained = ec == asio::error::would_block || ec == asio::error::try_again;
    if (drained) got = 0;
    if (!drained && (ec || got == 0)) ended = true;
    std::size_t used = 0;
    for (std::size_t i = 0; got > 0; ++i) {
      const std::size_t n = std::min(got, kRelayChunk);
      std::uint8_t* record = records.get() + i * stride;
      tunnel::stream::put_record_length(record, static_cast<std::uint32_t>(head.size() + n));
      used += offset + n;
      got -= n;
    }
    if (used > 0) {
      auto out = asio::buffer(records.get(), used);
      auto [wec, written] = co_await asio::async_write(*to, out, asio::as_tuple(asio::use_awaitable));
      if (wec || written != used) {
        r->workspace_ended = true;
        co_return;  // the stream is gone: no further frame
      }
      if (r->place != nullptr) r->place->output();
    }
    if (drained) records.reset();
  }
  r->workspace_ended = true;
  const wsproto::Frame close = close_frame(stream);
  auto closing = tunnel::stream::write_frame(*to, close);
  (void)co_await std::move(closing);
}

// Watches a relayed stream until it can carry nothing more. A reset ends the
// relaying at once (the workspace's input is cut, as the relay asked). The end
// of the connection ends only the workspace-to-relay direction (its output
// has nowhere to go: the connection's input is shut, so its reader sees the
// end): what the stream has received is still written to the workspace, then
// its input ends; a workspace that takes no byte for `stall` is given up on.
asio::awaitable<void> watch_stream(tunnel::MuxWriteHalf* stream, Relaying* r,
                                   std::chrono::steady_clock::duration stall) {
  auto gone = stream->wait_gone();
  if (auto ec = co_await std::move(gone); ec) co_return;
  // wait_gone() says only that the stream is done; whether it was reset or
  // its connection ended, a write would tell.
  auto probing = stream->flush();
  if (auto why = co_await std::move(probing); why != asio::error::broken_pipe) co_return;
  r->connection_ended = true;
  if (r->place != nullptr) r->place->unlist();  // no place to free any more, and no record to send first
  ::shutdown(r->socket.native_handle(), SHUT_RD);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t seen = r->to_workspace;
    tick.expires_after(stall);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || r->to_workspace == seen) co_return;
  }
}

// Closing a socket that holds unread input resets the connection, and a reset
// discards what the workspace has not yet taken of its own input. Once the
// connection has ended, nobody reads the workspace's output: what has arrived
// is dropped before the close (a bounded amount, without waiting).
void drop_pending_input(tcp::socket* s) {
  boost::system::error_code ec;
  s->non_blocking(true, ec);
  std::array<std::uint8_t, 16384> sink;
  for (std::size_t dropped = 0; !ec && dropped < 16 * sink.size();) dropped += s->read_some(asio::buffer(sink), ec);
}

// Reaching the workload. A completed connect is not yet a connection to the
// workload: the server's end must be found by its exact four-tuple and belong
// to the workspace's user before a byte goes there. A listener whose queues
// are full leaves that end missing (a SYN cookie's connection exists on the
// server only once the client sends a segment, which we never do for this)
// or half-open for a second or more. "Not yet" is asked again a few times on a
// timer (the handshake's last step may simply still be on its way), then the
// connection is dropped with a reset (no FIN that could complete a half-open
// request) and made again after a back-off, within `bound` in all. Only a
// wrong owner, or an owner that cannot be learnt, is refused at once.
enum class Reached { Yes, No, Reset };

// The look-ups of one connection, after its connect, and the back-offs
// between connections.
constexpr std::array<std::chrono::milliseconds, 5> kLookAgainAfter{std::chrono::milliseconds(0),
                                                                  std::chrono::milliseconds(1),
                                                                  std::chrono::milliseconds(2),
                                                                  std::chrono::milliseconds(4),
                                                                  std::chrono::milliseconds(8)};
constexpr std::chrono::milliseconds kFirstBackOff{10};
constexpr std::chrono::milliseconds kLongestBackOff{250};

// A back-off between half of `b` and `b`: streams that found the same full
// queue do not all come back at once.
std::chrono::milliseconds jittered(std::chrono::milliseconds b) {
  thread_local std::minstd_rand random(static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<std::uintptr_t>(&b)));
  const auto half = b.count() / 2;
  return std::chrono::milliseconds(half + static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(half + 1)));
}

// Drops a connection whose server's end never appeared: a reset, so a
// half-open request on the server goes with it instead of completing.
void abandon(tcp::socket* s) {
  boost::system::error_code ignored;
  s->set_option(asio::socket_base::linger(true, 0), ignored);
  s->close(ignored);
}

asio::awaitable<bool> sleep_until(asio::steady_timer* timer, asio::steady_timer::time_point t) {
  timer->expires_at(t);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Connects `socket` to the workspace's port until its server's end is the
// workspace's, within `bound`. Honours cancellation (the stream's reset).
asio::awaitable<Reached> connect_checked(tcp::socket* socket, wsproto::Uuid workspace, std::uint16_t port,
                                         std::optional<std::uint32_t> owner,
                                         std::chrono::steady_clock::duration bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  std::chrono::milliseconds backoff = kFirstBackOff;
  for (;;) {
    timer.expires_at(deadline);
    auto connecting = socket->async_connect(target, asio::as_tuple(asio::use_awaitable));
    auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(connecting) || std::move(expiring);
    const auto first = co_await std::move(racing);
    if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return Reached::No;  // failed, or out of time
    ListenerCheck last = ListenerCheck::NoServerEnd;
    for (const auto after : kLookAgainAfter) {
      if (after.count() > 0) {
        auto waiting = sleep_until(&timer, std::chrono::steady_clock::now() + after);
        if (!co_await std::move(waiting)) co_return Reached::No;
      }
      last = check_listener_owner(workspace, socket->native_handle(), owner);
      if (last == ListenerCheck::Owned) co_return Reached::Yes;
      if (last == ListenerCheck::Refused) co_return Reached::No;
    }
    abandon(socket);
    const auto again = std::chrono::steady_clock::now() + jittered(backoff);
    if (again >= deadline) {
      log_listener_never_found(workspace, port, last);
      co_return Reached::No;
    }
    auto backing_off = sleep_until(&timer, again);
    if (!co_await std::move(backing_off)) co_return Reached::No;
    backoff = std::min(backoff * 2, kLongestBackOff);
  }
}

// Completes when the stream is reset. The end of its connection does not
// count: what the stream received still goes to the workspace.
asio::awaitable<void> until_reset(tunnel::MuxStream* stream) {
  auto gone = stream->wait_gone();
  if (auto ec = co_await std::move(gone); ec) co_return;  // cancelled
  auto probing = stream->flush();
  if (auto why = co_await std::move(probing); why != asio::error::broken_pipe) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Reaches the workload, or stops at once when the stream is reset (a relay
// that resets streams during their connects holds no descriptor for them).
asio::awaitable<Reached> reach_workload(tunnel::MuxStream* stream, tcp::socket* socket, wsproto::Uuid workspace,
                                        std::uint16_t port, std::optional<std::uint32_t> owner,
                                        std::chrono::steady_clock::duration bound) {
  auto connecting = connect_checked(socket, workspace, port, owner, bound);
  auto resetting = until_reset(stream);
  auto racing = std::move(connecting) || std::move(resetting);
  const auto first = co_await std::move(racing);
  if (first.index() != 0) {
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return Reached::Reset;
  }
  co_return std::get<0>(first);
}

asio::awaitable<HandlerResult> refuse(tunnel::MuxStream* stream, std::uint32_t s) {
  const wsproto::Frame close = close_frame(s);
  auto sending = tunnel::stream::send_frame(*stream, close);
  (void)co_await std::move(sending);
  co_return HandlerResult{};
}

// Handlers running on the accept task's own executor (beside the connection)
// rather than on a data thread.
constexpr std::size_t kStreamsBesideTheConnection = 1;

// Counts a handler on the accept task's executor while it runs.
struct BesideTheConnection {
  explicit BesideTheConnection(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {
    if (count) ++*count;
  }
  BesideTheConnection(BesideTheConnection&& o) noexcept : count(std::move(o.count)) {}
  BesideTheConnection& operator=(BesideTheConnection&&) = delete;
  ~BesideTheConnection() { release(); }
  void release() {
    if (count) --*count;
    count.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> count;
};

// The buffers of a burst of streams (tens of MiB with many busy ones) go
// back to the system once no data stream of any connection has run for as
// long as an idle data thread waits before it ends. Sooner, a burst that
// follows would pay to fault them in again. Never destroyed, as the relay
// buffers are: handlers on data threads use it until those have stopped.
support::IdleTrim& stream_memory() {
  static auto* const trim = new support::IdleTrim(std::chrono::seconds(10));
  return *trim;
}

// `thread` keeps the handler's data thread running until the handler ends;
// `beside` counts it among those on the connection's own thread. The memory
// is given back on the handler's own thread: the trim is timed while the
// handler runs there, and a pool thread runs on until its timers have fired,
// so it cannot end with the trim pending; its context is never destroyed
// (the runtime's is, at exit, while data threads may still run).
asio::awaitable<void> run_handler(tunnel::MuxStream stream, std::string version,
                                  std::shared_ptr<WorkspaceTable> table, std::int64_t start_time,
                                  DataStreamOptions options, support::IoThreads::Lease thread,
                                  BesideTheConnection beside) {
  stream_memory().started();
  auto handling =
      handle_data_stream(std::move(stream), std::move(version), std::move(table), start_time, std::move(options));
  auto result = co_await std::move(handling);
  if (!result) support::log::warn(kTarget, "data stream handler error", {{"error", result.error()}});
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  stream_memory().ended(here);
  thread.release();
  beside.release();
}

}  // namespace

KeptStreams::KeptStreams(std::size_t places, std::size_t spare, Clock now)
    : places_(places), spare_(spare), now_(std::move(now)) {}

std::int64_t KeptStreams::ticks() const {
  const auto t = now_ ? now_() : std::chrono::steady_clock::now();
  return t.time_since_epoch().count();
}

KeptStreams::Place KeptStreams::take(const std::shared_ptr<KeptStreams>& streams) {
  std::lock_guard lock(streams->mu_);
  ++streams->in_use_;
  streams->make_room_locked();
  return Place(streams);
}

void KeptStreams::make_room_locked() {
  while (!kept_.empty() && places_ - std::min(places_, in_use_) < spare_) {
    auto silent = std::min_element(kept_.begin(), kept_.end(), [](const Kept* a, const Kept* b) {
      return a->last_output.load(std::memory_order_relaxed) < b->last_output.load(std::memory_order_relaxed);
    });
    Kept* k = *silent;
    const int fd = k->fd;
    unlist_locked(k);
    k->chosen.store(true, std::memory_order_relaxed);
    --in_use_;  // its handler lets go of the stream once it has sent the close
    // Its reader sees the end at once, also while it waits for readiness on
    // another thread; the descriptor stays open until the handler unlists it.
    ::shutdown(fd, SHUT_RD);
  }
}

void KeptStreams::unlist_locked(Kept* k) {
  if (k->fd < 0) return;
  kept_[k->index] = kept_.back();
  kept_[k->index]->index = k->index;
  kept_.pop_back();
  k->fd = -1;
}

std::size_t KeptStreams::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t KeptStreams::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void KeptStreams::Place::keep(int fd) {
  if (!streams_ || kept_) return;
  kept_ = std::make_unique<Kept>();
  kept_->fd = fd;
  kept_->last_output.store(streams_->ticks(), std::memory_order_relaxed);
  std::lock_guard lock(streams_->mu_);
  kept_->index = streams_->kept_.size();
  streams_->kept_.push_back(kept_.get());
  streams_->make_room_locked();
}

void KeptStreams::Place::unlist() {
  if (!kept_) return;
  std::lock_guard lock(streams_->mu_);
  streams_->unlist_locked(kept_.get());
}

KeptStreams::Place::~Place() {
  if (!streams_) return;
  std::lock_guard lock(streams_->mu_);
  if (kept_) streams_->unlist_locked(kept_.get());
  if (!chosen()) --streams_->in_use_;
}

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

  Relaying r(co_await asio::this_coro::executor);
  tcp::socket& socket = r.socket;
  const std::uint16_t port = entry->port;
  // A listener that is not the workspace's (another user bound the port first)
  // ends the stream as a failed connect, before any byte is written to it.
  auto reaching = reach_workload(&stream, &socket, open->workspace, port, entry->listener_uid, options.connect_bound);
  const Reached reached = co_await std::move(reaching);
  if (reached == Reached::Reset) co_return HandlerResult{};  // as the relay asked; nothing to relay
  if (reached != Reached::Yes)
    co_return std::unexpected("connect workspace server on 127.0.0.1:" + std::to_string(port));
  // Each frame is written as it arrives: without this a short reply waits for
  // the workload's delayed ACK.
  boost::system::error_code nodelay_ignored;
  socket.set_option(tcp::no_delay(true), nodelay_ignored);
  if (place) r.place = &place;

  auto [reader, writer] = std::move(stream).split();
  auto inbound = relay_to_workspace(&reader, &r);
  auto outbound = workspace_to_relay(&r, &writer, s);
  auto both = std::move(inbound) && std::move(outbound);
  // The watch ends the relaying when the stream was reset (by the relay or
  // by the close time-out), and bounds the writing out once the connection
  // has ended: a direction waiting on a workload that never reads, writes or
  // closes would otherwise hold the descriptor for ever.
  auto watching = watch_stream(&writer, &r, options.drain_stall);
  auto relaying = std::move(both) || std::move(watching);
  co_await std::move(relaying);
  place.unlist();
  if (r.connection_ended) drop_pending_input(&socket);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return HandlerResult{};
}

asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                          std::shared_ptr<WorkspaceTable> table, std::int64_t start_time,
                                          support::IoThreads* data_threads) {
  const auto own = co_await asio::this_coro::executor;
  auto beside = std::make_shared<std::atomic<std::size_t>>(0);
  DataStreamOptions options;
  options.kept = std::make_shared<KeptStreams>(tunnel::mux::kMaxStreams, kSparePlaces);
  for (;;) {
    auto accepting = mux.accept();
    auto next = co_await std::move(accepting);
    if (!next) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      support::log::debug(kTarget, "data-stream accept ended (mux closed)", {{"error", next.error().message()}});
      co_return;
    }
    // A stream alone runs beside the connection: one thread then carries a
    // chunk from the workspace socket through the connection without waking
    // another (a small request's latency, a single transfer's CPU). Streams
    // beyond it go to the data threads, whose system calls then run beside
    // the connection's. Without data threads, every handler runs here.
    // Nobody waits for a handler.
    support::IoThreads::Lease thread;
    if (data_threads && beside->load() >= kStreamsBesideTheConnection) thread = data_threads->acquire();
    const auto ex = thread ? thread.executor() : own;
    BesideTheConnection counted(thread ? nullptr : beside);
    asio::co_spawn(
        ex,
        run_handler(std::move(*next), version, table, start_time, options, std::move(thread), std::move(counted)),
        asio::detached);
  }
}

}  // namespace corvind::supervisor
