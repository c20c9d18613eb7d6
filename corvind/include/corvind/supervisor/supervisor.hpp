// The supervisor: the long-running half of `corvind run`. It builds the run-time
// state (configuration, identity key, sandbox backend, audit log), tells the
// service manager it is ready, and serves relay sessions one at a time,
// reconnecting with a growing back-off, until SIGTERM or SIGINT.
//
// The `run` command owns the one Supervisor for the whole run and lends it to
// every session. The serving loop, each session, the control loop and the
// in-process heartbeat loop all run on the `run` command's own task; tasks they
// start (development relay, data streams, auto-update) get reference-counted
// shares or copies, never the Supervisor itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvind/supervisor/audit.hpp"
#include "corvind/supervisor/drains.hpp"
#include "corvind/config/config.hpp"
#include "corvind/error.hpp"
#include "enroll/identity.hpp"
#include "sandbox/sandbox.hpp"
#include "wsproto/control.hpp"

namespace corvind::supervisor {

// The outcome of one relay session: true when the tunnel went down, false when
// the session itself saw the shutdown signal; an error when it failed before it
// could serve.
using SessionResult = std::expected<bool, DaemonError>;

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};

class Supervisor {
 public:
  // The supervisor start: validates `config`, obtains the identity key (loaded,
  // or an ephemeral one when no key file is there), builds the sandbox backend,
  // opens the audit log and logs "supervisor initialized". On a failure what was
  // built is released (key wiped, backend dropped) before the error returns.
  static std::expected<Supervisor, DaemonError> create(Config config);

  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept = default;

  const Config& config() const { return config_; }
  daemon_sandbox::Sandbox& backend() { return *backend_; }
  const enroll::IdentityKey& identity() const { return identity_; }
  audit::AuditLog& audit() { return audit_; }
  wsproto::IsolationTier tier() const;
  // The connections of past sessions whose close still drains.
  Drains& drains() { return *drains_; }

 private:
  Supervisor(Config config, enroll::IdentityKey identity,
             std::unique_ptr<daemon_sandbox::Sandbox> backend, audit::AuditLog audit)
      : config_(std::move(config)),
        identity_(std::move(identity)),
        backend_(std::move(backend)),
        audit_(std::move(audit)) {}

  Config config_;
  enroll::IdentityKey identity_;
  std::unique_ptr<daemon_sandbox::Sandbox> backend_;
  audit::AuditLog audit_;
  std::unique_ptr<Drains> drains_ = std::make_unique<Drains>();
};

// Serves until the shutdown signal and runs the shutdown sequence: READY=1,
// STATUS=serving, the auto-update decision, the serving loop, the auto-update
// task stopped, STOPPING=1, "supervisor shut down cleanly". Consumes the
// Supervisor, which is released (key wiped, audit log closed) before returning.
boost::asio::awaitable<void> run(Supervisor supervisor);

// True when sessions run against the in-process development relay: `dev` set,
// or a relay URL that begins with "mock://".
bool uses_in_process_relay(const Config& config);

// `url` without a "user:password@" part in its authority, for logs.
std::string url_for_log(std::string_view url);

// The back-off after `current`: twice as long, at most kMaxBackoff.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// What a session tells the serving loop while it runs: once `running` is set,
// the session handles the shutdown signal itself and must not be abandoned
// (its teardown would be cut short); before that it is still connecting and a
// shutdown drops it.
struct SessionProgress {
  bool running = false;
  // Set by the serving loop just before it drops a session that is still
  // connecting: the failure that the cancellation then causes is not the
  // session's to report.
  bool abandoned = false;
};

// The serving loop's collaborators, injectable so tests control time and sessions.
struct ServeHooks {
  std::function<boost::asio::awaitable<SessionResult>(SessionProgress*)> session;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<boost::asio::awaitable<void>()> shutdown;
};

// One relay session after another, with the back-off 1, 2, 4, ... 30 s between
// them (never reset), until the shutdown signal. Logs "tunnel down;
// reconnecting" and "session error; retrying" with the back-off it then sleeps.
boost::asio::awaitable<void> serve_loop(ServeHooks hooks);

// One relay session, in-process or real, chosen by the configuration. Both
// objects are the caller's and outlive the session.
boost::asio::awaitable<SessionResult> run_session(Supervisor* supervisor, SessionProgress* progress);

// The periodic self-update task, while it runs. stop() cancels it at its next
// wait; nobody waits for it to finish.
class AutoUpdateHandle {
 public:
  virtual ~AutoUpdateHandle() = default;
  virtual void stop() = 0;
};

// The auto-update decision: logs why no task starts (auto_update off, or the
// in-process relay), or starts `auto_update_task` and returns its handle.
std::unique_ptr<AutoUpdateHandle> spawn_auto_update(const Config& config);

}  // namespace corvind::supervisor
