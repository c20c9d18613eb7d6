// A connection whose end comes while its writer is blocked (the relay reads
// nothing): the transport is still closed, a second or so later, whatever
// ended it, so what it holds does not outlive its session.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "mux_testing.hpp"
#include "tunnel/mux.hpp"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What the test reads of the transport; it outlives the transport, which the
// connection destroys once its loops are done with it.
struct Seen {
  explicit Seen(asio::io_context& io) : changed(io.get_executor()) {}
  bool writing = false;
  std::optional<Clock::time_point> closed_at;
  tunnel_test::Condition changed;
};

// Reads wait until end_reads() (then the end of the stream); writes wait,
// while `hold_writes`, until the transport is closed.
class HeldTransport final : public Transport {
 public:
  HeldTransport(asio::io_context& io, bool hold_writes, std::shared_ptr<Seen> seen)
      : read_gate_(io, asio::steady_timer::time_point::max()),
        write_gate_(io, asio::steady_timer::time_point::max()),
        hold_writes_(hold_writes),
        seen_(std::move(seen)) {}

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer) override {
    if (!reads_ended_ && !closed_) (void)co_await read_gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    const error_code ec = closed_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::eof);
    co_return std::pair{ec, std::size_t{0}};
  }
  asio::awaitable<error_code> write_all(std::span<const asio::const_buffer>) override {
    seen_->writing = true;
    seen_->changed.notify();
    if (hold_writes_ && !closed_) (void)co_await write_gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return closed_ ? error_code(asio::error::operation_aborted) : error_code{};
  }
  void close() override {
    closed_ = true;
    seen_->closed_at = Clock::now();
    seen_->changed.notify();
    read_gate_.cancel();
    write_gate_.cancel();
  }

  void end_reads() {
    reads_ended_ = true;
    read_gate_.cancel();
  }

 private:
  asio::steady_timer read_gate_;
  asio::steady_timer write_gate_;
  bool hold_writes_;
  bool reads_ended_ = false;
  bool closed_ = false;
  std::shared_ptr<Seen> seen_;
};

struct EndCase {
  const char* name;
  bool hold_writes;
  bool close_after_end;  // the session's own close, after the connection ended
};

TEST(ConnectionEnd, TheTransportClosesWithinSecondsWhateverItsWriterDoes) {
  const EndCase cases[] = {
      {"a blocked writer, nobody closes", true, false},
      {"a blocked writer, the session closes after the end", true, true},
      {"a free writer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto seen = std::make_shared<Seen>(io);
    auto owned = std::make_unique<HeldTransport>(io, c.hold_writes, seen);
    HeldTransport* transport = owned.get();
    Mux mux(io.get_executor(), std::move(owned), Side::Client);
    std::optional<Clock::time_point> ended_at;
    bool stayed_open = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // The stream's SYN is the write that blocks.
      auto opening = mux.open_stream();
      auto stream = co_await std::move(opening);
      EXPECT_TRUE(stream.has_value());
      co_await seen->changed.wait([&] { return seen->writing; });
      transport->end_reads();
      ended_at = Clock::now();
      co_await mux.wait_go_away();  // no GoAway comes: the connection's end
      EXPECT_TRUE(mux.ended());
      EXPECT_EQ(mux.end_reason(), "transport closed");
      if (c.close_after_end) mux.close();
      // Bounded for a loaded machine: the grace is a second.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer bound(io);
      bound.expires_after(std::chrono::seconds(10));
      auto closed = seen->changed.wait([&] { return seen->closed_at.has_value(); });
      auto late = bound.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)co_await (std::move(closed) || std::move(late));
      // Released here if the connection left it open, so the test ends.
      stayed_open = !seen->closed_at;
      if (stayed_open) transport->close();
    }, asio::detached);
    io.run();
    EXPECT_FALSE(stayed_open) << "the transport stayed open";
    if (stayed_open) continue;
    EXPECT_LT(*seen->closed_at - *ended_at, std::chrono::seconds(5));
    if (!c.hold_writes) {
      EXPECT_LT(*seen->closed_at - *ended_at, std::chrono::milliseconds(900));
    }
  }
}

}  // namespace
}  // namespace tunnel
