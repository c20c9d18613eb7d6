// The multiplexer's public interface: Mux, the stream classes, and the entry
// points through which they reach their connection (mux_conn.hpp).
#include "tunnel/mux.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "completion_handoff.hpp"
#include "mux_conn.hpp"

namespace tunnel::mux {

using boost::system::error_code;

// ---- entry points -----------------------------------------------------------------------

class MuxHandle {
 public:
  // Registers itself with the connection on construction and unregisters on destruction; copying
  // is deleted so each add_handle has exactly one matching drop_handle.
  explicit MuxHandle(std::shared_ptr<Conn> conn) : conn(std::move(conn)) { this->conn->add_handle(); }
  ~MuxHandle() { conn->drop_handle(); }
  MuxHandle(const MuxHandle&) = delete;
  MuxHandle& operator=(const MuxHandle&) = delete;
  std::shared_ptr<Conn> conn;
};

void start_read(const std::shared_ptr<StreamHandle>& s, asio::mutable_buffer buf, IoHandler h) {
  s->conn->start_read(s, buf, std::move(h));
}
void start_write(const std::shared_ptr<StreamHandle>& s, asio::const_buffer buf, IoHandler h) {
  s->conn->start_write(s, buf, std::move(h));
}
// The connection's shutdown completes synchronously and returns a code; that code is then handed
// to the handler through handoff::deliver with the connection's executor rather than by calling
// the handler directly.
void start_shutdown(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  auto ec = s->conn->shutdown(*s->core);
  handoff::deliver(s->conn->executor(), std::move(h), ec);
}
asio::any_io_executor stream_executor(const std::shared_ptr<StreamHandle>& s) { return s->conn->executor(); }

// The initiations of Mux::accept and Mux::wait_go_away, as types of their own
// rather than lambdas inside the coroutines that copy them.
struct StartAccept {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    // Wraps the handler into the type-erased AcceptHandler that Conn::start_accept takes.
    conn->start_accept(AcceptHandler(std::move(handler)));
  }
};
struct StartWaitGoAway {
  std::shared_ptr<Conn> conn;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_wait_go_away(GoAwayHandler(std::move(handler)));
  }
};
struct StartWaitLive {
  std::shared_ptr<Conn> conn;
  // The stream-count threshold passed to start_wait_live.
  std::size_t most;
  template <class Handler>
  void operator()(Handler handler) const {
    conn->start_wait_live(most, GoAwayHandler(std::move(handler)));
  }
};
std::uint32_t stream_id(const std::shared_ptr<StreamHandle>& s) { return s->core->id; }
void stream_reset(const std::shared_ptr<StreamHandle>& s) { s->conn->reset_stream(*s->core); }
void stream_reset_and_release(const std::shared_ptr<StreamHandle>& s) {
  s->conn->reset_and_release_stream(*s->core);
}
void start_wait_gone(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  s->conn->start_wait_gone(s, std::move(h));
}
error_code stream_writable(const std::shared_ptr<StreamHandle>& s) { return s->conn->writable(*s->core); }
std::size_t stream_buffered(const std::shared_ptr<StreamHandle>& s) { return s->conn->buffered(*s->core); }
std::chrono::steady_clock::time_point stream_last_movement(const std::shared_ptr<StreamHandle>& s,
                                                           std::chrono::steady_clock::time_point now) {
  return s->core->last_movement(now);
}

}  // namespace tunnel::mux

namespace tunnel {

// Repeats partial writes, advancing the buffer by each count until nothing is left; the first
// error is returned, and the bytes already written are not reported. An empty buffer returns
// success without writing.
asio::awaitable<boost::system::error_code> MuxStreamOps::write_all(asio::const_buffer b) {
  while (b.size() > 0) {
    auto [ec, n] = co_await async_write_some(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    b += n;
  }
  co_return boost::system::error_code{};
}

// Buffers are written one after another and the first failure stops the rest; the awaitable is
// named before it is awaited.
asio::awaitable<boost::system::error_code> MuxStreamOps::write_all(std::span<const asio::const_buffer> bufs) {
  for (asio::const_buffer b : bufs) {
    auto writing = write_all(b);
    if (auto ec = co_await std::move(writing)) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> MuxStreamOps::read_some(asio::mutable_buffer b) {
  auto [ec, n] = co_await async_read_some(b, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> MuxStreamOps::shutdown() {
  auto initiation = [](auto handler, std::shared_ptr<mux::StreamHandle> s) {
    mux::start_shutdown(s, mux::ErrHandler(std::move(handler)));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  // s_ is passed to async_initiate as an argument, so the initiation receives its own shared_ptr
  // to the stream handle.
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token, s_);
  co_return ec;
}

// Completes at once with the stream's current writability and does not wait for buffered data to
// drain.
asio::awaitable<boost::system::error_code> MuxStreamOps::flush() { co_return mux::stream_writable(s_); }

asio::awaitable<boost::system::error_code> MuxStreamOps::wait_gone() {
  auto initiation = [](auto handler, std::shared_ptr<mux::StreamHandle> s) {
    mux::start_wait_gone(s, mux::ErrHandler(std::move(handler)));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token, s_);
  co_return ec;
}

// The handle is registered with the new Conn before start receives the transport, so the
// connection has at least one handle from the moment it starts.
Mux::Mux(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options) {
  auto conn = std::make_shared<mux::Conn>(ex, side, std::move(options));
  h_ = std::make_shared<mux::MuxHandle>(conn);
  conn->start(std::move(transport));
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::open_stream(StreamUse use) {
  auto r = h_->conn->open(use);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return MuxStream(std::move(*r));
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::accept() {
  auto conn = h_->conn;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token;
  // Named, not a temporary inside co_await (GCC 12 destroys those twice).
  mux::StartAccept initiation{std::move(conn)};
  auto [ec, s] = co_await asio::async_initiate<Token, void(boost::system::error_code, std::shared_ptr<mux::StreamHandle>)>(
      initiation, token);
  // Cancellation of the wait is reported as an Io error; any other error code means the connection
  // closed before an inbound stream arrived.
  if (ec == asio::error::operation_aborted) co_return std::unexpected(TunnelError::io(ec));
  if (ec) co_return std::unexpected(TunnelError::mux(std::string(mux::kClosedBeforeInbound)));
  co_return MuxStream(std::move(s));
}

void Mux::close() { h_->conn->close_connection(); }

asio::awaitable<void> Mux::wait_go_away() {
  auto conn = h_->conn;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token;
  mux::StartWaitGoAway initiation{std::move(conn)};
  // The error code is dropped: the caller is resumed the same way whether the wait ended normally
  // or with an error.
  auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  (void)ec;
}

// n is passed through StartWaitLive to Conn::start_wait_live; as with wait_go_away, the completion
// code is ignored.
asio::awaitable<void> Mux::wait_live_streams_at_most(std::size_t n) {
  auto conn = h_->conn;
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  Token token;
  mux::StartWaitLive initiation{std::move(conn), n};
  auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  (void)ec;
}

bool Mux::peer_going_away() const { return h_->conn->peer_going_away(); }
std::size_t Mux::live_streams() const { return h_->conn->live_streams(); }
std::size_t Mux::lingering_streams() const { return h_->conn->lingering_streams(); }

std::uint64_t Mux::undelivered() const { return h_->conn->undelivered(); }
bool Mux::transport_closed() const { return h_->conn->transport_is_closed(); }
void Mux::cut() { h_->conn->cut(); }
std::optional<MuxEnd> Mux::connection_end() const { return h_->conn->connection_end(); }

}  // namespace tunnel
