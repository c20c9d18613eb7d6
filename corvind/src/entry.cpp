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

// The main context's run ends with the body, not once the context runs out of
// work: an operation the body started and left behind (a completion that a
// connection's or a data thread still owes it, after the session has ended)
// would otherwise hold the exit until it came, for as long as that thread took
// on a loaded machine. What still waits on the context is never run, like the
// work left on the other threads when they stop.
void block_on_main(support::Runtime& runtime, boost::asio::awaitable<void> body) {
  auto& ctx = runtime.main_context();
  boost::asio::co_spawn(ctx, std::move(body), [&ctx](std::exception_ptr e) {
    if (!e) {
      ctx.stop();
      return;
    }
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
  ctx.run();
}

}  // namespace corvind
