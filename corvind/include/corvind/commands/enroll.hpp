// `corvind enroll`: links an already set-up host to an account through the
// control plane, records the assigned daemon id and organisation id in the
// configuration file, and installs and starts the service unless
// DAEMON_NO_SERVICE is present. Setup runs the same body when it has a token.
//
// The command owns everything it creates (configuration record, identity key,
// HTTPS client, enrollment flow) for its one run. Its body blocks (file work, the
// network exchange with no time-out, systemctl), so `cmd_enroll` runs it on the
// runtime's blocking pool; `run_enroll` is the same body for callers and tests
// that are already on a thread that may block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvind/cli/cli.hpp"
#include "corvind/error.hpp"
#include "corvind/service/systemd.hpp"
#include "enroll/https_client.hpp"
#include "wsproto/ids.hpp"

namespace corvind::commands {

// What the command uses from its surroundings; each unset member takes the real one.
struct EnrollEnvironment {
  // The HTTPS client (default: built-in roots).
  std::shared_ptr<const enroll::HttpsClient> client;
  // The service manager (default: Systemd on the system unit directory).
  systemd::ServiceManager* service = nullptr;
  // Whether DAEMON_NO_SERVICE is present (default: asks the process environment).
  std::optional<bool> no_service;
  // The running executable's path (default: /proc/self/exe).
  std::function<std::expected<std::filesystem::path, DaemonError>()> current_exe;
};

// The report on success (five lines, each ending in a line feed), or the error.
std::expected<std::string, DaemonError> run_enroll(EnrollArgs args,
                                                   const std::filesystem::path& config_path,
                                                   const EnrollEnvironment& env = {});

boost::asio::awaitable<std::expected<std::string, DaemonError>> cmd_enroll(
    EnrollArgs args, std::filesystem::path config_path);

// "personal ({user id})" for "user:<id>" with a non-empty id, else "org {org id}".
std::string owner_text(const wsproto::OrgId& org);

}  // namespace corvind::commands
