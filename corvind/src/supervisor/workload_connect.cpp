#include "workload_connect.hpp"

#include <poll.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdint>
#include <random>
#include <vector>

#include "listener_check.hpp"
#include "support/blocking.hpp"
#include "support/runtime.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The looks at a connection whose server's end is missing (the handshake's
// last step may still be on its way), after its connect; then it is dropped
// and made again after a back-off.
constexpr std::array<milliseconds, 5> kMissingLooks{milliseconds(0), milliseconds(1), milliseconds(2),
                                                   milliseconds(4), milliseconds(8)};
constexpr milliseconds kFirstBackOff{10};
constexpr milliseconds kLongestBackOff{250};

// The back-offs between connects refused while the workload starts.
constexpr milliseconds kFirstStartingBackOff{10};
constexpr milliseconds kLongestStartingBackOff{100};

// A back-off between half of `b` and `b`: streams that found the same full
// queue, or the same workload starting, do not all come back at once.
milliseconds jittered(milliseconds b) {
  thread_local std::minstd_rand random(static_cast<std::uint32_t>(
      Clock::now().time_since_epoch().count() ^ reinterpret_cast<std::uintptr_t>(&b)));
  const auto half = b.count() / 2;
  return milliseconds(half + static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(half + 1)));
}

// Drops a connection whose server's end never appeared: a reset, so a
// half-open request on the server goes with it instead of completing.
void abandon(tcp::socket* s) {
  boost::system::error_code ignored;
  s->set_option(asio::socket_base::linger(true, 0), ignored);
  s->close(ignored);
}

asio::awaitable<bool> sleep_until(asio::steady_timer* timer, Clock::time_point t) {
  timer->expires_at(t);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

enum class Look { Yes, No, Reconnect };

// Proving who holds an end reads descriptor tables in /proc: blocking work,
// done on the blocking pool so that the connection's thread, which carries
// every other stream, goes on meanwhile. Nullopt when the stream was reset
// first.
asio::awaitable<std::optional<ListenerCheck>> prove_off_the_runtime(HolderProof proof) {
  auto* rt = support::Runtime::current();
  if (rt == nullptr) co_return prove_holder(proof);
  auto proving = support::run_blocking_detached(rt->blocking_pool(),
                                                [proof = std::move(proof)] { return prove_holder(proof); });
  co_return co_await std::move(proving);
}

// Looks at the connection of `socket` until it is decided, its server's end
// has stayed missing for the looks again (Reconnect), or `deadline` passes
// (logged).
asio::awaitable<Look> look_at_connection(asio::steady_timer* timer, tcp::socket* socket, wsproto::Uuid workspace,
                                         std::uint16_t port, std::uint32_t owner,
                                         const ListenerLook* before,
                                         Clock::time_point deadline) {
  for (std::size_t missing = 1;; ++missing) {
    HolderProof proof;
    ListenerCheck checked = check_connection(workspace, port, socket->native_handle(), owner, *before, &proof);
    if (checked == ListenerCheck::ProveHolder) {
      auto proving = prove_off_the_runtime(std::move(proof));
      auto proved = co_await std::move(proving);
      if (!proved) co_return Look::No;  // cancelled
      checked = *proved;
    }
    switch (checked) {
      case ListenerCheck::Workspace:
        co_return Look::Yes;
      case ListenerCheck::Refused:
        co_return Look::No;
      case ListenerCheck::NotProven:
      case ListenerCheck::ProveHolder:  // not proven
        co_return Look::Reconnect;
      case ListenerCheck::NoServerEnd:
        break;
    }
    if (missing == kMissingLooks.size()) co_return Look::Reconnect;
    const auto next = Clock::now() + kMissingLooks[missing];
    if (next >= deadline) {
      log_listener_never_found(workspace, port);
      co_return Look::No;
    }
    auto waiting = sleep_until(timer, next);
    if (!co_await std::move(waiting)) co_return Look::No;
  }
}

// Connects `socket` to the workspace's port until its connection is the
// workspace's, within `bound`. Honours cancellation (the stream's reset).
asio::awaitable<Reached> connect_checked(tcp::socket* socket, wsproto::Uuid workspace, WorkspaceEntry entry,
                                         Clock::duration bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + bound;
  const tcp::endpoint target(asio::ip::address_v4::loopback(), entry.port);
  milliseconds backoff = kFirstBackOff;
  milliseconds starting_backoff = kFirstStartingBackOff;
  for (;;) {
    // Another user's listener gets no connection at all.
    auto before = listeners_before_connect(workspace, entry.port, entry.listener_uid);
    if (!before) co_return Reached::No;
    timer.expires_at(deadline);
    auto connecting = socket->async_connect(target, asio::as_tuple(asio::use_awaitable));
    auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(connecting) || std::move(expiring);
    const auto first = co_await std::move(racing);
    if (first.index() != 0) co_return Reached::No;  // out of time
    if (const auto ec = std::get<0>(std::get<0>(first))) {
      // Refused before the workload listens: it is still starting.
      if (ec == asio::error::connection_refused && workload_starting(entry.started, bound, Clock::now())) {
        boost::system::error_code ignored;
        socket->close(ignored);
        const auto again = Clock::now() + jittered(starting_backoff);
        if (again >= deadline) co_return Reached::No;
        auto waiting = sleep_until(&timer, again);
        if (!co_await std::move(waiting)) co_return Reached::No;
        starting_backoff = std::min(starting_backoff * 2, kLongestStartingBackOff);
        continue;
      }
      // Reset between its handshake and our look at it (the listener closed
      // with it queued): made again, as any connection not proven.
      if (ec != asio::error::connection_reset && ec != asio::error::connection_aborted) co_return Reached::No;
    } else {
      auto looking =
          look_at_connection(&timer, socket, workspace, entry.port, *entry.listener_uid, &*before, deadline);
      const Look look = co_await std::move(looking);
      if (look == Look::Yes) co_return Reached::Yes;
      if (look == Look::No) co_return Reached::No;
    }
    abandon(socket);
    const auto again = Clock::now() + jittered(backoff);
    if (again >= deadline) {
      log_listener_never_found(workspace, entry.port);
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

bool workload_starting(const std::optional<WorkloadStart>& started, Clock::duration bound, Clock::time_point now) {
  if (!started || !started->pidfd || !started->pidfd->valid() || now - started->at >= bound) return false;
  pollfd p{.fd = started->pidfd->get(), .events = POLLIN, .revents = 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 0;  // a pidfd turns readable when its process ends
}

asio::awaitable<Reached> reach_workload(tunnel::MuxStream* stream, tcp::socket* socket, wsproto::Uuid workspace,
                                        WorkspaceEntry entry, Clock::duration bound) {
  auto connecting = connect_checked(socket, workspace, std::move(entry), bound);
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
