// The stream multiplexer: one Transport (relay WebSocket bytes, the in-process
// pipe, a socket) carries many independent bidirectional streams with the yamux
// protocol (12-byte big-endian frame headers: version 0, type, flags, stream
// id, length).
//
// Ownership and threads:
// - Mux(executor, transport, side) starts the connection's driver on a strand
//   of `executor`; the driver alone touches the Transport. It ends when the
//   transport ends, the peer breaks the protocol, Mux::close() is called, or
//   every Mux copy and every stream has been dropped (it then sends a GoAway
//   and closes the transport, so a dropped connection never lingers). The
//   transport is closed exactly once, from the driver's strand.
// - Mux is a cheap shared handle: copies share one connection. Dropping the
//   last copy refuses further inbound streams (they are reset) and drops the
//   ones queued for accept, but the streams already handed out keep working.
// - MuxStream is one stream, owned by one user; split() gives a read half and a
//   write half that two tasks may use at once. Any thread may call any
//   operation; state is guarded by one short-held mutex per connection, and
//   completions run on the caller's own executor.
//
// Behaviour at the edges:
// - Windows are strict: a stream starts with a 256 KiB receive window; data
//   beyond what we granted, or a window update that overflows the send window,
//   ends the connection with a protocol GoAway. Data is buffered only as it
//   arrives, never preallocated; an idle stream holds no buffer.
// - Writes are cut into data frames of at most 16 KiB, copied once into the
//   connection's output buffer and written in large coalesced writes. A write
//   completes once its bytes are queued; flush() is therefore immediate.
// - Mux::close() ends the connection at the host's wish, whatever streams are
//   live: every stream then fails as at the connection's end, but what the
//   host had queued for the peer still leaves (streams' data, FINs and window
//   updates, then a ping and a normal GoAway), and the transport closes once
//   it holds none of it and the peer has answered the ping (or, where it
//   cannot tell, once the writes have completed). One rule bounds the wait,
//   wherever the bytes are: the close is cut only when the peer has
//   acknowledged nothing for 45 seconds (read afresh from the socket), or at
//   once when the peer's side ends (its close, a reset, a failed write). A
//   connection that ends on the peer's side closes its transport at once.
//   A GoAway from the peer ends nothing by itself:
//   open_stream is refused from then on and wait_go_away() completes, so the
//   owner can let running streams finish (wait_live_streams_at_most()) and
//   then close.
// - The drain after the peer's GoAway lasts while its streams move: from the
//   GoAway on, a stream with no frame from the peer on it and no byte sent by
//   the host on it for the close time-out (MuxOptions::stream_close_timeout)
//   is reset (RST to the peer; its user sees connection_reset). A stream that
//   keeps moving, however slowly, is never cut, however long it runs. A
//   stream opened as StreamUse::Control is left out of the drain.
// - At most 512 streams per connection: open_stream then fails with "maximum
//   number of streams reached"; a peer's stream beyond it is reset, and the
//   first refusal of each burst is reported through
//   MuxOptions::on_inbound_refused. A stream counts once, from its opening
//   until its user has dropped it, however it ended meanwhile (reset, or
//   closed both ways, also while it waited for accept()): a user that keeps
//   ended streams keeps their places. MuxStream::reset_and_release() gives
//   the place back with the reset itself. Once dropped, streams the host has
//   finished with (lingering, below) do not count. With 256
//   outbound streams not yet acknowledged, open_stream fails at once with
//   "outbound stream limit reached; retry". Inbound streams are acknowledged
//   when accepted. With 33 inbound streams waiting for accept(), the driver
//   stops reading the transport until one is taken.
// - Data for unknown or closed streams is read and discarded. Everything the
//   host queues to send is bounded, so a peer that stops reading cannot make
//   it grow: stream data by the windows and the output's high-water mark,
//   every other frame (ping answers, resets of refused streams, window
//   updates, acknowledgements, GoAway) by one count: while 16,384 of them
//   (192 KiB) wait to be written, or 256 ping answers, reading pauses.
// - A stream dropped while open sends FIN for its write direction (bytes
//   already written are still delivered), discards anything it had buffered,
//   and keeps granting window for data still in flight, which is discarded,
//   until the peer closes its side too. Such a lingering stream is reset if
//   the peer has not closed it within the close time-out
//   (MuxOptions::stream_close_timeout, 5 minutes by default), and at most 4,096
//   linger at once (beyond that the one idle longest is reset), so a peer that
//   never closes cannot hold memory or places. A stream never accepted
//   (dropped with the Mux) is reset instead.
// - A stream whose peer has closed its side while a write waits for window
//   is reset when no window comes within the close time-out: the peer has
//   stopped reading and will never take the rest. A slow reader that has not
//   closed is never reset.
// - The close time-out measures lack of progress, not age: any frame from the
//   peer on the stream (a window update, data, an acknowledgement) starts it
//   again, so a peer that keeps reading slowly is never cut off.
// - MuxStream::wait_gone() completes once a stream can carry nothing more
//   (reset by either side or the time-out, closed both ways with its end
//   read, or the connection ended), so a user relaying it elsewhere knows
//   when to stop.
// - Stream reads: buffered data, then asio::error::eof after the peer's FIN or
//   the connection's end (buffered data stays readable after the connection
//   has closed); asio::error::connection_reset after the peer reset the
//   stream. Writes after the connection ended fail with
//   asio::error::broken_pipe, after a reset with connection_reset, after our
//   own shutdown() with asio::error::shut_down.
// - Every waiting operation honours Asio per-operation cancellation, so a
//   read or accept can lose a race (e.g. `||` against a shutdown signal).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tunnel/error.hpp"
#include "tunnel/mux_end.hpp"
#include "tunnel/mux_settings.hpp"
#include "tunnel/transport.hpp"

namespace tunnel {

namespace asio = boost::asio;

enum class Side { Client, Server };

namespace mux {
class Conn;
class StreamHandle;
class MuxHandle;

using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using ErrHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Entry points of the stream operations (mux.cpp).
void start_read(const std::shared_ptr<StreamHandle>& s, asio::mutable_buffer buf, IoHandler h);
void start_write(const std::shared_ptr<StreamHandle>& s, asio::const_buffer buf, IoHandler h);
void start_shutdown(const std::shared_ptr<StreamHandle>& s, ErrHandler h);
asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& s);
std::uint32_t stream_id(const std::shared_ptr<StreamHandle>& s);
void stream_reset(const std::shared_ptr<StreamHandle>& s);
void stream_reset_and_release(const std::shared_ptr<StreamHandle>& s);
void start_wait_gone(const std::shared_ptr<StreamHandle>& s, ErrHandler h);
boost::system::error_code stream_writable(const std::shared_ptr<StreamHandle>& s);
std::size_t stream_buffered(const std::shared_ptr<StreamHandle>& s);
std::chrono::steady_clock::time_point stream_last_movement(const std::shared_ptr<StreamHandle>& s,
                                                           std::chrono::steady_clock::time_point now);

template <class Buffers>
asio::mutable_buffer first_mutable(const Buffers& bufs) {
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
    if (asio::mutable_buffer b(*it); b.size() > 0) return b;
  return {};
}
template <class Buffers>
asio::const_buffer first_const(const Buffers& bufs) {
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
    if (asio::const_buffer b(*it); b.size() > 0) return b;
  return {};
}
}  // namespace mux

// Every operation on one stream, written once. MuxStream offers them all;
// its halves each the ones of their direction (using-declarations below).
class MuxStreamOps {
 public:
  using executor_type = asio::any_io_executor;

  executor_type get_executor() const { return mux::stream_executor(s_); }
  std::uint32_t id() const { return mux::stream_id(s_); }
  bool valid() const { return s_ != nullptr; }

  // Completes once the stream can carry nothing more in either direction: it
  // was reset (by the peer, by reset(), or by the close time-out), it was
  // closed both ways and a read has reported its end, or its connection
  // ended. Its codes:
  // - success: any of those; the stream's next read tells them apart
  //   (connection_reset after a reset; otherwise the data still buffered,
  //   then eof);
  // - operation_aborted: the wait was cancelled (per-operation cancellation)
  //   or the stream was dropped while it waited;
  // - in_progress: another wait_gone() on the stream is still pending.
  asio::awaitable<boost::system::error_code> wait_gone();

  // When the stream last moved either way, as seen at `now`: a frame from
  // the peer on it (data, a window update, an acknowledgement) or bytes the
  // host queued on it. A stream whose bytes wait for the peer's window moves
  // at the peer's pace: it counts as moving at `now` as long as the peer
  // granted window on it within the close time-out. A few relaxed loads, no
  // lock; any thread may ask while it holds the stream.
  std::chrono::steady_clock::time_point last_movement(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    return mux::stream_last_movement(s_, now);
  }

 protected:
  MuxStreamOps() = default;
  explicit MuxStreamOps(std::shared_ptr<mux::StreamHandle> s) : s_(std::move(s)) {}

  // ---- reading ----------------------------------------------------------------
  template <class MutableBuffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBuffers& bufs, Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<mux::StreamHandle> s, asio::mutable_buffer b) {
          mux::start_read(s, b, mux::IoHandler(std::move(handler)));
        },
        token, s_, mux::first_mutable(bufs));
  }
  // At least one byte, or eof / an error.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b);
  // Bytes a read would take at once (received and not yet read): a reader
  // that finds none may give back its buffer before it waits.
  std::size_t buffered() const { return mux::stream_buffered(s_); }

  // ---- writing ----------------------------------------------------------------
  template <class ConstBuffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBuffers& bufs, Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<mux::StreamHandle> s, asio::const_buffer b) {
          mux::start_write(s, b, mux::IoHandler(std::move(handler)));
        },
        token, s_, mux::first_const(bufs));
  }
  // Writes all of `bufs` (several buffers in order, one frame sequence).
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs);
  asio::awaitable<boost::system::error_code> write_all(asio::const_buffer b);
  // Writes complete once queued on the connection, so this only reports
  // whether the stream can still write.
  asio::awaitable<boost::system::error_code> flush();
  // Sends FIN: the peer reads end of stream after the bytes written so far.
  asio::awaitable<boost::system::error_code> shutdown();

  std::shared_ptr<mux::StreamHandle> s_;
};

// The read half of a split stream: read_some and the Asio AsyncReadStream shape.
class MuxReadHalf : public MuxStreamOps {
 public:
  MuxReadHalf() = default;
  explicit MuxReadHalf(std::shared_ptr<mux::StreamHandle> s) : MuxStreamOps(std::move(s)) {}

  using MuxStreamOps::async_read_some;
  using MuxStreamOps::buffered;
  using MuxStreamOps::read_some;
};

// The write half of a split stream: writes, flush, shutdown of the direction.
class MuxWriteHalf : public MuxStreamOps {
 public:
  MuxWriteHalf() = default;
  explicit MuxWriteHalf(std::shared_ptr<mux::StreamHandle> s) : MuxStreamOps(std::move(s)) {}

  using MuxStreamOps::async_write_some;
  using MuxStreamOps::flush;
  using MuxStreamOps::shutdown;
  using MuxStreamOps::write_all;
};

// One multiplexed stream. Move-only; dropping it (and any halves) closes it as
// described above. reset() abandons it at once with RST.
class MuxStream : public MuxStreamOps {
 public:
  MuxStream() = default;
  explicit MuxStream(std::shared_ptr<mux::StreamHandle> s) : MuxStreamOps(std::move(s)) {}
  MuxStream(MuxStream&&) noexcept = default;
  MuxStream& operator=(MuxStream&&) noexcept = default;
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;

  using MuxStreamOps::async_read_some;
  using MuxStreamOps::buffered;
  using MuxStreamOps::read_some;

  using MuxStreamOps::async_write_some;
  using MuxStreamOps::flush;
  using MuxStreamOps::shutdown;
  using MuxStreamOps::write_all;

  // Abandons the stream: sends RST, fails pending operations, releases buffers.
  void reset() {
    if (s_) mux::stream_reset(s_);
  }
  // reset(), and the stream's place toward the stream limit is given back in
  // the same step rather than when the stream is dropped: a peer that opens
  // a stream as soon as it reads the reset finds the place. Any thread may
  // call it while another uses the stream.
  void reset_and_release() {
    if (s_) mux::stream_reset_and_release(s_);
  }

  // The two halves share this stream; it is closed when both are dropped.
  std::pair<MuxReadHalf, MuxWriteHalf> split() && {
    auto s = std::move(s_);
    return {MuxReadHalf(s), MuxWriteHalf(s)};
  }
};

// What a stream the host opens is for.
enum class StreamUse : std::uint8_t {
  // Work that ends: after the peer's GoAway it is reset once it stops moving.
  Data,
  // The connection's own stream (a session's control stream), in use for as
  // long as the connection: the drain after the peer's GoAway never resets
  // it, however seldom it moves.
  Control,
};

// Settings a connection may be given besides the fixed ones above.
struct MuxOptions {
  // The close time-out: a stream the host has finished with that the peer has
  // not closed, or one the peer has closed while granting no window for data
  // waiting to be sent, is reset after this long without a frame from the
  // peer on it; after the peer's GoAway, so is any stream without a frame
  // from the peer or a byte sent by the host on it.
  std::chrono::milliseconds stream_close_timeout = mux::kStreamCloseTimeout;
  // Called (on the connection's executor, never inline) when a stream the
  // peer opens is refused because the connection is at its stream limit: once
  // per burst of refusals, i.e. again only after a stream has been admitted.
  std::function<void()> on_inbound_refused;
  // Called (on the connection's executor, never inline) for every stream the
  // peer opens that the stream limit refuses. The refused stream is lost (the
  // peer went past the limit); a user that keeps streams it could end may end
  // one then, so that the next stream finds a place.
  std::function<void()> on_limit_refusal;
  // Called (on the connection's executor, never inline) when the host cuts
  // the connection: its close saw the peer acknowledge nothing for the stall
  // bound, or cut() was called. The text names the bytes not delivered and,
  // where the close was timing it, how long the peer had acknowledged nothing.
  std::function<void(std::string)> on_cut;
};

// The multiplexer handle.
class Mux {
 public:
  // Starts the connection's driver on a strand of `ex`. Cannot fail. The host
  // is the client on a relay connection (its streams are odd, the first is 1);
  // the server side opens even streams.
  Mux(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options = {});

  // Ends the connection now, whatever streams are live: every stream fails as
  // at the connection's end, what is queued for the peer (the data of
  // streams whose writes have completed, their FINs, then a ping and a
  // normal GoAway) is sent, and the transport is closed once the peer has it
  // (see the header's comment for the bound). Calling it again, or after the
  // end, does nothing.
  void close();

  // Completes when the peer has sent a GoAway (it will accept nothing new and
  // expects us to leave) or the connection has ended. Honours per-operation
  // cancellation.
  asio::awaitable<void> wait_go_away();
  // Whether wait_go_away() would complete at once: the peer has sent a
  // GoAway, or the connection has ended.
  bool peer_going_away() const;

  // Completes once at most `n` streams are in use (live_streams() <= n), or
  // the connection has ended; at once if that holds already. Woken when a
  // stream stops counting, never by polling. Honours per-operation
  // cancellation. A host that drains after the peer's GoAway waits here for
  // its data streams to end, n being the streams it keeps itself.
  asio::awaitable<void> wait_live_streams_at_most(std::size_t n);

  // Diagnostics: streams in use (held by their users or queued for accept),
  // and streams the host has finished with that wait for the peer's FIN.
  std::size_t live_streams() const;
  std::size_t lingering_streams() const;

  // A new outbound stream, announced to the peer at once (SYN). Fails with
  // TunnelError::Mux and one of the texts above; never waits for capacity.
  asio::awaitable<std::expected<MuxStream, TunnelError>> open_stream(StreamUse use = StreamUse::Data);

  // The next stream the peer opened, in arrival order; concurrent callers are
  // served in the order they asked. Streams queued before the connection
  // ended are still delivered, then "connection closed before inbound stream".
  asio::awaitable<std::expected<MuxStream, TunnelError>> accept();

  // How the connection ended (see MuxEndKind), none while it runs; its
  // reason is the text for the log (e.g. "transport closed", "protocol
  // error: ..."). The first
  // end is the one kept: a close after the peer's end leaves it as it was.
  // A close of the host's that had to be cut (or cut()) is told as Failed,
  // its reason naming the bytes not delivered and the seconds since the
  // peer's last acknowledgement.
  std::optional<MuxEnd> connection_end() const;

  // Bytes the host has queued for the peer that the peer has not acknowledged yet:
  // what waits in the multiplexer and the transport, plus the socket's unacknowledged bytes (SIOCOUTQ).
  std::uint64_t undelivered() const;
  // Whether the transport has been closed (a close that finished its delivery, a cut, or any end).
  bool transport_closed() const;
  // Ends the connection at once: whatever is still queued or unacknowledged is dropped and
  // the transport is closed now. Does nothing once the transport is closed.
  void cut();

 private:
  std::shared_ptr<mux::MuxHandle> h_;
};

}  // namespace tunnel
