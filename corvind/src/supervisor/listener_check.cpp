#include "listener_check.hpp"

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/sock_diag.hpp"

namespace corvind::supervisor {

namespace {

constexpr std::string_view kTarget = "corvind::supervisor";

// The kernel answers during the send; this only bounds a kernel that does not.
constexpr std::chrono::milliseconds kLookupWait{100};

}  // namespace

bool workspace_owns_listener(const wsproto::Uuid& workspace, std::uint16_t port,
                             std::optional<std::uint32_t> expected_uid) {
  const std::string ws = workspace.to_string();
  if (!expected_uid) {
    support::log::warn(kTarget, "no listener owner known for workspace; not relaying",
                       {{"workspace", ws}, {"port", port}});
    return false;
  }
  const auto found = support::sock_diag::find_listener(INADDR_LOOPBACK, port, kLookupWait);
  if (!found) {
    // Fail closed: a listener we cannot attribute is indistinguishable from a
    // stolen port, and what the relay sends carries the workspace's requests
    // with their credentials.
    support::log::warn(kTarget, "cannot learn the owner of the workspace's listener; not relaying",
                       {{"workspace", ws}, {"port", port}, {"error", support::error_code_text(found.error())}});
    return false;
  }
  if (!*found) {
    support::log::warn(kTarget, "no listener behind the workspace's port; not relaying",
                       {{"workspace", ws}, {"port", port}});
    return false;
  }
  const auto& listener = **found;
  if (listener.uid != *expected_uid) {
    support::log::warn(kTarget, "workspace port held by another user; not relaying",
                       {{"workspace", ws},
                        {"port", port},
                        {"uid", listener.uid},
                        {"expected_uid", *expected_uid},
                        {"inode", listener.inode}});
    return false;
  }
  return true;
}

}  // namespace corvind::supervisor
