#include "corvind/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "corvind/cli/cli.hpp"
#include "corvind/commands/dispatch.hpp"
#include "support/log.hpp"
#include "support/check.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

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

void block_on_main(support::Runtime& runtime, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(runtime.main_context(), std::move(body), [](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    // A detached completion would drop the exception and the process would end
    // with status 0 as if the command had succeeded.
    support::detail::check_failed("no exception escapes the main body", what.c_str(), __FILE__,
                                  __LINE__);
  });
  runtime.main_context().run();
}

}  // namespace corvind
