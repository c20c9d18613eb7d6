// The write side of a relay session's control stream. Heartbeats and the
// control loop's acknowledgements are written by different tasks; each frame
// is written whole under an asynchronous mutex, so frames never interleave,
// and the control loop's reads never wait for it.
//
// The control loop makes one writer when it starts and shares it by reference
// count with the heartbeat task; an in-process session makes one for its
// heartbeat loop alone. The mutex is held for exactly one frame and
// never together with the workspace table's mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/mux.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/json_uuid.hpp"

namespace corvind::supervisor {

// A mutex whose lock is awaited: a one-slot channel; lock() fills the slot
// (waiting while it is full), unlock() empties it.
class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}
  // False when the wait was cancelled (the lock is then not held).
  boost::asio::awaitable<bool> lock();
  void unlock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

class ControlWriter {
 public:
  ControlWriter(const boost::asio::any_io_executor& ex, tunnel::MuxWriteHalf half)
      : mu_(ex), half_(std::move(half)) {}
  // Writes one frame whole under the lock; the error is the TunnelError text
  // (or "cancelled" when the wait for the lock was cancelled).
  boost::asio::awaitable<std::expected<void, std::string>> write(wsproto::Frame frame);

 private:
  AsyncMutex mu_;
  tunnel::MuxWriteHalf half_;
};

// Sends one frame on a session's control stream; the error is the cause's text.
using SendFrame = std::function<boost::asio::awaitable<std::expected<void, std::string>>(wsproto::Frame)>;

// A SendFrame that writes through `writer` and keeps it alive.
SendFrame frame_sender(std::shared_ptr<ControlWriter> writer);

// Sends workspace_opened through `writer`, which must outlive the wait;
// failures are logged, not returned.
boost::asio::awaitable<void> send_workspace_opened(ControlWriter* writer, wsproto::Uuid workspace, bool ok,
                                                   std::optional<std::string> reason);

}  // namespace corvind::supervisor
