// The users' waiting operations on one multiplexed connection: the handlers
// of a stream's waiting read, write and wait_gone (StreamUser, one per stream
// handle), the queues of waiting accepts and GoAway waits, and the
// completions (Ready) they become when the protocol core reports them done or
// a cancellation ends them. The core knows the operations themselves; only
// their handlers live here.
//
// Everything here is used under the connection's lock, and what it gathers
// runs once the lock is released (completion_handoff.hpp).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "completion_handoff.hpp"
#include "mux_core.hpp"
#include "support/check.hpp"
#include "tunnel/mux.hpp"

namespace tunnel::mux {

using AcceptHandler =
    asio::any_completion_handler<void(boost::system::error_code, std::shared_ptr<StreamHandle>)>;
using GoAwayHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A completion ready to run once the connection lock is released.
struct Ready {
  handoff::Slot<IoHandler> io;
  handoff::Slot<ErrHandler> err;
  handoff::Slot<AcceptHandler> accept;
  boost::system::error_code ec;
  std::size_t n = 0;
  std::shared_ptr<StreamHandle> stream;

  bool empty() const { return !io && !err && !accept; }
  asio::any_completion_executor executor(const asio::any_io_executor& fallback) const {
    if (io) return asio::get_associated_executor(io.h, fallback);
    if (err) return asio::get_associated_executor(err.h, fallback);
    return asio::get_associated_executor(accept.h, fallback);
  }
  void run() {
    if (io) {
      std::move(io.h)(ec, n);
    } else if (err) {
      std::move(err.h)(ec);
    } else if (accept) {
      std::move(accept.h)(ec, std::move(stream));
    }
  }
};

using ReadyList = handoff::ReadyList<Ready>;

inline boost::system::error_code to_error(Status st) {
  namespace error = asio::error;
  switch (st) {
    case Status::Ok:
    case Status::Pending: return {};
    case Status::InProgress: return error::in_progress;
    case Status::Eof: return error::eof;
    case Status::Reset: return error::connection_reset;
    case Status::Aborted: return error::operation_aborted;
    case Status::BrokenPipe: return error::broken_pipe;
    case Status::ShutDown: return error::shut_down;
    case Status::NotConnected: return error::not_connected;
  }
  return {};
}

// A waiting operation's handler and its generation: a cancellation is bound
// to one generation, so it never ends an operation started after the one it
// was made for.
template <class H>
struct Waiting {
  H h;
  std::uint64_t gen = 0;

  bool waits(std::uint64_t g) const { return h && gen == g; }
};

// The handlers of one stream's waiting operations, reached from the core's
// stream through Stream::user. Guarded by the connection's lock.
struct StreamUser {
  Waiting<IoHandler> read;
  Waiting<IoHandler> write;
  Waiting<ErrHandler> gone;
};

// Binds the cancellation of the handler whose slot is `slot` to the hook
// `make_hook(gen)` returns; the hook is made only for a handler that can be
// cancelled, so one that cannot costs nothing more.
template <class MakeHook>
void on_cancel(asio::cancellation_slot slot, std::uint64_t gen, MakeHook make_hook) {
  if (slot.is_connected()) slot.assign(make_hook(gen));
}

// Stores the handler of a stream's operation that has to wait, as the
// operation of the next generation, and binds its cancellation (see
// on_cancel).
template <class H, class MakeHook>
void park(Waiting<H>& w, H h, MakeHook make_hook) {
  const auto gen = ++w.gen;
  auto slot = asio::get_associated_cancellation_slot(h);
  handoff::store(w.h, std::move(h));
  on_cancel(slot, gen, make_hook);
}

// The connection's waiting accepts and GoAway waits, and the hand-over of
// the core's events to the handlers waiting for them.
class Waiters {
 public:
  Waiters(asio::any_io_executor ex, std::function<void()> on_inbound_refused, std::function<void()> on_limit_refusal)
      : ex_(std::move(ex)),
        on_inbound_refused_(std::move(on_inbound_refused)),
        on_limit_refusal_(std::move(on_limit_refusal)) {}

  // Queue a handler as the waiter of the next generation and bind its
  // cancellation (see on_cancel).
  template <class MakeHook>
  void park_accept(AcceptHandler h, MakeHook make_hook) {
    park_in(accepts_, accept_gen_, std::move(h), make_hook);
  }
  template <class MakeHook>
  void park_go_away(GoAwayHandler h, MakeHook make_hook) {
    park_in(go_aways_, go_away_gen_, std::move(h), make_hook);
  }
  // A wait for the streams in use to fall to `most` or fewer.
  template <class MakeHook>
  void park_live(std::size_t most, GoAwayHandler h, MakeHook make_hook) {
    park_in(lives_, live_gen_, std::move(h), make_hook);
    lives_.back().most = most;
  }
  // End the waiter of generation `gen` with operation_aborted, if it still
  // waits; cancel_accept says whether it did.
  bool cancel_accept(std::uint64_t gen, std::vector<Ready>& ready);
  void cancel_go_away(std::uint64_t gen, std::vector<Ready>& ready);
  void cancel_live(std::uint64_t gen, std::vector<Ready>& ready);

  // Ends the waits for the streams in use to fall that now hold (`live`
  // streams in use, or the connection has ended). Called after every turn of
  // the core, so it costs one test while nobody waits.
  void settle_live(std::size_t live, bool ended, std::vector<Ready>& ready) {
    if (!lives_.empty()) settle_live_slow(live, ended, ready);
  }

  // Turns the core's events into completions of the users' handlers, and
  // empties `events`. `wrap` makes the user's handle of an accepted stream
  // (a std::shared_ptr<StreamHandle> from a std::shared_ptr<Stream>).
  template <class Wrap>
  void dispatch(std::vector<Event>& events, std::vector<Ready>& ready, Wrap wrap);

 private:
  // A wait for the streams in use to fall to `most`.
  struct LiveWaiting : Waiting<handoff::Slot<GoAwayHandler>> {
    std::size_t most = 0;
  };

  void settle_live_slow(std::size_t live, bool ended, std::vector<Ready>& ready);

  template <class W, class H, class MakeHook>
  static void park_in(std::deque<W>& q, std::uint64_t& last_gen, H h, MakeHook make_hook) {
    const auto gen = ++last_gen;
    auto slot = asio::get_associated_cancellation_slot(h);
    W w;
    w.h = handoff::Slot<H>(std::move(h));
    w.gen = gen;
    q.push_back(std::move(w));
    on_cancel(slot, gen, make_hook);
  }
  // The handler of a stream's operation the core has ended.
  template <class H>
  static H& ended(const Event& e, Waiting<H> StreamUser::*op) {
    CORVIND_CHECK(e.stream->user != nullptr, "mux operation ended on a stream without a user");
    return (e.stream->user->*op).h;
  }

  // Set at construction.
  const asio::any_io_executor ex_;
  const std::function<void()> on_inbound_refused_;
  const std::function<void()> on_limit_refusal_;

  // Guarded by the connection's lock. The accepts are as many as the core's
  // waiting accepts, in the same order.
  std::deque<Waiting<handoff::Slot<AcceptHandler>>> accepts_;
  std::uint64_t accept_gen_ = 0;
  std::deque<Waiting<handoff::Slot<GoAwayHandler>>> go_aways_;
  std::uint64_t go_away_gen_ = 0;
  std::deque<LiveWaiting> lives_;
  std::uint64_t live_gen_ = 0;
};

template <class Wrap>
void Waiters::dispatch(std::vector<Event>& events, std::vector<Ready>& ready, Wrap wrap) {
  for (auto& e : events) {
    switch (e.kind) {
      case Event::Kind::Read:
      case Event::Kind::Write: {
        auto& h = ended(e, e.kind == Event::Kind::Read ? &StreamUser::read : &StreamUser::write);
        ready.push_back(Ready{.io = std::move(h), .ec = to_error(e.result.status), .n = e.result.n});
        h = nullptr;
        break;
      }
      case Event::Kind::Gone: {
        auto& h = ended(e, &StreamUser::gone);
        ready.push_back(Ready{.err = std::move(h), .ec = to_error(e.result.status)});
        h = nullptr;
        break;
      }
      case Event::Kind::Accepted: {
        CORVIND_CHECK(!accepts_.empty(), "mux stream accepted without a waiter");
        auto w = std::move(accepts_.front());
        accepts_.pop_front();
        std::shared_ptr<StreamHandle> sh;
        if (e.accepted) sh = wrap(std::move(e.accepted));
        ready.push_back(Ready{.accept = std::move(w.h.h), .ec = to_error(e.result.status), .stream = std::move(sh)});
        break;
      }
      case Event::Kind::GoAway:
        for (auto& w : go_aways_) ready.push_back(Ready{.err = std::move(w.h.h)});
        go_aways_.clear();
        break;
      case Event::Kind::Refused:
        if (e.result.n == 1 && on_inbound_refused_) asio::post(ex_, on_inbound_refused_);
        if (on_limit_refusal_) asio::post(ex_, on_limit_refusal_);
        break;
    }
  }
  events.clear();
}

}  // namespace tunnel::mux
