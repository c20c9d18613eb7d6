#include "relay_pump.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "stream_memory.hpp"
#include "support/byte_buffer.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A kept stream's relay side for the choice of the one to cut: the stream's
// own record of its last movement, and the way to cut it. Used from the
// refusal hook's thread while the stream is listed; the stream outlives it.
//
// The cut resets the stream and frees its place in one step of the
// multiplexer, so a relay that asks again as soon as it reads the reset
// finds the place; the reset ends whatever the handler waits on (a read, a
// write waiting for window, the watch), and the handler lets go.
class StreamRelay final : public KeptStreams::Relay {
 public:
  explicit StreamRelay(tunnel::MuxStream* stream) : stream_(stream) {}
  std::chrono::steady_clock::time_point last_movement(std::chrono::steady_clock::time_point now) const override {
    return stream_->last_movement(now);
  }
  void cut() override { stream_->reset_and_release(); }

 private:
  tunnel::MuxStream* stream_;
};

// What the two directions of one relayed stream and the watch over it
// share; all run on the handler's executor, one at a time. An idle stream
// holds this and its coroutines, and no timer.
struct Relaying {
  Relaying(tcp::socket s, tunnel::MuxStream* stream) : socket(std::move(s)), relay(stream) {}
  Relaying(const Relaying&) = delete;
  Relaying& operator=(const Relaying&) = delete;
  // A kept stream may be cut from another thread until it is unlisted.
  ~Relaying() {
    if (place != nullptr) place->unlist();
  }
  tcp::socket socket;
  StreamRelay relay;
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
asio::awaitable<void> relay_to_workspace(tunnel::MuxStream* from, Relaying* r) {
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
        buf = take_relay_buffer(kRelayReadBuffer);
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
    if (have == 0 && !filled && !bulk && from->buffered() == 0) give_back_relay_buffer(buf, kRelayReadBuffer);
  }
  give_back_relay_buffer(buf, kRelayReadBuffer);
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  r->relay_ended = true;
  // The workload may still answer: its output is relayed for as long as it
  // comes, and the stream may be chosen to be cut when the connection's
  // limit turns a new stream away.
  if (r->place != nullptr && !r->workspace_ended && !r->connection_ended) r->place->keep(&r->relay);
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
asio::awaitable<void> workspace_to_relay(Relaying* r, tunnel::MuxStream* to, std::uint32_t stream) {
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
    // Output moves a kept stream, also while its write waits for window.
    if (got > 0 && r->place != nullptr) r->place->output();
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
    }
    if (drained) records.reset();
  }
  r->workspace_ended = true;
  // A stream cut to free a place is reset, never closed: the close record
  // would tell its relay that the workload's output had ended. One whose
  // output has ended is no candidate from here on: a cut now would be spent
  // on a stream that ends anyway, and would follow its close with a reset.
  if (r->place != nullptr) {
    r->place->unlist();
    if (r->place->chosen()) co_return;
  }
  const wsproto::Frame close{stream, wsproto::FrameKind::Close, {}};
  auto closing = tunnel::stream::write_frame(*to, close);
  (void)co_await std::move(closing);
}

// Watches a relayed stream until it can carry nothing more. A reset ends the
// relaying at once (the workspace's input is cut, as the relay asked). The end
// of the connection ends only the workspace-to-relay direction (its output
// has nowhere to go: the connection's input is shut, so its reader sees the
// end): what the stream has received is still written to the workspace, then
// its input ends; a workspace that takes no byte for `stall` is given up on.
// Completes with true (its result tells it apart from the directions).
asio::awaitable<bool> watch_stream(tunnel::MuxStream* stream, Relaying* r,
                                   std::chrono::steady_clock::duration stall) {
  auto gone = stream->wait_gone();
  if (auto ec = co_await std::move(gone); ec) co_return true;
  // wait_gone() says only that the stream is done; whether it was reset or
  // its connection ended, a write would tell.
  auto probing = stream->flush();
  if (auto why = co_await std::move(probing); why != asio::error::broken_pipe) co_return true;
  r->connection_ended = true;
  if (r->place != nullptr) r->place->unlist();  // no place to free any more, and no record to send first
  ::shutdown(r->socket.native_handle(), SHUT_RD);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t seen = r->to_workspace;
    tick.expires_after(stall);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || r->to_workspace == seen) co_return true;
  }
}

// When the relaying of a stream is over, as the group of its two directions
// and its watch sees each of them end: once both directions have ended, or the
// watch has, or any of them failed. The others are then cancelled. Called on
// the handler's executor, one completion at a time.
struct RelayingOver {
  int directions_running = 2;
  asio::cancellation_type_t operator()(const std::exception_ptr& failed) {
    return failed || --directions_running == 0 ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, bool) { return asio::cancellation_type::all; }
};

bool cancelled_by_group(const std::exception_ptr& failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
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

}  // namespace

asio::awaitable<void> relay_stream(tunnel::MuxStream stream, std::uint32_t s, tcp::socket socket,
                                   KeptStreams::Place* place, std::chrono::steady_clock::duration drain_stall) {
  // `stream` outlives `r`: a kept stream is unlisted before it goes.
  Relaying r(std::move(socket), &stream);
  // Each frame is written as it arrives: without this a short reply waits for
  // the workload's delayed ACK.
  boost::system::error_code nodelay_ignored;
  r.socket.set_option(tcp::no_delay(true), nodelay_ignored);
  r.place = place;

  // The watch ends the relaying when the stream was reset (by the relay, by
  // the close time-out, or cut to free a place), and bounds the writing out once the connection
  // has ended: a direction waiting on a workload that never reads, writes or
  // closes would otherwise hold the descriptor for ever.
  // The three run as one group, not as `(in && out) || watch`: each operator
  // is a coroutine with a group of its own, which an idle stream would hold
  // for as long as it is relayed.
  const auto ex = co_await asio::this_coro::executor;
  auto inbound = relay_to_workspace(&stream, &r);
  auto outbound = workspace_to_relay(&r, &stream, s);
  auto watching = watch_stream(&stream, &r, drain_stall);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(inbound), asio::deferred),
                                                       asio::co_spawn(ex, std::move(outbound), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watching), asio::deferred));
  auto relaying = std::move(group).async_wait(RelayingOver{}, asio::deferred);
  const auto [order, in_failed, out_failed, watch_failed, watched] = co_await std::move(relaying);
  (void)order;
  (void)watched;
  // A task the group cancelled ends with the cancellation's exception at its
  // next wait: that is the relaying's end, not a failure.
  for (const std::exception_ptr& failed : {in_failed, out_failed, watch_failed})
    if (failed && !cancelled_by_group(failed)) std::rethrow_exception(failed);
  if (r.place != nullptr) r.place->unlist();
  if (r.connection_ended) drop_pending_input(&r.socket);
  boost::system::error_code ignored;
  r.socket.close(ignored);
}

}  // namespace corvind::supervisor
