// Service-manager notifications: tells systemd that the service is ready, what it
// is doing, and that it is stopping, one datagram per state on the Unix datagram
// socket named by NOTIFY_SOCKET.
//
// Outside systemd the variable is absent and nothing is sent. A notification never
// fails its caller: problems are logged (target corvind::systemd) and the caller
// goes on. Each call creates and closes its own socket, so calls share nothing and
// any thread may make them; each is a short blocking call on the calling thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvind/error.hpp"

namespace corvind::systemd {

// One line of the notification protocol.
class NotifyState {
 public:
  static NotifyState ready() { return NotifyState("READY=1"); }
  static NotifyState status(std::string_view text) { return NotifyState("STATUS=" + std::string(text)); }
  static NotifyState stopping() { return NotifyState("STOPPING=1"); }

  // The line without its line feed, e.g. "READY=1".
  const std::string& line() const { return line_; }

 private:
  explicit NotifyState(std::string line) : line_(std::move(line)) {}
  std::string line_;
};

// Why the notification client could not deliver a state.
struct NotifyError {
  // The socket path does not exist: the program distinguishes only this case.
  bool not_found = false;
  // Display text, e.g. "Connection refused (os error 111)" or "incomplete write".
  std::string text;
};

// The notification client: sends `message` as one datagram to the socket at
// `socket`, a file-system path, or, beginning with "@", a name in the abstract
// namespace (the form some service managers and containers hand out).
std::expected<void, NotifyError> send_notification(std::string_view socket, std::string_view message);

// Sends `state` followed by a line feed when NOTIFY_SOCKET is set; the variable is
// left in place for later notifications. The error side is never produced.
std::expected<void, DaemonError> notify(const NotifyState& state);

}  // namespace corvind::systemd
