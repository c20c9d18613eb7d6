/*
 * Runs a program with three close-on-exec pipes as its standard streams and drives them from one
 * poll loop, writing the input buffer while draining standard output and error into strings until
 * every parent end is closed. A SigpipeGuard spans the loop, so a child that closes its input
 * early makes the write fail with EPIPE instead of raising a signal. The child is waited for after
 * the loop even when writing or polling failed. Errors are reported in the order write, poll, then
 * wait.
 */
#include "pipe_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace daemon_sandbox::oci {

namespace {

std::string last_error() { return support::os_error_text(errno); }

using support::UniqueFd;

// O_CLOEXEC keeps these ends out of any program spawned meanwhile; the child gets its ends only
// through SpawnOptions. On failure r and w are left unchanged.
bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Keeps SIGPIPE blocked in this thread while writing to a pipe whose reader may
// be gone, and swallows the one raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // When SIGPIPE was already pending before the guard, the destructor leaves pending signals
    // alone, so a signal raised outside the guard is not consumed.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      // With a zero timeout sigtimedwait only polls: it takes each SIGPIPE raised while the guard
      // was active and stops once none is left, so restoring the mask below cannot deliver one.
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::expected<PipeRunOutput, PipeRunFailure> run_with_pipes(const support::SpawnOptions& options,
                                                            std::string_view input) {
  using Stage = PipeRunFailure::Stage;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return std::unexpected(PipeRunFailure{Stage::Spawn, last_error()});

  support::SpawnOptions opts = options;
  opts.stdin_fd = in_r.get();
  opts.stdout_fd = out_w.get();
  opts.stderr_fd = err_w.get();
  auto child = support::Child::spawn(opts);
  // The parent's copies of the child's ends are closed right after spawning, so reads see
  // end-of-file when the child exits and writes get EPIPE once it closes its input.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!child) return std::unexpected(PipeRunFailure{Stage::Spawn, support::error_code_text(child.error())});

  PipeRunOutput result;
  std::string write_error;
  std::string collect_error;
  std::size_t written = 0;
  // With nothing to send, the child sees end-of-file at once and the loop polls only the two
  // outputs.
  if (input.empty()) in_w.reset();
  {
    SigpipeGuard guard;
    char buf[16384];
    while (in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      UniqueFd* owners[3];
      for (UniqueFd* f : {&in_w, &out_r, &err_r}) {
        if (f->get() < 0) continue;
        // Only ends still open are polled; owners maps each pollfd slot back to its UniqueFd so
        // the handler can close it.
        fds[n] = {f->get(), static_cast<short>(f == &in_w ? POLLOUT : POLLIN), 0};
        owners[n++] = f;
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        collect_error = last_error();
        // Closing every end lets the program finish instead of waiting on us.
        in_w.reset();
        out_r.reset();
        err_r.reset();
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // revents also reports hang-up and error; the following read then returns 0 or fails, and
        // the write fails, so that end is closed.
        if (fds[i].revents == 0) continue;
        UniqueFd* f = owners[i];
        if (f == &in_w) {
          // Each write resumes where the last one stopped: if 40000 of a 100000-byte input were
          // taken, this call starts at offset 40000 with 60000 bytes left.
          ssize_t w = ::write(f->get(), input.data() + written, input.size() - written);
          if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (w <= 0) {
            write_error = w < 0 ? last_error() : std::string("failed to write whole buffer");
            f->reset();
            continue;
          }
          written += static_cast<std::size_t>(w);
          // Closing stdin once everything is written gives the child end-of-file on its input.
          if (written == input.size()) f->reset();
        } else {
          ssize_t r = ::read(f->get(), buf, sizeof buf);
          if (r < 0 && errno == EINTR) continue;
          // Zero means end-of-file; any error other than EINTR also closes that end, and its
          // output so far is kept.
          if (r <= 0) {
            f->reset();
            continue;
          }
          (f == &out_r ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
      }
    }
  }
  // The child is reaped after every end is closed and the guard is gone, also when writing or
  // polling failed.
  auto status = child->wait();
  if (!write_error.empty()) return std::unexpected(PipeRunFailure{Stage::Write, write_error});
  if (!collect_error.empty()) return std::unexpected(PipeRunFailure{Stage::Wait, collect_error});
  if (!status) return std::unexpected(PipeRunFailure{Stage::Wait, support::error_code_text(status.error())});
  result.status = *status;
  return result;
}

}  // namespace daemon_sandbox::oci
