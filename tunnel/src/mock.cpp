// GCC 12 at -O2 reports Asio's coroutine frames as freed by a mismatched
// operator delete (-Wmismatched-new-delete); the frame's allocator pairs them
// correctly. Silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tunnel/mock.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "support/check.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/stream.hpp"

namespace tunnel {

using boost::system::error_code;

// The two ends are connected local stream sockets, each wrapped as a Transport. The buffer sizes
// are best effort: their error codes are not checked, and only a connect_pair failure stops the
// call.
DuplexPipe make_duplex_pipe(const asio::any_io_executor& ex) {
  using Socket = asio::local::stream_protocol::socket;
  Socket a(ex), b(ex);
  error_code ec;
  asio::local::connect_pair(a, b, ec);
  CORVIND_CHECK(!ec, "socketpair failed");
  for (Socket* s : {&a, &b}) {
    s->set_option(asio::socket_base::send_buffer_size(kDuplexPipeBuffer), ec);
    s->set_option(asio::socket_base::receive_buffer_size(kDuplexPipeBuffer), ec);
  }
  return {make_transport(std::move(a)), make_transport(std::move(b))};
}

// Relay side of the handshake. It sends the challenge, expects a Proof, verifies it against
// expected_key, and answers Accepted with daemon. It then runs a server-side Mux over the same
// transport and waits for the first inbound stream and its priming byte.
asio::awaitable<std::expected<MockRelay::Served, TunnelError>> MockRelay::serve_connection(
    std::unique_ptr<Transport> end, std::vector<std::uint8_t> nonce) const {
  const wsproto::Handshake challenge{wsproto::Handshake::Challenge{nonce}};
  if (auto w = co_await handshake::write_message(end.get(), challenge); !w) co_return std::unexpected(std::move(w.error()));
  auto reply = co_await handshake::read_message(end.get());
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  auto* proof = std::get_if<wsproto::Handshake::Proof>(&reply->value);
  if (proof == nullptr) {
    const std::string reason = "expected proof, got " + wsproto::debug_string(*reply);
    (void)co_await handshake::send_rejection(end.get(), reason);
    co_return std::unexpected(TunnelError::auth(reason));
  }
  auto verified = handshake::verify_proof(nonce, proof->pubkey, proof->signature, expected_key);
  if (!verified) {
    const std::string reason = verified.error().message();
    (void)co_await handshake::send_rejection(end.get(), reason);
    // The peer receives the error's message text, while the caller receives the full TunnelError.
    co_return std::unexpected(std::move(verified.error()));
  }
  const wsproto::Handshake accepted{wsproto::Handshake::Accepted{daemon}};
  if (auto w = co_await handshake::write_message(end.get(), accepted); !w) co_return std::unexpected(std::move(w.error()));

  auto ex = co_await asio::this_coro::executor;
  // end moves into the Mux only after the handshake frames are done, so handshake bytes never
  // reach the multiplexer.
  Mux mux(ex, std::move(end), Side::Server);
  auto first = co_await mux.accept();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto primed = co_await stream::expect_priming_byte(*first); !primed) {
    co_return std::unexpected(std::move(primed.error()));
  }
  co_return Served{std::move(mux), std::move(*first)};
}

// Holds the one-slot channel through which the spawned task's completion hands its result to
// result().
struct MockRelayTask::State {
  using Result = std::expected<MockRelay::Served, TunnelError>;
  using Channel = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Result>)>;
  // Capacity 1 lets the completion's single try_send be stored even when nobody is receiving yet.
  explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
  Channel done;
};

namespace {

// Takes the relay by value so the coroutine frame owns its copy for as long as it runs.
asio::awaitable<std::shared_ptr<MockRelayTask::State::Result>> serve_as_task(MockRelay relay,
                                                                            std::unique_ptr<Transport> end,
                                                                            std::vector<std::uint8_t> nonce) {
  auto result = co_await relay.serve_connection(std::move(end), std::move(nonce));
  co_return std::make_shared<MockRelayTask::State::Result>(std::move(result));
}

}  // namespace

MockRelayTask MockRelayTask::start(asio::any_io_executor ex, MockRelay relay, std::unique_ptr<Transport> end,
                                   std::vector<std::uint8_t> nonce) {
  auto state = std::make_shared<State>(ex);
  auto task = serve_as_task(std::move(relay), std::move(end), std::move(nonce));
  // The completion captures state, so the channel stays alive even if the MockRelayTask is gone
  // before the task finishes.
  asio::co_spawn(ex, std::move(task), [state](std::exception_ptr failure, std::shared_ptr<State::Result> result) {
    // An exception escaping the task becomes a mux error carrying what() when it derives from
    // std::exception, and "unknown exception" otherwise.
    if (failure) {
      std::string why = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      result = std::make_shared<State::Result>(std::unexpected(TunnelError::mux("server task panicked: " + why)));
    }
    state->done.try_send(error_code{}, std::move(result));
  });
  return MockRelayTask(std::move(state));
}

// Waits for the single value the completion sends; a channel error or a null result becomes a mux
// error, with "no result" for the null case.
asio::awaitable<std::expected<MockRelay::Served, TunnelError>> MockRelayTask::result() {
  auto [ec, result] = co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !result) {
    co_return std::unexpected(TunnelError::mux("server task panicked: " + (ec ? ec.message() : "no result")));
  }
  co_return std::move(*result);
}

// Runs the client handshake, opens the control stream and writes its priming byte, and only then
// waits for the relay. The relay's serve_connection cannot finish until that priming byte arrives,
// so waiting on relay.result() earlier would leave both sides waiting on each other.
asio::awaitable<std::expected<InProcessSession, TunnelError>> connect_in_process(std::unique_ptr<Transport> client_end,
                                                                                 const enroll::IdentityKey* key,
                                                                                 MockRelayTask relay) {
  if (auto done = co_await handshake::client_handshake(client_end.get(), key); !done) {
    co_return std::unexpected(std::move(done.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<Mux> mux(std::in_place, ex, std::move(client_end), Side::Client);
  auto control = co_await mux->open_stream();
  if (!control) co_return std::unexpected(std::move(control.error()));
  if (auto primed = co_await stream::write_priming_byte(*control); !primed) {
    co_return std::unexpected(std::move(primed.error()));
  }
  auto served = co_await relay.result();
  if (!served) co_return std::unexpected(std::move(served.error()));
  // Both handles go; their drivers keep the pipe running for the two streams.
  co_return InProcessSession{std::move(*control), std::move(served->stream)};
}

}  // namespace tunnel
