// The data streams' use of memory, for the whole process: the relay buffers
// that streams which went quiet give back for the next one, and when the
// memory of a burst of streams goes back to the system. Used by every data-
// stream handler, on the connections' threads and the data threads alike;
// each part takes its own lock. Inline: a stream takes and gives back its
// buffer in its relaying loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "support/byte_buffer.hpp"
#include "support/idle_trim.hpp"

namespace corvind::supervisor {

// Relay buffers given back by streams that went quiet, kept for the next
// stream that needs one: a fresh relay buffer (80 KiB) touches fresh pages (the page
// faults cost a fifth of 64 concurrent uploads when streams took and returned
// buffers as their data came and paused). At most 16 are kept in the whole
// process (1.25 MiB), and only after a transfer: a daemon that never relayed
// holds none. One lock, taken only when a stream starts or stops moving data.
inline constexpr std::size_t kKeptRelayBuffers = 16;

struct RelayBufferCache {
  std::mutex mu;
  std::vector<support::ByteBuffer> kept;
};

// Never destroyed: data threads may give a buffer back while the process
// exits, until they have been stopped, which is after static destructors run.
inline RelayBufferCache& relay_buffers() {
  static auto* const cache = new RelayBufferCache;
  return *cache;
}

// A buffer of `size` bytes: one given back, or a fresh one. Every caller asks
// for the one size its reads use.
inline support::ByteBuffer take_relay_buffer(std::size_t size) {
  auto& cache = relay_buffers();
  {
    std::lock_guard lock(cache.mu);
    if (!cache.kept.empty()) {
      support::ByteBuffer b = std::move(cache.kept.back());
      cache.kept.pop_back();
      return b;
    }
  }
  return support::ByteBuffer(size);
}

// Empties `b`, keeping its memory for the next stream when it is a relay
// buffer of `size` bytes and fewer than kKeptRelayBuffers are kept.
inline void give_back_relay_buffer(support::ByteBuffer& b, std::size_t size) {
  if (b.size() == size) {
    auto& cache = relay_buffers();
    std::lock_guard lock(cache.mu);
    if (cache.kept.size() < kKeptRelayBuffers) cache.kept.push_back(std::move(b));
  }
  support::ByteBuffer().swap(b);
}

// The buffers of a burst of streams (tens of MiB with many busy ones) go
// back to the system once no data stream of any connection has run for as
// long as an idle data thread waits before it ends. Sooner, a burst that
// follows would pay to fault them in again. Never destroyed, as the relay
// buffers are: handlers on data threads use it until those have stopped.
inline support::IdleTrim& stream_memory() {
  static auto* const trim = new support::IdleTrim(std::chrono::seconds(10));
  return *trim;
}

}  // namespace corvind::supervisor
