// The development relay: the relay's end of an in-process session's control
// stream. It keeps a one-row registry of the connected daemon, records its
// heartbeats and logs every other control message; it never writes to the
// stream.
//
// One DevRelayState per in-process session, shared by reference count between
// the session and its development relay task; its one row sits behind a plain
// mutex held only for a lookup and a few field updates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/isolation_mode.hpp"
#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"

namespace corvind::dev_relay {

struct RegistryRow {
  std::string org;          // configured org, or "unenrolled"
  std::string fingerprint;  // the identity's key fingerprint
  std::string label = "dev-local";
  std::string version;
  wsproto::DaemonStatus status = wsproto::DaemonStatus::provisioning();
  wsproto::DaemonId daemon;
  std::int64_t last_heartbeat = 0;
  support::IsolationMode mode = support::IsolationMode::Userspace;
  wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
};

class DevRelayState {
 public:
  explicit DevRelayState(RegistryRow row) : row_(std::move(row)) {}
  // A copy of the row, for tests and diagnostics.
  std::optional<RegistryRow> row() const;

 private:
  friend std::expected<void, std::string> record_heartbeat(DevRelayState&, const wsproto::Heartbeat&);
  mutable std::mutex mu_;
  std::optional<RegistryRow> row_;
};

// Sets the row's status and last heartbeat time from `heartbeat`; fails with
// "no registry row for daemon {}" when no row holds its daemon id.
std::expected<void, std::string> record_heartbeat(DevRelayState& state, const wsproto::Heartbeat& heartbeat);

// Handles one frame read from the control stream (logs, records heartbeats).
void handle_frame(DevRelayState& state, const wsproto::DaemonId& daemon, const wsproto::Frame& frame);

// Reads the next frame: a frame, nothing at a clean end of stream, or the
// failure's text.
using RecvFrame =
    std::function<boost::asio::awaitable<std::expected<std::optional<wsproto::Frame>, std::string>>()>;

// Reads and handles frames until the stream ends or fails.
boost::asio::awaitable<void> dev_relay_task(RecvFrame recv, std::shared_ptr<DevRelayState> state,
                                            wsproto::DaemonId daemon);

}  // namespace corvind::dev_relay
