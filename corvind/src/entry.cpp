#include "corvind/entry.hpp"

#include <cstdio>
#include <cstdlib>

#include "corvind/cli.hpp"
#include "corvind/commands.hpp"
#include "support/log.hpp"
#include "support/output.hpp"

namespace corvind {

std::string error_report(const DaemonError& error) { return "corvind: " + error.message() + "\n"; }

boost::asio::awaitable<void> main_async(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  support::log::init_from_env();
  auto result = co_await commands::dispatch(std::move(cli.command), std::move(cli.config));
  if (!result) {
    std::fflush(stdout);
    {
      // Hold the output lock so no log line lands between flush and exit.
      std::lock_guard lock(support::stdout_lock());
      support::write_stderr(error_report(result.error()));
    }
    std::_Exit(1);
  }
}

}  // namespace corvind
