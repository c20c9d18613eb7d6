// Fuzz target for everything the host reads during a session handshake: the
// relay dialect's frames and replies, the in-process dialect's messages, the
// WebSocket frames around them, and a proof as MockRelay checks it.
// The first byte picks the reader; the rest is what the peer sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstring>
#include <span>

#include "tunnel/handshake.hpp"
#include "tunnel/wsbytes.hpp"

namespace {

using namespace tunnel;

// Serves the input in reads of a few bytes each; writes are dropped.
class InputTransport final : public Transport {
 public:
  InputTransport(std::span<const std::uint8_t> input, std::size_t step) : input_(input), step_(step) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (input_.empty()) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    const std::size_t n = std::min({buf.size(), input_.size(), step_});
    std::memcpy(buf.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return std::pair{boost::system::error_code{}, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer>) override {
    co_return boost::system::error_code{};
  }
  void close() override {}

 private:
  std::span<const std::uint8_t> input_;
  std::size_t step_;
};

const enroll::IdentityKey& key() {
  static const enroll::IdentityKey k = [] {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 1;
    return enroll::IdentityKey::from_seed(seed);
  }();
  return k;
}

asio::awaitable<void> relay_dialect(std::span<const std::uint8_t> input, std::size_t step) {
  InputTransport t(input, step);
  (void)co_await session::handshake(&t, wsproto::DaemonId(), &key());
}

asio::awaitable<void> in_process_dialect(std::span<const std::uint8_t> input, std::size_t step) {
  InputTransport t(input, step);
  (void)co_await handshake::client_handshake(&t, &key());
}

asio::awaitable<void> over_websocket(std::span<const std::uint8_t> input, std::size_t step) {
  auto ex = co_await asio::this_coro::executor;
  WsBytes ws(ex, std::make_unique<InputTransport>(input, step));
  (void)co_await session::handshake(&ws, wsproto::DaemonId(), &key());
  // Whatever follows the handshake, read as the multiplexer would.
  std::uint8_t buf[512];
  for (;;) {
    auto [ec, n] = co_await ws.read_some(asio::buffer(buf, std::min<std::size_t>(sizeof buf, step * 8)));
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 4;
  const std::size_t step = 1 + data[1] % 64;
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  asio::io_context io;
  switch (mode) {
    case 0: asio::co_spawn(io, relay_dialect(input, step), asio::detached); break;
    case 1: asio::co_spawn(io, in_process_dialect(input, step), asio::detached); break;
    case 2: asio::co_spawn(io, over_websocket(input, step), asio::detached); break;
    case 3:
      if (input.size() >= 32) {
        const std::size_t key_len = std::min<std::size_t>(input.size() - 32, 32 + step % 2);
        (void)handshake::verify_proof(input.first(32), input.subspan(32, key_len), input.subspan(32 + key_len),
                                      std::nullopt);
      }
      break;
  }
  io.run();
  return 0;
}
