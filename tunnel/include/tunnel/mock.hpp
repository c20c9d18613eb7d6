// The in-process relay of the development session: a duplex pipe, MockRelay
// on one end and the host on the other.
//
// - make_duplex_pipe gives two connected in-memory byte streams (a Unix socket
//   pair with 64 KiB of buffer each way), each a Transport that can go to a Mux.
// - MockRelay::serve_connection plays the relay on one end: challenge, strict
//   proof check, accepted or rejected, then the server multiplexer and the
//   first stream, whose priming byte it consumes.
// - MockRelayTask runs serve_connection as a task of its own and hands its
//   result to the one caller of result().
// - connect_in_process plays the host on the other end: handshake, client
//   multiplexer, the primed control stream, then the relay task's result.
//
// Every object is owned by the session that made it; MockRelayTask may be
// awaited from any thread, the rest from the task that uses it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "enroll/identity.hpp"
#include "tunnel/error.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/transport.hpp"
#include "wsproto/ids.hpp"

namespace tunnel {

inline constexpr std::size_t kDuplexPipeBuffer = 65536;

struct DuplexPipe {
  std::unique_ptr<Transport> client;
  std::unique_ptr<Transport> server;
};
DuplexPipe make_duplex_pipe(const asio::any_io_executor& ex);

struct MockRelay {
  // When set, a proof under any other key is refused.
  std::optional<enroll::PublicKeyBytes> expected_key;
  // Announced in `accepted`.
  wsproto::DaemonId daemon;

  struct Served {
    Mux mux;           // the server side of the multiplexer
    MuxStream stream;  // the first stream, priming byte consumed
  };
  asio::awaitable<std::expected<Served, TunnelError>> serve_connection(std::unique_ptr<Transport> end,
                                                                       std::vector<std::uint8_t> nonce) const;
};

class MockRelayTask {
 public:
  // Starts `relay.serve_connection` on `ex` as a task of its own.
  static MockRelayTask start(asio::any_io_executor ex, MockRelay relay, std::unique_ptr<Transport> end,
                             std::vector<std::uint8_t> nonce);
  // The task's result, once; Mux "server task panicked: {}" when it ended
  // without one.
  asio::awaitable<std::expected<MockRelay::Served, TunnelError>> result();

  struct State;

 private:
  explicit MockRelayTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct InProcessSession {
  MuxStream control;        // the host's control stream, primed
  MuxStream relay_control;  // the relay end of it, for the development relay
};

// `key` is the caller's and outlives the call; `relay` shares the task's state.
asio::awaitable<std::expected<InProcessSession, TunnelError>> connect_in_process(std::unique_ptr<Transport> client_end,
                                                                                 const enroll::IdentityKey* key,
                                                                                 MockRelayTask relay);

}  // namespace tunnel
