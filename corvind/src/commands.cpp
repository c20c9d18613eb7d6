#include "corvind/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "corvind/enroll_command.hpp"
#include "support/output.hpp"

namespace corvind::commands {
namespace {

std::expected<void, DaemonError> not_built(std::string_view name) {
  return std::unexpected(DaemonError::other("not built yet: " + std::string(name)));
}

}  // namespace

bool plain_output_wanted() {
  if (std::getenv("NO_COLOR") != nullptr) return true;
  return isatty(1) == 0;
}

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(Commands command,
                                                                  std::filesystem::path config_path) {
  (void)config_path;
  struct Visitor {
    std::expected<void, DaemonError> operator()(const SetupArgs&) { return not_built("setup"); }
    std::expected<void, DaemonError> operator()(const EnrollArgs&) { return {}; }  // awaited above
    std::expected<void, DaemonError> operator()(const StatusArgs&) { return not_built("status"); }
    std::expected<void, DaemonError> operator()(const DoctorArgs&) { return not_built("doctor"); }
    std::expected<void, DaemonError> operator()(const RunArgs&) { return not_built("run"); }
    std::expected<void, DaemonError> operator()(const UninstallArgs&) {
      return not_built("uninstall");
    }
    std::expected<void, DaemonError> operator()(const UpdateArgs&) { return not_built("update"); }
  };
  if (auto* enroll_args = std::get_if<EnrollArgs>(&command)) {
    auto report = co_await cmd_enroll(std::move(*enroll_args), config_path);
    if (!report) co_return std::unexpected(report.error());
    if (!support::write_stdout(*report)) co_return std::unexpected(DaemonError::io(errno));
  }
  co_return std::visit(Visitor{}, command);
}

}  // namespace corvind::commands
