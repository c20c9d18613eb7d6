// `status` and `uninstall`: what this host is configured as, and removing the
// configuration, the identity key and the data directory.
//
// Both build their whole text and return it; neither asks a question, logs, or
// runs an external program (the service unit is left to the packaged
// uninstaller). Blocking file work for the calling task.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "corvind/cli/cli.hpp"
#include "corvind/error.hpp"

namespace corvind::commands {

// Never fails: a configuration that does not load is described in the text.
std::string status(const std::filesystem::path& config_path);

std::expected<std::string, DaemonError> uninstall(const std::filesystem::path& config_path,
                                                  const UninstallArgs& args);

// Removes `path` itself: a directory with everything below it, anything else
// (a symbolic link included) unlinked. The directory holding it is reached from
// "/" as the daemon reaches its data directory: every directory on the way
// owned by root or this user and writable by no one else unless sticky, a link
// on the way followed only when theirs; anything else is refused, naming the
// directory and what to change, before anything is removed. Below, links are
// unlinked, never followed, and every step works relative to an open
// directory, so a link swapped in while the walk runs cannot lead it elsewhere.
std::expected<void, DaemonError> remove_path_nofollow(const std::filesystem::path& path);

}  // namespace corvind::commands
