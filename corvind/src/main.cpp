// Process entry: prepares the C runtime, builds the asynchronous runtime and
// drives the main body on the main thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "corvind/entry.hpp"
#include "support/connection_threads.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace {

// Each closed standard descriptor is reopened on /dev/null, so that nothing we
// open later lands on 0, 1 or 2 by accident. Returns the errno of a failure:
// carrying on then could send our output into a file opened later.
int reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = support::retry_eintr([] { return open("/dev/null", O_RDWR); });
    if (opened < 0) return errno;
    if (opened == fd) continue;
    const int moved = support::retry_eintr([&] { return dup2(opened, fd); });
    const int err = errno;
    close(opened);
    if (moved != fd) return err;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int err = reopen_closed_std_fds(); err != 0) {
    support::write_stderr("corvind: cannot reopen a closed standard descriptor on /dev/null: " +
                          support::os_error_text(err) + "\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  std::optional<std::string_view> workers_value;
  if (const char* v = std::getenv(std::string(support::kWorkerThreadsVar).c_str())) workers_value = v;
  auto workers = support::worker_count_for(workers_value);
  if (!workers) {
    support::write_stderr(workers.error() + "\n");
    std::abort();
  }

  // The runtime lives as long as the process. The relay connections' threads
  // may still hold work bound to its event loops when the main body is done
  // (a completion for a task's strand, handed over as a connection ends), and
  // such work reaches into its loop when it runs or goes: those threads stop
  // first, then the runtime's own, and no loop is ever destroyed, so nothing
  // any thread still holds can reach a loop that is gone.
  static support::Runtime* runtime = nullptr;
  try {
    runtime = new support::Runtime(*workers);
  } catch (const std::exception& e) {
    support::write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    std::abort();
  }
  support::Runtime::set_current(runtime);

  corvind::block_on_main(*runtime, corvind::main_async(argc, argv));
  support::stop_connection_threads();
  runtime->shutdown();
  support::Runtime::set_current(nullptr);
  return 0;
}
