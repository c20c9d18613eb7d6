/*
 * Runs the host side against a MockRelay over an in-process duplex pipe. MockRelayTask::start runs
 * the relay on the pipe's server end, while connect_in_process or a scripted misbehaving host runs
 * on the client end, and task.result() tells how the relay ended. The tests check that records
 * travel both ways after a good handshake, that the relay refuses a stranger's key, a wrong
 * message, a signature over another nonce, an early close and an unprimed first stream, and that a
 * relay-side refusal becomes the session's own error.
 */
#include "tunnel/mock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tunnel/handshake.hpp"
#include "tunnel/stream.hpp"
#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

// Seed bytes start, start+1, and so on; different starts (1, 9, 50) give the distinct keys the
// tests need.
enroll::IdentityKey seeded_key(std::uint8_t start) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
  return enroll::IdentityKey::from_seed(seed);
}

std::vector<std::uint8_t> nonce32() {
  std::vector<std::uint8_t> n(32);
  // The uint8_t cast wraps i*13: i = 20 gives 260, stored as 4.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i * 13);
  return n;
}

const wsproto::DaemonId kDaemon = *wsproto::DaemonId::parse("6e1f0a52-0b7c-4d1e-8f00-9a8b7c6d5e4f");

TEST(InProcessRelay, ConnectsAndCarriesRecordsBothWays) {
  asio::io_context io;
  const enroll::IdentityKey key = seeded_key(1);
  std::optional<wsproto::Frame> at_relay, at_host;
  // Results go into optionals outside the coroutine and are asserted after run returns; gtest's
  // ASSERT_* macros expand to a plain return, which a coroutine cannot use.
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // pipe.server goes to the relay task, pipe.client to the host.
    DuplexPipe pipe = make_duplex_pipe(ex);
    // The relay accepts only this key's public key and assigns kDaemon.
    MockRelay relay{key.public_key_bytes(), kDaemon};
    MockRelayTask task = MockRelayTask::start(ex, relay, std::move(pipe.server), nonce32());
    // Taking the task lets a relay-side failure become the session's error, as the last test
    // shows.
    auto session = co_await connect_in_process(std::move(pipe.client), &key, task);
    if (!session) {
      ADD_FAILURE() << session.error().message();
      co_return;
    }
    // The host's control stream is the first stream it opens, and is expected to have id 1.
    EXPECT_EQ(session->control.id(), 1u);
    const wsproto::Frame up{0, wsproto::FrameKind::Event, {'h', 'b'}};
    EXPECT_TRUE((co_await stream::send_frame(session->control, up)).has_value());
    auto got = co_await stream::recv_frame(session->relay_control);
    // Recorded only when the call succeeded and a frame actually came.
    if (got && *got) at_relay = **got;
    // A nonzero stream number and a different kind show the frame fields cross unchanged.
    const wsproto::Frame down{7, wsproto::FrameKind::Data, {'o', 'k'}};
    EXPECT_TRUE((co_await stream::send_frame(session->relay_control, down)).has_value());
    auto back = co_await stream::recv_frame(session->control);
    if (back && *back) at_host = **back;
  });
  ASSERT_TRUE(at_relay.has_value());
  EXPECT_EQ(at_relay->payload, (std::vector<std::uint8_t>{'h', 'b'}));
  EXPECT_EQ(at_relay->kind, wsproto::FrameKind::Event);
  ASSERT_TRUE(at_host.has_value());
  EXPECT_EQ(at_host->stream, 7u);
}

// The host side misbehaves in scripted ways against a real MockRelay.
struct Misbehaviour {
  // Rows pair a scripted host with the relay's final error and the host's own.
  const char* name;
  // What the host does on its end of the pipe after reading the challenge;
  // returns the error the host itself ended with, if any.
  std::function<asio::awaitable<std::optional<TunnelError>>(Transport*, const enroll::IdentityKey*)> host;
  // Every row expects the relay to end with an error; compared as displayed text.
  std::string relay_error;   // how the MockRelay task ended
  std::string host_error;    // empty: the host saw no error of its own
  // When set, the host completes the handshake, opens a mux stream and sends a record on it
  // without the priming byte.
  bool unprimed_stream = false;  // then open a stream that starts with a record
};

// Turns the handshake's expected result into an optional error, empty on success.
asio::awaitable<std::optional<TunnelError>> proper_client(Transport* t, const enroll::IdentityKey* key) {
  auto r = co_await handshake::client_handshake(t, key);
  if (!r) co_return r.error();
  co_return std::nullopt;
}

TEST(InProcessRelay, RefusesWhatItMustRefuse) {
  const enroll::IdentityKey expected = seeded_key(1);
  const enroll::IdentityKey stranger = seeded_key(50);
  const Misbehaviour cases[] = {
      {"a proof under another key",
       [&](Transport* t, const enroll::IdentityKey*) { return proper_client(t, &stranger); },
       "auth/signature error: unexpected pubkey", "handshake rejected: auth/signature error: unexpected pubkey"},
      {"a challenge instead of a proof",
       [](Transport* t, const enroll::IdentityKey*) -> asio::awaitable<std::optional<TunnelError>> {
         (void)co_await handshake::read_message(t);
         // A Challenge where the relay expects a Proof; the relay's rejection names what it got,
         // in debug form.
         const wsproto::Handshake echo{wsproto::Handshake::Challenge{{1, 2}}};
         (void)co_await handshake::write_message(t, echo);
         // The relay's rejection is checked here, so the host itself reports no error.
         auto reply = co_await handshake::read_message(t);
         if (reply) {
           EXPECT_EQ(std::get<wsproto::Handshake::Rejected>(reply->value).reason,
                     "expected proof, got Challenge { nonce: [1, 2] }");
         }
         co_return std::nullopt;
       },
       "auth/signature error: expected proof, got Challenge { nonce: [1, 2] }", ""},
      {"a proof whose signature is not over our nonce",
       [](Transport* t, const enroll::IdentityKey* key) -> asio::awaitable<std::optional<TunnelError>> {
         (void)co_await handshake::read_message(t);
         // Signs 32 zero bytes instead of the relay's nonce32(); the key matches, so only the
         // signature check can fail.
         const auto proof = handshake::sign_challenge(*key, std::vector<std::uint8_t>(32, 0));
         const wsproto::Handshake m{wsproto::Handshake::Proof{{proof.pubkey.begin(), proof.pubkey.end()},
                                                              {proof.signature.begin(), proof.signature.end()}}};
         (void)co_await handshake::write_message(t, m);
         auto reply = co_await handshake::read_message(t);
         if (!reply) co_return reply.error();
         // Turns the relay's Rejected into a host error, so host_error wraps the relay's auth
         // message under "handshake rejected: ".
         if (auto* r = std::get_if<wsproto::Handshake::Rejected>(&reply->value)) co_return TunnelError::rejected(r->reason);
         co_return std::nullopt;
       },
       "auth/signature error: signature verify failed", "handshake rejected: auth/signature error: signature verify failed"},
      {"the pipe ends before the proof",
       [](Transport* t, const enroll::IdentityKey*) -> asio::awaitable<std::optional<TunnelError>> {
         (void)co_await handshake::read_message(t);
         // Closing after the challenge leaves the relay waiting for a proof, so it ends with early
         // eof.
         t->close();
         co_return std::nullopt;
       },
       "io error: early eof", ""},
      {"a first stream without the priming byte",
       [](Transport* t, const enroll::IdentityKey* key) -> asio::awaitable<std::optional<TunnelError>> {
         // An honest handshake; this row fails later, at the first mux stream.
         if (auto r = co_await handshake::client_handshake(t, key); !r) co_return r.error();
         co_return std::nullopt;
       },
       "mux error: unexpected stream priming byte", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<TunnelError> host_error;
    std::optional<TunnelError> relay_error;
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      DuplexPipe pipe = make_duplex_pipe(ex);
      MockRelayTask task = MockRelayTask::start(ex, MockRelay{expected.public_key_bytes(), kDaemon},
                                                std::move(pipe.server), nonce32());
      // The relay task runs on the same executor while the host script awaits its pipe end.
      host_error = co_await c.host(pipe.client.get(), &expected);
      std::optional<Mux> mux;
      if (c.unprimed_stream) {
        // The mux takes over the client end only after the handshake has finished on it.
        mux.emplace(ex, std::move(pipe.client), Side::Client);
        auto s = co_await mux->open_stream();
        // A Ping record with no payload; since the priming byte never went first, the relay ends
        // with a mux error.
        const wsproto::Frame record{0, wsproto::FrameKind::Ping, {}};
        if (s) (void)co_await stream::send_frame(*s, record);
        // The relay's result is awaited only after the record is sent, so the relay has something
        // to judge.
        auto result = co_await task.result();
        if (!result) relay_error = result.error();
        co_return;
      }
      auto result = co_await task.result();
      if (!result) relay_error = result.error();
    });
    ASSERT_TRUE(relay_error.has_value());
    EXPECT_EQ(relay_error->message(), c.relay_error);
    // A host that ended cleanly compares as an empty string.
    EXPECT_EQ(host_error ? host_error->message() : "", c.host_error);
  }
}

TEST(InProcessRelay, AFailedHandshakeIsTheSessionsError) {
  asio::io_context io;
  const enroll::IdentityKey key = seeded_key(1);
  const enroll::IdentityKey other = seeded_key(9);
  std::optional<TunnelError> error;
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    DuplexPipe pipe = make_duplex_pipe(ex);
    // The relay expects other's key while the host signs with key, so the relay refuses the proof.
    MockRelayTask task =
        MockRelayTask::start(ex, MockRelay{other.public_key_bytes(), kDaemon}, std::move(pipe.server), nonce32());
    auto session = co_await connect_in_process(std::move(pipe.client), &key, task);
    if (!session) error = session.error();
  });
  ASSERT_TRUE(error.has_value());
  // The relay's refusal reaches the session as a Rejected error carrying the relay's auth message.
  EXPECT_EQ(error->kind(), TunnelError::Kind::Rejected);
  EXPECT_EQ(error->message(), "handshake rejected: auth/signature error: unexpected pubkey");
}

}  // namespace
}  // namespace tunnel
