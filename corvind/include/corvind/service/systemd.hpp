// The host's service manager: renders, installs, removes and restarts the
// "corvind.service" unit by writing the unit file and running `systemctl`.
//
// `Systemd` holds only the directory its unit file lives in (the system unit
// directory unless a test redirects it); every call is independent, so one object
// may be shared by threads. Each call that runs `systemctl` blocks its calling
// thread until systemctl exits: call it from the blocking pool, or accept the stall.
// Nothing here logs; callers print the summaries and errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvind/error.hpp"

namespace corvind::systemd {

inline constexpr std::string_view kServiceName = "corvind";
inline constexpr std::string_view kUnitFileName = "corvind.service";
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kDocumentationUrl = "https://docs.velmora.dev/corvind";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual std::string name() const = 0;
  // The unit text for `exe` and `config`.
  virtual std::expected<std::string, DaemonError> render_unit(const std::filesystem::path& exe,
                                                              const std::filesystem::path& config) const = 0;
  // Writes the unit, reloads the manager, enables and starts the service.
  virtual std::expected<std::string, DaemonError> install(const std::filesystem::path& exe,
                                                          const std::filesystem::path& config) = 0;
  // Stops and disables the service and removes the unit file.
  virtual std::expected<std::string, DaemonError> uninstall() = 0;
  virtual std::expected<std::string, DaemonError> restart() = 0;
};

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(std::filesystem::path unit_dir = std::filesystem::path(kSystemUnitDir));

  const std::filesystem::path& unit_path() const { return unit_path_; }

  std::string name() const override;
  // Refuses (DaemonError::Other) a path that the unit's ExecStart line cannot carry
  // verbatim: empty, not UTF-8, or holding whitespace, a quote, a backslash, "%",
  // "$" or a control character. systemd would split such a path, expand "%" and
  // "$" in it, or (a line feed) read the rest as further directives of a unit that
  // runs as root.
  std::expected<std::string, DaemonError> render_unit(const std::filesystem::path& exe,
                                                      const std::filesystem::path& config) const override;
  std::expected<std::string, DaemonError> install(const std::filesystem::path& exe,
                                                  const std::filesystem::path& config) override;
  std::expected<std::string, DaemonError> uninstall() override;
  std::expected<std::string, DaemonError> restart() override;

 private:
  std::filesystem::path unit_dir_;
  std::filesystem::path unit_path_;
};

// Runs "systemctl" (found on this process's PATH) with `args`, standard streams
// inherited, and waits for it. Fails when it cannot be started or waited for, or
// when it does not exit with status 0.
std::expected<void, DaemonError> run_systemctl(const std::vector<std::string>& args);

// `args` as a bracketed list of quoted strings: ["enable", "--now", "corvind.service"].
std::string render_arg_list(const std::vector<std::string>& args);

}  // namespace corvind::systemd
