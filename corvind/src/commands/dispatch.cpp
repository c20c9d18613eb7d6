/*
 * Sends each alternative of `Commands` to its operation and reduces the outcome to the single
 * success-or-error value the caller sees. Enroll, setup, status and uninstall produce text, which
 * is written to standard output here. Run and update return their results directly, and doctor
 * writes its own report before returning. A failed command prints nothing here, and its error
 * passes through unchanged.
 */
#include "corvind/commands/dispatch.hpp"

#include <cerrno>
#include <iterator>
#include <string>
#include <variant>

#include "corvind/commands/doctor.hpp"
#include "corvind/commands/run.hpp"
#include "corvind/commands/enroll.hpp"
#include "corvind/commands/update.hpp"
#include "corvind/commands/setup.hpp"
#include "corvind/commands/status.hpp"
#include "support/output.hpp"

namespace corvind::commands {
namespace {

std::expected<void, DaemonError> not_built(std::string_view name) {
  return std::unexpected(DaemonError::other("not built yet: " + std::string(name)));
}

// A command's text result goes to standard output as it is, with nothing added.
std::expected<void, DaemonError> print_result(
    const std::expected<std::string, DaemonError>& text) {
  // The command's error is returned before anything is written, so a failing command leaves
  // standard output untouched.
  if (!text) return std::unexpected(text.error());
  // A failed write becomes an I/O error carrying the errno left behind by the write.
  if (!support::write_stdout(*text)) return std::unexpected(DaemonError::io(errno));
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(Commands command,
                                                                  std::filesystem::path config_path) {
  if (auto* enroll_args = std::get_if<EnrollArgs>(&command)) {
    auto report = co_await cmd_enroll(std::move(*enroll_args), config_path);
    if (!report) co_return std::unexpected(report.error());
    if (auto written = support::write_stdout(*report); !written)
      co_return std::unexpected(DaemonError::io(written.error()));
    co_return std::expected<void, DaemonError>{};
  }
  if (auto* run_args = std::get_if<RunArgs>(&command)) {
    auto serving = run(std::move(config_path), std::move(*run_args));
    co_return co_await std::move(serving);
  }
  if (auto* setup_args = std::get_if<SetupArgs>(&command)) {
    // Plain glyphs are used when the flag asks for them or when the environment does (NO_COLOR set
    // or stdout not a terminal). The flag can only add plainness; it cannot force the fancy theme.
    const bool plain = setup_args->plain || support::plain_output_wanted();
    auto running = setup(std::move(*setup_args), config_path, plain);
    auto text = co_await std::move(running);
    co_return print_result(text);
  }
  if (std::holds_alternative<StatusArgs>(command))
    co_return print_result(commands::status(config_path));
  // Doctor writes its own report and returns only whether the host passed, so its result is not
  // printed a second time.
  if (std::holds_alternative<DoctorArgs>(command)) co_return commands::doctor(config_path);
  if (auto* uninstall_args = std::get_if<UninstallArgs>(&command))
    co_return print_result(commands::uninstall(config_path, *uninstall_args));
  if (auto* update_args = std::get_if<UpdateArgs>(&command)) {
    auto updating = update(std::move(config_path), *update_args);
    co_return co_await std::move(updating);
  }
  // The subcommands whose operations are not built yet, named in the order of
  // the alternatives of `Commands`.
  static constexpr std::string_view kNames[] = {"setup", "enroll",    "status", "doctor",
                                                "run",   "uninstall", "update"};
  static_assert(std::size(kNames) == std::variant_size_v<Commands>);
  co_return not_built(kNames[command.index()]);
}

}  // namespace corvind::commands
