// Fuzz target: the multiplexer's frame reader, fed from a scripted transport.
// The first byte picks the side and how the input is cut into reads; the rest
// is what the peer sends. Every stream the peer opens is accepted and read to
// its end, and one stream is opened and written, so data, window and close
// paths all run. Nothing may crash, leak or hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/mux.hpp"

namespace {

namespace asio = boost::asio;

class ScriptedTransport final : public tunnel::Transport {
 public:
  ScriptedTransport(std::span<const std::uint8_t> in, std::size_t chunk) : in_(in), chunk_(chunk) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (closed_ || in_.empty()) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    std::size_t n = std::min({buf.size(), chunk_, in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return std::pair{boost::system::error_code(), n};
  }

  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer>) override {
    co_return closed_ ? boost::system::error_code(asio::error::broken_pipe) : boost::system::error_code();
  }

  void close() override { closed_ = true; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  bool closed_ = false;
};

asio::awaitable<void> drain(tunnel::MuxStream s) {
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) break;
  }
}

asio::awaitable<void> serve(tunnel::Mux mux) {
  if (auto out = co_await mux.open_stream()) {
    static const std::uint8_t bytes[100] = {};
    co_await out->write_all(asio::buffer(bytes));
    co_await out->shutdown();
  }
  for (;;) {
    auto s = co_await mux.accept();
    if (!s) break;
    asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(*s)), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto side = data[0] & 1 ? tunnel::Side::Client : tunnel::Side::Server;
  const std::size_t chunk = 1 + (data[0] >> 1) * 7;
  asio::io_context io;
  {
    tunnel::Mux mux(io.get_executor(),
                    std::make_unique<ScriptedTransport>(std::span<const std::uint8_t>(data + 1, size - 1), chunk),
                    side);
    asio::co_spawn(io, serve(std::move(mux)), asio::detached);
  }
  io.run_for(std::chrono::seconds(5));
  return 0;
}
