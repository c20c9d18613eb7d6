/*
 * Sends one service-manager notification over a Unix datagram socket. `notify` reads the socket
 * address from `NOTIFY_SOCKET`, appends a newline to the state line and hands it to
 * `send_notification`. `send_notification` builds the address, connects and sends the whole
 * message in one datagram. Every failure is logged and swallowed, so notifying never fails the
 * caller.
 */
#include "corvind/service/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

namespace corvind::systemd {

namespace {

constexpr std::string_view kLogTarget = "corvind::systemd";
constexpr std::string_view kNotifySocketVar = "NOTIFY_SOCKET";
constexpr std::string_view kNotRunningUnderSystemd = "sd_notify: not running under systemd ($NOTIFY_SOCKET unset)";
constexpr std::string_view kNotifyFailed = "sd_notify failed; continuing";

// ENOENT marks the socket as absent rather than broken, which `notify` logs at debug level instead
// of warning.
NotifyError os_failure(int err) { return NotifyError{err == ENOENT, support::os_error_text(err)}; }

}  // namespace

std::expected<void, NotifyError> send_notification(std::string_view socket, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  constexpr std::size_t kMax = sizeof addr.sun_path - 1;  // 107: room for the path's NUL
  socklen_t addr_len;
  if (socket.empty()) return std::unexpected(NotifyError{false, "empty socket address"});
  // A leading '@' selects the abstract namespace: "@abc" copies "abc" after the zeroed first byte,
  // and the length is offsetof(sun_path) + 1 + 3.
  if (socket.front() == '@') {
    // Abstract namespace: a leading NUL, then the name; the length says where it ends.
    std::string_view name = socket.substr(1);
    if (name.size() > kMax) return std::unexpected(NotifyError{false, "socket name too long"});
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    if (socket.size() > kMax) return std::unexpected(NotifyError{false, "socket path too long"});
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    // For a path such as "/run/x" the length is offsetof(sun_path) + 6 + 1, counting the NUL left
    // by the zero-initialised address.
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + 1);
  }

  support::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_failure(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0)
    return std::unexpected(os_failure(errno));
  const ssize_t n =
      support::retry_eintr([&] { return ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL); });
  if (n < 0) return std::unexpected(os_failure(errno));
  // A datagram is sent whole or not at all, so a short count is treated as failure.
  if (static_cast<std::size_t>(n) != message.size())
    return std::unexpected(NotifyError{false, "incomplete write"});
  return {};
}

std::expected<void, DaemonError> notify(const NotifyState& state) {
  const char* socket = std::getenv(kNotifySocketVar.data());
  // Not started by a notifying manager: nothing to do, and that is success.
  if (socket == nullptr) return {};

  auto sent = send_notification(socket, state.line() + "\n");
  if (sent) return {};
  // Both branches still return success; notification is advisory.
  if (sent.error().not_found) {
    support::log::debug(kLogTarget, kNotRunningUnderSystemd);
  } else {
    support::log::warn(kLogTarget, kNotifyFailed, {support::log::Field("error", sent.error().text)});
  }
  return {};
}

}  // namespace corvind::systemd
