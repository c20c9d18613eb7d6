/*
 * Enrolls this host with the control plane using a single-use token and reports the outcome as
 * text. `run_enroll` loads the config and identity key, exchanges the token through `EnrollFlow`,
 * saves the returned daemon and org ids into the config and then tries to install a service.
 * `EnrollEnvironment` can replace the HTTPS client, the executable lookup and the service
 * installer. `cmd_enroll` runs this blocking work on the runtime's blocking pool when a runtime is
 * current, and inline otherwise.
 */
#include "corvind/commands/enroll.hpp"

#include <cstdlib>
#include <functional>
#include <system_error>

#include "corvind/config/config.hpp"
#include "enroll/flow.hpp"
#include "enroll/host_facts.hpp"
#include "enroll/identity.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/version.hpp"

namespace corvind::commands {
namespace {

constexpr std::string_view kEnrollLogTarget = "corvind::commands";

std::string no_config_text(const std::filesystem::path& path) {
  return "no config at " + path.string() + "; run `corvind setup` first";
}

std::string device_link_text() {
  return "device-link enrollment is not yet available; enroll with a single-use token: `corvind "
         "enroll --token " +
         std::string(enroll::kEnrollTokenPrefix) + "...`";
}

std::expected<std::filesystem::path, DaemonError> proc_self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(DaemonError::io(ec));
  return p;
}

std::string service_line(const std::filesystem::path& config_path, const EnrollEnvironment& env) {
  const bool no_service =
      env.no_service.value_or(std::getenv("DAEMON_NO_SERVICE") != nullptr);
  if (no_service) {
    return "  service:  skipped (DAEMON_NO_SERVICE) - supervise `corvind run` yourself\n";
  }
  auto exe = env.current_exe ? env.current_exe() : proc_self_exe();
  // Each branch below overwrites this placeholder error before it is read.
  std::expected<std::string, DaemonError> installed = std::unexpected(DaemonError::other(""));
  if (!exe) {
    installed = std::unexpected(exe.error());
  } else if (env.service != nullptr) {
    installed = env.service->install(*exe, config_path);
  } else {
    systemd::Systemd manager;
    installed = manager.install(*exe, config_path);
  }
  // A failed install still yields a report line, so enrollment succeeds and the reason is shown to
  // the operator.
  if (installed) return "  service:  " + *installed + "\n";
  return "  service:  not auto-started (" + installed.error().message() +
         ") - re-run as root, or supervise with `corvind run`\n";
}

}  // namespace

std::string owner_text(const wsproto::OrgId& org) {
  // A personal org shows its user id in parentheses; any other org shows `org <id>`.
  if (auto user = org.personal_user_id()) return "personal (" + std::string(*user) + ")";
  return "org " + org.as_str();
}

std::expected<std::string, DaemonError> run_enroll(EnrollArgs args,
                                                   const std::filesystem::path& config_path,
                                                   const EnrollEnvironment& env) {
  // The command holds the only copy of the token; the exchange borrows it.
  std::optional<support::SecretBytes> token = std::move(args.token);
  // Moving out of an optional leaves it engaged with a moved-from value, so it is reset to leave
  // the arguments holding no token.
  args.token.reset();

  auto loaded = Config::load(config_path);
  // The config is checked before the token, so a host without a config is told to run setup even
  // when no token was given.
  if (!loaded) return std::unexpected(DaemonError::other(no_config_text(config_path)));
  Config config = std::move(*loaded);

  if (!token) return std::unexpected(DaemonError::other(device_link_text()));

  const std::string identity_path = config.identity_path.string();
  auto key = enroll::identity::load(identity_path);
  if (!key) {
    return std::unexpected(DaemonError::other("load identity " + identity_path + ": " +
                                              key.error().message() +
                                              "; run `corvind setup` first"));
  }

  const enroll::HostFacts facts = enroll::collect_host_facts(config.mode, support::kVersion);
  std::string pubkey_b64 = key->public_key_b64();
  auto client = env.client ? env.client : std::make_shared<const enroll::HttpsClient>();
  std::string base = config.control_plane_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string fingerprint = enroll::key_fingerprint(*key);

  enroll::EnrollFlow flow(std::move(base), std::move(pubkey_b64), std::move(fingerprint),
                          std::move(client));
  auto linked = flow.enroll_with_token(token->view(), facts);
  // The token is dropped as soon as the exchange returns, before its result is checked.
  token.reset();
  if (!linked) return std::unexpected(DaemonError::other(linked.error().message()));

  const std::string daemon_text = linked->daemon_id.to_string();
  const std::string& org_text = linked->org_id.as_str();
  config.daemon_id = linked->daemon_id;
  config.org = linked->org_id;
  if (auto saved = config.save(config_path); !saved) {
    // The token is spent and the control plane now knows this host by these ids:
    // put them where the operator can find them before reporting the failure.
    support::log::warn(kEnrollLogTarget,
                       "enrolled, but the configuration could not be saved; add these ids to it "
                       "by hand",
                       {support::log::Field("daemon", daemon_text),
                        support::log::Field("org", org_text),
                        support::log::Field("path", config_path.string()),
                        support::log::Field("error", saved.error().message())});
    return std::unexpected(saved.error());
  }

  std::string report = "enrolled (token path, burned on use):\n";
  report += "  daemon:   " + daemon_text + "\n";
  report += "  owner:    " + owner_text(linked->org_id) + "\n";
  report += "  wrote:    " + config_path.string() + "\n";
  // Service installation runs last, after the config is saved, and its failure does not fail
  // enrollment.
  report += service_line(config_path, env);
  return report;
}

namespace {
using EnrollJob = std::function<std::expected<std::string, DaemonError>()>;

EnrollJob enroll_job(std::shared_ptr<std::pair<EnrollArgs, std::filesystem::path>> state) {
  // Calling the job moves the arguments out of the shared pair, so only its first call receives
  // them.
  return [state] { return run_enroll(std::move(state->first), state->second); };
}
}  // namespace

boost::asio::awaitable<std::expected<std::string, DaemonError>> cmd_enroll(
    EnrollArgs args, std::filesystem::path config_path) {
  support::Runtime* rt = support::Runtime::current();
  // With no current runtime, enrollment blocks the calling thread.
  if (rt == nullptr) co_return run_enroll(std::move(args), config_path);
  // GCC 12 destroys a temporary inside a co_await expression twice, so the job is
  // a named variable holding only a pointer to the arguments.
  auto state = std::make_shared<std::pair<EnrollArgs, std::filesystem::path>>(std::move(args),
                                                                               std::move(config_path));
  EnrollJob job = enroll_job(std::move(state));
  // The token exchange and the file writes run on the blocking pool rather than on the awaiting
  // executor.
  auto result = co_await support::run_blocking(rt->blocking_pool(), job);
  co_return result;
}

}  // namespace corvind::commands
