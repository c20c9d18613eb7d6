/*
 * Reports the daemon's configured state and removes its files on uninstall. status() loads the
 * config and describes owner, mode, detected isolation and identity key, or says how to configure
 * when loading fails. uninstall() builds its path list from the config, or from a fixed data
 * directory when there is none. It checks that every present path can be reached through trusted
 * parent directories before removing any. Removal works on directory descriptors: open_entry opens
 * the parent, then remove_entry_at and remove_contents recurse down from it without following
 * symbolic links.
 */
#include "corvind/commands/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "corvind/config/config.hpp"
#include "corvind/commands/enroll.hpp"
#include "enroll/identity.hpp"
#include "sandbox/probe.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace corvind::commands {
namespace {

namespace fs = std::filesystem;

std::string owner_line_value(const std::optional<wsproto::OrgId>& org) {
  return org ? owner_text(*org) : "not enrolled";
}

// Same order of preference as the setup plan: KVM, then user namespaces, then the process backend.
std::string isolation_text() {
  const daemon_sandbox::IsolationCaps caps = daemon_sandbox::detect_isolation_caps();
  if (caps.has_kvm) return "microVM (hardware-isolated)";
  if (caps.has_userns) return "container (cgroups + user namespaces)";
  return "process backend - workspaces are NOT sandbox-isolated on this host";
}

// A missing file is reported as absent, with its path, before any load is tried; a loaded key
// shows the first 16 characters of its fingerprint.
std::string identity_text(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "absent (" + path.string() + ")";
  auto key = enroll::identity::load(path.string());
  if (!key) return "present but unreadable: " + key.error().message();
  return "present (fp " + enroll::key_fingerprint(*key).substr(0, 16) + ")";
}

// Declared ahead because remove_contents and remove_entry_at call each other, one level per nested
// directory.
int remove_entry_at(int parent, const char* name);

// Removes everything inside the open directory `dir`.
int remove_contents(int dir) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and dir stays open for the removals below.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  // Names first, removals after: the listing is not disturbed by its own edits.
  std::vector<std::string> names;
  for (;;) {
    // Cleared so that a null from readdir can tell the end of the listing (errno still 0) from a
    // read error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return read_err;
  for (const auto& n : names) {
    // The first failing entry stops the loop and its errno is returned; entries already removed
    // stay removed.
    if (const int err = remove_entry_at(dir, n.c_str()); err != 0) return err;
  }
  return 0;
}

// Removes one entry of parent and returns 0 or an errno, counting an entry that is already gone as
// removed. A directory is emptied and then removed; anything else, symbolic links included, is
// unlinked itself and never what it points to.
int remove_entry_at(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    // If the name has become a link, O_NOFOLLOW fails the open with ELOOP; if it has become a
    // file, O_DIRECTORY fails it with ENOTDIR. Both cases fall through to a plain unlink.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      support::UniqueFd dir(fd);
      if (const int err = remove_contents(dir.get()); err != 0) return err;
      if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      return 0;
    }
    // Swapped for a link or a file since the look: unlink whatever is there now.
    if (errno != ELOOP && errno != ENOTDIR) return errno == ENOENT ? 0 : errno;
  }
  if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Whoever may change a directory above `path` could swap it for a link to a
// tree of their choosing between the look and the removal: such a directory
// is named with what to change, and nothing is removed.
DaemonError removal_refused(const fs::path& path, const support::DirectoryRefusal& r) {
  using Reason = support::DirectoryRefusal::Reason;
  const std::string shown = support::utf8_lossy(path.native());
  const std::string dir = support::utf8_lossy(r.dir.native());
  // An I/O failure during the walk has no fix to suggest, so only the directory and the error are
  // reported.
  if (r.reason == Reason::Io) return DaemonError::io_text(dir + ": " + support::error_code_text(r.error));
  // For euid 1000 the message names "uid 1000 or root" as acceptable owners and suggests chown to
  // uid 1000; for root both read "root".
  const uid_t me = ::geteuid();
  const std::string who = me == 0 ? "root" : "uid " + std::to_string(me) + " or root";
  const std::string by_hand = ", or remove " + shown + " as that directory's owner";
  std::string why;
  switch (r.reason) {
    case Reason::ForeignOwner:
      why = "owned by uid " + std::to_string(r.owner) + ", not by " + who + "; chown it to " +
            (me == 0 ? std::string("root") : "uid " + std::to_string(me)) + by_hand;
      break;
    case Reason::ForeignLink:
      why = "a symbolic link owned by uid " + std::to_string(r.owner) + ", not by " + who +
            "; replace it with the directory it names" + by_hand;
      break;
    case Reason::Writable: {
      char mode[8];
      // Only the permission and special bits are shown, as four octal digits such as 0777; the
      // eight-byte buffer holds those and the terminator.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode & 07777));
      why = std::string("writable by group or others and not sticky (mode ") + mode + "); chmod go-w it" + by_hand;
      break;
    }
    case Reason::Io:
      break;
  }
  return DaemonError::other("refusing to remove " + shown + ": " + dir + ": " + why);
}

// "var/lib/daemon" is relative and "/var/.." normalizes to "/", so both are refused;
// "/var/lib/daemon" passes.
bool is_root_or_relative(const fs::path& p) {
  return p.is_relative() || p.lexically_normal() == "/";
}

// The directory holding `path`, reached by the trusted walk, and the name of
// `path` in it.
struct Entry {
  support::UniqueFd dir;
  std::string name;
};

// Trailing slashes are dropped first, so "/var/lib/daemon/" gives parent "/var/lib" and name
// "daemon", and a bare name uses "." as its parent. "/", "." and ".." have no name to remove and
// fail with EINVAL before any directory is opened.
std::expected<Entry, DaemonError> open_entry(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(DaemonError::io(EINVAL));
  fs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = support::open_trusted_directory(parent, false, support::TrustedTarget::Passage);
  if (!dir) return std::unexpected(removal_refused(path, dir.error()));
  return Entry{std::move(*dir), std::move(name)};
}

}  // namespace

// Removes path relative to its parent, which is opened by the trusted walk, without following a
// final symbolic link. Unlike remove_entry_at, a path that is already missing is an error here,
// raised by the first fstatat.
std::expected<void, DaemonError> remove_path_nofollow(const fs::path& path) {
  auto entry = open_entry(path);
  if (!entry) return std::unexpected(entry.error());
  const int dir = entry->dir.get();
  const char* name = entry->name.c_str();
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(DaemonError::io(errno));
  if (const int err = remove_entry_at(dir, name); err != 0) return std::unexpected(DaemonError::io(err));
  return {};
}

// Never fails: a config that cannot be loaded is shown as not configured, with the load error and
// the setup command as the fix.
std::string status(const fs::path& config_path) {
  std::string out = "daemon daemon status\n";
  out += "  config:   " + config_path.string() + "\n";
  auto config = Config::load(config_path);
  if (!config) {
    out += "  state:    not configured\n";
    out += "  reason:   " + config.error().message() + "\n";
    out += "  fix:      run `corvind setup`\n";
    return out;
  }
  out += "  state:    configured\n";
  out += "  owner:    " + owner_line_value(config->org) + "\n";
  out += "  mode:     " + std::string(support::debug_name(config->mode)) + "\n";
  out += "  isolation: " + isolation_text() + "\n";
  out += "  relay:    " + config->relay_url + "\n";
  out += "  identity: " + identity_text(config->identity_path) + "\n";
  out += "  data dir: " + config->data_dir.string() + "\n";
  return out;
}

// Lists or removes the config, the identity key and the data directory. dry_run takes precedence
// over yes, and with neither flag the present paths are listed as skipped. Without a loadable
// config, only the config path and /var/lib/daemon are considered, so a custom data directory or
// key path is left alone.
std::expected<std::string, DaemonError> uninstall(const fs::path& config_path,
                                                  const UninstallArgs& args) {
  std::string out =
      args.dry_run ? "uninstall plan (dry-run — nothing will change):\n" : "uninstalling daemon:\n";
  auto config = Config::load(config_path);
  std::vector<fs::path> paths{config_path};
  if (config) {
    // The data directory is removed as a whole tree: a value that names the root
    // or depends on the working directory is refused before anything is touched.
    if (is_root_or_relative(config->data_dir)) {
      return std::unexpected(DaemonError::other("refusing to remove data_dir " +
                                                support::quoted(config->data_dir.string()) +
                                                ": it must be an absolute path other than /"));
    }
    paths.push_back(config->identity_path);
    paths.push_back(config->data_dir);
  } else {
    // The same data directory that setup's default config names.
    paths.emplace_back("/var/lib/daemon");
  }

  out += "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n";
  if (config && config->mode == support::IsolationMode::Kernel) {
    out += "  • kernel mode detected:\n";
    out += "      - unload qz_guard.ko (rmmod) and remove the DKMS source package\n";
    out += "      - remove the MOK key enrolled for module signing (mokutil --delete)\n";
    out += "      (these are described in M0; performed by the packaged uninstaller in M4)\n";
  }
  // Every path is reached as it will be removed before any is: a refusal
  // leaves the configuration in place, which still names what to remove once
  // the directory has been fixed.
  const bool removing = args.yes && !args.dry_run;
  std::vector<fs::path> present;
  for (const auto& p : paths) {
    struct stat st;
    // A path that cannot be stat'ed is treated as absent and left out of the list.
    if (::stat(p.c_str(), &st) != 0) continue;
    if (removing) {
      // Only the parent walk is checked here; the opened directory is dropped, and
      // remove_path_nofollow opens it again at removal time.
      if (auto entry = open_entry(p); !entry) return std::unexpected(entry.error());
    }
    present.push_back(p);
  }
  for (const auto& p : present) {
    if (args.dry_run) {
      out += "  • would remove " + p.string() + "\n";
    } else if (args.yes) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;  // went with a path before it
      if (auto removed = remove_path_nofollow(p); !removed) return std::unexpected(removed.error());
      out += "  • removed " + p.string() + "\n";
    } else {
      out += "  • skipped " + p.string() + " (pass --yes to remove, or --dry-run to preview)\n";
    }
  }
  if (args.yes && !args.dry_run) out += "  done. re-run `corvind setup` to reinstall.\n";
  return out;
}

}  // namespace corvind::commands
