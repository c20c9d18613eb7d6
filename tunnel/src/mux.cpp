// The multiplexer's connection (mux_driver.hpp): the user's calls, each a
// turn of the protocol core under the connection's lock, and the entry points
// of the public interface.
#include "tunnel/mux.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "completion_handoff.hpp"
#include "mux_driver.hpp"

namespace tunnel::mux {

namespace {

using boost::system::error_code;

std::span<std::uint8_t> bytes_of(asio::mutable_buffer b) { return {static_cast<std::uint8_t*>(b.data()), b.size()}; }
std::span<const std::uint8_t> bytes_of(asio::const_buffer b) {
  return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

std::shared_ptr<StreamHandle> Conn::make_handle_locked(std::shared_ptr<Stream> s) {
  auto h = std::make_shared<StreamHandle>(shared_from_this(), s);
  s->user = &h->user;
  return h;
}

void Conn::stream_dropped(StreamHandle& h) {
  const auto now = Clock::now();
  locked([&](std::vector<Ready>& ready) {
    core_.dropped(*h.core, now);
    // Its waiting operations end now, while their handlers still exist.
    dispatch_locked(ready);
    h.core->user = nullptr;
  });
}

void Conn::abandon() {
  ReadyList ready_list;
  auto& ready = *ready_list;
  {
    std::lock_guard lk(mu_);
    core_.end("runtime stopped");
    dispatch_locked(ready);
  }
  // Destroy, not run: the runtime is going away.
  ready.clear();
}

// ---- the user's calls ---------------------------------------------------------------

std::expected<std::shared_ptr<StreamHandle>, TunnelError> Conn::open() {
  std::expected<std::shared_ptr<StreamHandle>, TunnelError> r;
  locked([&](std::vector<Ready>&) {
    if (auto s = core_.open())
      r = make_handle_locked(std::move(*s));
    else
      r = std::unexpected(TunnelError::mux(std::string(s.error())));
  });
  return r;
}

error_code Conn::shutdown(Stream& s) {
  Status st = Status::Ok;
  locked([&](std::vector<Ready>&) { st = core_.shutdown(s); });
  return to_error(st);
}

template <class Cancel>
auto Conn::stream_hook(const std::shared_ptr<StreamHandle>& sh, Cancel cancel) {
  return [&sh, cancel](std::uint64_t gen) {
    return [weak = std::weak_ptr<StreamHandle>(sh), gen, cancel](asio::cancellation_type) {
      if (auto h = weak.lock()) (h->conn.get()->*cancel)(*h, gen);
    };
  };
}

template <class Cancel>
auto Conn::conn_hook(Cancel cancel) {
  return [this, cancel](std::uint64_t gen) {
    return [weak = weak_from_this(), gen, cancel](asio::cancellation_type) {
      if (auto self = weak.lock()) (self.get()->*cancel)(gen);
    };
  };
}

void Conn::start_read(const std::shared_ptr<StreamHandle>& sh, asio::mutable_buffer buf, IoHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.read(*sh->core, bytes_of(buf));
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.io = std::move(h), .ec = to_error(r.status), .n = r.n});
      return;
    }
    park(sh->user.read, std::move(h), stream_hook(sh, &Conn::cancel_read));
  });
}

void Conn::start_write(const std::shared_ptr<StreamHandle>& sh, asio::const_buffer buf, IoHandler h) {
  const auto now = Clock::now();
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.write(*sh->core, bytes_of(buf), now);
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.io = std::move(h), .ec = to_error(r.status), .n = r.n});
      return;
    }
    park(sh->user.write, std::move(h), stream_hook(sh, &Conn::cancel_write));
  });
}

void Conn::start_wait_gone(const std::shared_ptr<StreamHandle>& sh, ErrHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.wait_gone(*sh->core);
    if (r.status != Status::Pending) {
      ready.push_back(Ready{.err = std::move(h), .ec = to_error(r.status)});
      return;
    }
    park(sh->user.gone, std::move(h), stream_hook(sh, &Conn::cancel_gone));
  });
}

void Conn::start_accept(AcceptHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto [s, st] = core_.accept();
    if (st != Status::Pending) {
      std::shared_ptr<StreamHandle> sh;
      if (s) sh = make_handle_locked(std::move(s));
      ready.push_back(Ready{.accept = std::move(h), .ec = to_error(st), .stream = std::move(sh)});
      return;
    }
    waiters_.park_accept(std::move(h), conn_hook(&Conn::cancel_accept));
  });
}

void Conn::start_wait_go_away(GoAwayHandler h) {
  locked([&](std::vector<Ready>& ready) {
    if (core_.peer_going_away() || core_.ended()) {
      ready.push_back(Ready{.err = std::move(h)});
      return;
    }
    waiters_.park_go_away(std::move(h), conn_hook(&Conn::cancel_go_away));
  });
}

void Conn::cancel_read(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.user.read;
    if (!w.waits(gen)) return;
    auto r = core_.cancel_read(*sh.core);
    ready.push_back(Ready{.io = std::move(w.h), .ec = to_error(r.status), .n = r.n});
    w.h = nullptr;
  });
}

void Conn::cancel_write(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.user.write;
    if (!w.waits(gen)) return;
    core_.cancel_write(*sh.core);
    ready.push_back(Ready{.io = std::move(w.h), .ec = asio::error::operation_aborted});
    w.h = nullptr;
  });
}

void Conn::cancel_gone(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.user.gone;
    if (!w.waits(gen)) return;
    core_.cancel_gone(*sh.core);
    ready.push_back(Ready{.err = std::move(w.h), .ec = asio::error::operation_aborted});
    w.h = nullptr;
  });
}

void Conn::cancel_accept(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    if (waiters_.cancel_accept(gen, ready)) core_.cancel_accept();
  });
}

void Conn::cancel_go_away(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) { waiters_.cancel_go_away(gen, ready); });
}

// ---- entry points -----------------------------------------------------------------------

class MuxHandle {
 public:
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
std::uint32_t stream_id(const std::shared_ptr<StreamHandle>& s) { return s->core->id; }
void stream_reset(const std::shared_ptr<StreamHandle>& s) { s->conn->reset_stream(*s->core); }
void start_wait_gone(const std::shared_ptr<StreamHandle>& s, ErrHandler h) {
  s->conn->start_wait_gone(s, std::move(h));
}
error_code stream_writable(const std::shared_ptr<StreamHandle>& s) { return s->conn->writable(*s->core); }
std::size_t stream_buffered(const std::shared_ptr<StreamHandle>& s) { return s->conn->buffered(*s->core); }

}  // namespace tunnel::mux

namespace tunnel {

asio::awaitable<boost::system::error_code> MuxStreamOps::write_one_impl(asio::const_buffer b) {
  while (b.size() > 0) {
    auto [ec, n] = co_await write_some_op(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    b += n;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> MuxStreamOps::write_all_impl(
    std::span<const asio::const_buffer> bufs) {
  for (asio::const_buffer b : bufs) {
    if (auto ec = co_await write_one_impl(b)) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> MuxStreamOps::read_some_impl(
    asio::mutable_buffer b) {
  auto [ec, n] = co_await read_some_op(b, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> MuxStreamOps::shutdown_impl() {
  auto [ec] = co_await shutdown_op(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> MuxWriteHalf::flush() { co_return mux::stream_writable(s_); }
asio::awaitable<boost::system::error_code> MuxStream::flush() { co_return mux::stream_writable(s_); }

asio::awaitable<boost::system::error_code> MuxStreamOps::wait_gone() {
  auto initiation = [](auto handler, std::shared_ptr<mux::StreamHandle> s) {
    mux::start_wait_gone(s, mux::ErrHandler(std::move(handler)));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token, s_);
  co_return ec;
}

Mux::Mux(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Side side, MuxOptions options) {
  auto conn = std::make_shared<mux::Conn>(ex, std::move(transport), side, std::move(options));
  h_ = std::make_shared<mux::MuxHandle>(conn);
  conn->start();
}

asio::awaitable<std::expected<MuxStream, TunnelError>> Mux::open_stream() {
  auto r = h_->conn->open();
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
  auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  (void)ec;
}

bool Mux::peer_going_away() const { return h_->conn->peer_going_away(); }
std::size_t Mux::live_streams() const { return h_->conn->live_streams(); }
std::size_t Mux::lingering_streams() const { return h_->conn->lingering_streams(); }

bool Mux::ended() const { return h_->conn->ended(); }
std::string Mux::end_reason() const { return h_->conn->end_reason(); }

}  // namespace tunnel
