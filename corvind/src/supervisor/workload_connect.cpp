#include "workload_connect.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "listener_check.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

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

}  // namespace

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

}  // namespace corvind::supervisor
