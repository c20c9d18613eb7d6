/*
 * Turns a parsed subcommand into its outcome: `dispatch` checks which alternative `Commands`
 * holds, runs enrollment or update, and for any other alternative returns a "not built yet" error
 * naming the subcommand. `plain_output_wanted` decides whether output drops decorative glyphs.
 * Enrollment's report text is printed here, while update's result is passed back unchanged.
 */
#include "corvind/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <variant>

#include "corvind/enroll_command.hpp"
#include "corvind/update_command.hpp"
#include "support/output.hpp"

namespace corvind::commands {
namespace {

std::expected<void, DaemonError> not_built(std::string_view name) {
  return std::unexpected(DaemonError::other("not built yet: " + std::string(name)));
}

}  // namespace

// True when NO_COLOR is set to any value, even an empty one, or when descriptor 1 is not a
// terminal, for instance when output is piped to a file.
bool plain_output_wanted() {
  if (std::getenv("NO_COLOR") != nullptr) return true;
  return isatty(1) == 0;
}

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(Commands command,
                                                                  std::filesystem::path config_path) {
  if (auto* enroll_args = std::get_if<EnrollArgs>(&command)) {
    auto report = co_await cmd_enroll(std::move(*enroll_args), config_path);
    // A failed enrollment returns its error as it is, and nothing is printed.
    if (!report) co_return std::unexpected(report.error());
    if (auto written = support::write_stdout(*report); !written)
      co_return std::unexpected(DaemonError::io(written.error()));
    co_return std::expected<void, DaemonError>{};
  }
  if (auto* update_args = std::get_if<UpdateArgs>(&command)) {
    auto updating = update(std::move(config_path), *update_args);
    co_return co_await std::move(updating);
  }
  // The subcommands whose operations are not built yet, named in the order of
  // the alternatives of `Commands`.
  static constexpr std::string_view kNames[] = {"setup", "enroll",    "status", "doctor",
                                                "run",   "uninstall", "update"};
  static_assert(std::size(kNames) == std::variant_size_v<Commands>);
  // The variant's active index picks the name, so an alternative with no branch above, for example
  // index 2, reports "not built yet: status".
  co_return not_built(kNames[command.index()]);
}

}  // namespace corvind::commands
