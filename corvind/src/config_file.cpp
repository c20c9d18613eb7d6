// Reading the configuration file, and replacing it atomically.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "corvind/config.hpp"
#include "support/os_error.hpp"
#include "support/file_sync.hpp"
#include "support/hex.hpp"
#include "support/output.hpp"
#include "support/text.hpp"

namespace corvind {

namespace {

namespace fs = std::filesystem;

// A path shown in a message: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const fs::path& p) {
  const std::string& raw = p.native();
  if (support::is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 1;
    for (std::size_t n = 4; n >= 1; --n) {
      if (i + n <= raw.size() && support::is_valid_utf8(std::string_view(raw).substr(i, n))) {
        len = n;
        break;
      }
      if (n == 1) len = 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

DaemonError permission_refused(const fs::path& what) {
  return DaemonError::other("permission denied writing " + display_path(what) +
                            " - that path needs root. Re-run with sudo (e.g. `sudo corvind setup`), "
                            "or point `--config` at a path you own.");
}

DaemonError file_error(int err, const fs::path& what) {
  if (err == EACCES || err == EPERM) return permission_refused(what);
  return DaemonError::io(err);
}

std::string random_suffix() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness, not secrecy: the O_EXCL open below catches any collision.
    const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    std::memcpy(bytes, &seed, sizeof bytes < sizeof seed ? sizeof bytes : sizeof seed);
  }
  return support::to_hex(std::span<const std::uint8_t>(bytes));
}

// Writes `text` to a new file beside `target` and renames it over `target`.
// The old file keeps its content until the rename, so a full disk or a kill
// part-way leaves either the old file or the new one, never a torn one.
// A refused permission names `shown`, the path the caller asked to write, even
// when `target` is where a symbolic link there leads.
std::expected<void, DaemonError> replace_file(const fs::path& target, const fs::path& shown,
                                              std::string_view text) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  struct stat old {};
  bool existed = false;
  if (::stat(target.c_str(), &old) == 0) {
    existed = true;
    if (S_ISDIR(old.st_mode)) return std::unexpected(DaemonError::io(EISDIR));
    // Replacing by rename needs only the directory to be writable; keep the
    // refusal a write in place would meet for a file we may not write.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return std::unexpected(file_error(errno, shown));
  } else if (errno != ENOENT) {
    return std::unexpected(file_error(errno, shown));
  }

  fs::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tmp = dir / ("." + target.filename().native() + ".tmp-" + random_suffix());
    // O_EXCL never follows a symlink planted at the temporary name; a new file
    // gets 0666 less the umask, like the file a write in place would create.
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0 && errno != EEXIST) return std::unexpected(file_error(errno, shown));
  }
  if (fd.get() < 0) return std::unexpected(DaemonError::io(EEXIST));

  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(file_error(err, shown));
  };
  if (existed) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return fail(errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (!support::write_all(fd.get(), text)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename is durable only once the directory itself is on disk.
  if (int err = support::sync_directory(dir.string()); err != 0)
    return std::unexpected(DaemonError::io(err));
  return {};
}

// The file a save replaces: a symbolic link at the configured path is followed,
// so the link stays and its target gets the new content, as with a write in place.
fs::path resolve_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

}  // namespace

std::expected<Config, DaemonError> Config::load(const fs::path& path) {
  auto read_error = [&](const std::string& what) {
    return std::unexpected(DaemonError::config("read " + display_path(path) + ": " + what));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(support::os_error_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(support::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!support::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");

  auto config = from_toml(text);
  if (!config)
    return std::unexpected(DaemonError::config("parse " + display_path(path) + ": " + config.error()));
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<void, DaemonError> Config::save(const fs::path& path) const {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Missing directories get 0777 less the umask.
    fs::create_directories(parent, ec);
    if (ec) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return std::unexpected(permission_refused(parent));
      return std::unexpected(DaemonError::io(ec));
    }
  }
  auto text = to_toml();
  if (!text) return std::unexpected(text.error());
  return replace_file(resolve_target(path), path, *text);
}


}  // namespace corvind
