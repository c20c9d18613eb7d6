// The multiplexer's connection (mux_conn.hpp): the user's calls, each a turn
// of the protocol core under the connection's lock, and the transport side's
// start and end.
#include "mux_conn.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <span>

namespace tunnel::mux {

namespace {

using boost::system::error_code;

// Views an Asio buffer as a byte span over the same memory, without copying, for the core's read
// and write.
std::span<std::uint8_t> bytes_of(asio::mutable_buffer b) { return {static_cast<std::uint8_t*>(b.data()), b.size()}; }
std::span<const std::uint8_t> bytes_of(asio::const_buffer b) {
  return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

void Conn::start(std::unique_ptr<Transport> transport) {
  auto loops = std::make_shared<Loops>(shared_from_this(), ex_, std::move(transport));
  {
    std::lock_guard lk(mu_);
    // loops_ is set under the lock before loops->start(), so a wake from the first turns the loops
    // trigger can already find them.
    loops_ = loops;
  }
  loops->start();
}

std::shared_ptr<StreamHandle> Conn::make_handle_locked(std::shared_ptr<Stream> s) {
  auto h = std::make_shared<StreamHandle>(shared_from_this(), s);
  // The core's stream points at the handle's waiting operations, so its events can complete them;
  // stream_dropped clears this pointer before the handle goes.
  s->user = &h->user;
  return h;
}

// Called from the handle's destructor while h is still whole: the core learns of the drop, the
// operations parked on h.user complete into ready, and only then is the core's pointer to them
// cleared.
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
    core_.end(MuxEndKind::Failed, "runtime stopped");
    dispatch_locked(ready);
    // The runtime is going away with the transport side: nothing is posted
    // to it any more.
    loops_.reset();
  }
  // This runs after mu_ is released and only sets the atomic flag, so from here on undelivered()
  // returns 0.
  transport_closed();
  // Destroy, not run: the runtime is going away.
  ready.clear();
}

std::uint64_t Conn::undelivered() const {
  std::shared_ptr<Loops> loops;
  std::uint64_t queued = 0;
  {
    std::lock_guard lk(mu_);
    queued = core_.queued_bytes();
    loops = loops_.lock();
  }
  // Once the transport is closed, what is left can no longer be delivered.
  if (!loops || transport_is_closed()) return 0;
  // The core's part is read under mu_, the transport side's part after mu_ is released.
  return queued + loops->undelivered();
}

void Conn::cut() {
  std::shared_ptr<Loops> loops;
  {
    std::lock_guard lk(mu_);
    loops = loops_.lock();
  }
  // The strong pointer is taken under mu_, but Loops::cut runs after mu_ is released.
  if (loops) Loops::cut(std::move(loops));
}

// ---- the user's calls ---------------------------------------------------------------

std::expected<std::shared_ptr<StreamHandle>, TunnelError> Conn::open(StreamUse use) {
  std::expected<std::shared_ptr<StreamHandle>, TunnelError> r;
  locked([&](std::vector<Ready>&) {
    // A Control stream is opened as own; a refusal string from the core becomes a mux TunnelError.
    if (auto s = core_.open(use == StreamUse::Control))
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

// Returns a factory that turns a waiting operation's generation into its cancellation handler. The
// factory captures sh by reference, so it must be called while the caller's sh lives. The handler
// keeps only a weak pointer, so a pending cancellation never keeps the handle alive, and it
// carries gen to the cancel method.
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
  // Same shape for connection-wide waits: a cancellation that arrives after the Conn is gone does
  // nothing.
  return [this, cancel](std::uint64_t gen) {
    return [weak = weak_from_this(), gen, cancel](asio::cancellation_type) {
      if (auto self = weak.lock()) (self.get()->*cancel)(gen);
    };
  };
}

void Conn::start_read(const std::shared_ptr<StreamHandle>& sh, asio::mutable_buffer buf, IoHandler h) {
  locked([&](std::vector<Ready>& ready) {
    auto r = core_.read(*sh->core, bytes_of(buf));
    // Any status but Pending completes at once; the handler runs from ready after the lock is
    // released. Only Pending parks it on the stream's read slot.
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
    // now feeds the core's progress timing for the stream: moved, sent and note_stall.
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
      // The accept can end without a stream, and the handler then gets a null handle.
      if (s) sh = make_handle_locked(std::move(s));
      ready.push_back(Ready{.accept = std::move(h), .ec = to_error(st), .stream = std::move(sh)});
      return;
    }
    waiters_.park_accept(std::move(h), conn_hook(&Conn::cancel_accept));
  });
}

void Conn::start_wait_go_away(GoAwayHandler h) {
  locked([&](std::vector<Ready>& ready) {
    // Completes at once, with no error code, when the peer has sent GoAway or the connection has
    // ended.
    if (core_.peer_going_away() || core_.ended()) {
      ready.push_back(Ready{.err = std::move(h)});
      return;
    }
    waiters_.park_go_away(std::move(h), conn_hook(&Conn::cancel_go_away));
  });
}

void Conn::start_wait_live(std::size_t most, GoAwayHandler h) {
  locked([&](std::vector<Ready>& ready) {
    // With most 4 and 3 live streams this completes at once; otherwise settle_live, which runs
    // after every turn, completes it once the count has fallen far enough.
    if (core_.live_streams() <= most || core_.ended()) {
      ready.push_back(Ready{.err = std::move(h)});
      return;
    }
    waiters_.park_live(most, std::move(h), conn_hook(&Conn::cancel_live));
  });
}

void Conn::cancel_read(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.user.read;
    // Only the operation for which w.waits(gen) holds is cancelled; a cancellation meant for an
    // earlier generation does nothing.
    if (!w.waits(gen)) return;
    auto r = core_.cancel_read(*sh.core);
    // r.n carries the bytes the core reports for the cancelled read, so a partly filled read still
    // counts them.
    ready.push_back(Ready{.io = std::move(w.h), .ec = to_error(r.status), .n = r.n});
    w.h = nullptr;
  });
}

void Conn::cancel_write(StreamHandle& sh, std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) {
    auto& w = sh.user.write;
    if (!w.waits(gen)) return;
    core_.cancel_write(*sh.core);
    // Unlike a read, a cancelled write always ends with operation_aborted and no byte count.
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
    // The core's accept is cancelled only when waiters_ has removed the parked accept of this
    // generation.
    if (waiters_.cancel_accept(gen, ready)) core_.cancel_accept();
  });
}

void Conn::cancel_go_away(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) { waiters_.cancel_go_away(gen, ready); });
}

void Conn::cancel_live(std::uint64_t gen) {
  locked([&](std::vector<Ready>& ready) { waiters_.cancel_live(gen, ready); });
}

}  // namespace tunnel::mux
