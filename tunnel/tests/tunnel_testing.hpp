// Helpers for the tunnel's tests: run a coroutine to its end, and a Transport
// that replays scripted input and records what is written to it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <exception>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/transport.hpp"

namespace tunnel::testing {

using Bytes = std::vector<std::uint8_t>;

// A time setting of the test build (an environment variable holding whole
// milliseconds), set for the scope's life.
class ScopedMs {
 public:
  ScopedMs(const char* name, std::chrono::milliseconds ms) : name_(name) {
    ::setenv(name_, std::to_string(ms.count()).c_str(), 1);
  }
  ~ScopedMs() { ::unsetenv(name_); }
  ScopedMs(const ScopedMs&) = delete;
  ScopedMs& operator=(const ScopedMs&) = delete;

 private:
  const char* name_;
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class F>
asio::awaitable<void> await_made(F make) {
  co_await make();
}

template <class F, class R>
asio::awaitable<void> await_made_into(F make, std::optional<R>* out) {
  out->emplace(co_await make());
}

// Runs `make()`'s awaitable on `io` until it returns and gives its result;
// `make` is called inside the new coroutine.
template <class F>
auto run(asio::io_context& io, F make) {
  using R = typename decltype(make())::value_type;
  if constexpr (std::is_void_v<R>) {
    asio::co_spawn(io, await_made(std::move(make)), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    io.run();
  } else {
    std::optional<R> out;
    asio::co_spawn(io, await_made_into(std::move(make), &out),
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    io.run();
    return std::move(*out);
  }
}

// Input comes in the scripted chunks, each read returning at most one chunk
// (so a chunk boundary is a short read); then the end of stream (or `error`).
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::deque<Bytes> chunks = {}) : chunks_(std::move(chunks)) {}

  // Splits `bytes` into reads of at most `step` bytes.
  static std::deque<Bytes> split(const Bytes& bytes, std::size_t step) {
    std::deque<Bytes> out;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      out.emplace_back(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + step));
    }
    return out;
  }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) co_return std::pair{end_error_, std::size_t{0}};
    Bytes& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    consumed_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }

  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override {
    Bytes w;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      w.insert(w.end(), p, p + b.size());
    }
    writes.push_back(std::move(w));
    co_return write_error;
  }

  void close() override { closed = true; }

  std::size_t consumed() const { return consumed_; }
  std::size_t unread() const {
    std::size_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }
  void end_with(boost::system::error_code ec) { end_error_ = ec; }

  std::vector<Bytes> writes;
  boost::system::error_code write_error;
  bool closed = false;

 private:
  std::deque<Bytes> chunks_;
  std::size_t consumed_ = 0;
  boost::system::error_code end_error_ = asio::error::eof;
};

}  // namespace tunnel::testing
