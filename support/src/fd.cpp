#include "support/fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::not_regular_file: return "not a regular file";
      case FileErrc::too_large: return "file too large";
      case FileErrc::symbolic_link: return "is a symbolic link (not followed)";
      case FileErrc::hard_link: return "has more than one hard link (not written through)";
      case FileErrc::foreign_owner: return "is owned by another user";
    }
    return "unknown file error";
  }
};

std::error_code last_error() { return errno_code(errno); }

std::unexpected<std::error_code> fail(std::error_code ec) { return std::unexpected(ec); }

// A name for a temporary file: uniqueness, not secrecy (the O_EXCL open catches
// any collision).
std::string random_suffix() {
  std::uint8_t bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    std::memcpy(bytes, &seed, sizeof bytes < sizeof seed ? sizeof bytes : sizeof seed);
  }
  return to_hex(std::span<const std::uint8_t>(bytes));
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
  const int r = ::close(release());
  if (r != 0 && errno != EINTR) return fail(last_error());
  return {};
}

std::expected<UniqueFd, std::error_code> open_fd(const fs::path& path, int flags, mode_t mode) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode); });
  if (fd < 0) return fail(last_error());
  return UniqueFd(fd);
}

std::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t len) {
  const ssize_t n = retry_eintr([&] { return ::read(fd, buf, len); });
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return fail(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::error_code> sync_fd(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(last_error());
  return {};
}

std::expected<UniqueFd, std::error_code> open_regular_file(const fs::path& path) {
  // Checking first keeps us from opening a device at all (an open can have
  // effects of its own); checking the descriptor closes the race with a path
  // swapped in between, and O_NONBLOCK keeps even that open from waiting on a FIFO.
  struct stat st {};
  auto refuse = [](mode_t mode) {
    return fail(S_ISDIR(mode) ? errno_code(EISDIR) : make_error_code(FileErrc::not_regular_file));
  };
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  if (::fstat(fd->get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  // Reads of a regular file ignore O_NONBLOCK; clear it anyway so that the
  // descriptor behaves as an ordinary one wherever it goes next.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_error());
  return fd;
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<UniqueFd, std::error_code> open_regular_guarded(const fs::path& path, int flags, mode_t mode,
                                                              bool allow_char_device) {
  const std::string name = path.filename().native();
  if (name.empty()) return fail(errno_code(EISDIR));
  auto dir = open_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!dir) return fail(dir.error());
  struct stat dir_st {};
  if (::fstat(dir->get(), &dir_st) != 0) return fail(last_error());
  const bool private_dir = private_directory(dir_st);

  auto open_at = [&](int extra) {
    return retry_eintr(
        [&] { return ::openat(dir->get(), name.c_str(), flags | extra | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode); });
  };
  bool followed = false;
  int raw = open_at(O_NOFOLLOW);
  if (raw < 0) {
    // ELOOP also comes from too many links on the way to the last component,
    // ENXIO from a FIFO without a reader or a socket: name what is there.
    const int err = errno;
    struct stat st {};
    if ((err != ELOOP && err != ENXIO) || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno_code(err));
    if (!S_ISLNK(st.st_mode)) return fail(make_error_code(FileErrc::not_regular_file));
    // Only we or root could have made this link, and no one else can swap it
    // before the open below: the directory is private.
    if (!private_dir || !trusted_owner(st.st_uid)) return fail(make_error_code(FileErrc::symbolic_link));
    raw = open_at(0);
    if (raw < 0) return fail(last_error());
    followed = true;
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode) && !(allow_char_device && S_ISCHR(st.st_mode)))
    return fail(make_error_code(FileErrc::not_regular_file));
  // A second name made by someone else (fs.protected_hardlinks off) would have
  // us write through to whatever file it names. What an operator's link leads
  // to is the operator's choice.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !private_dir && !followed)
    return fail(make_error_code(FileErrc::hard_link));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(last_error());
  return fd;
}

std::expected<UniqueFd, std::error_code> open_directory(const fs::path& path) {
  return open_fd(path, O_RDONLY | O_DIRECTORY);
}

std::expected<UniqueFd, std::error_code> make_directory_at(int dir_fd, const std::string& name, mode_t mode) {
  // Never group- or world-writable, whatever the umask: such a directory would
  // be refused on the next walk.
  const mode_t made = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (retry_eintr([&] { return ::mkdirat(dir_fd, name.c_str(), made); }) != 0 && errno != EEXIST)
    return fail(last_error());
  const int fd = retry_eintr(
      [&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); });
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  // A link opened with O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR (or ELOOP).
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return fail(make_error_code(FileErrc::symbolic_link));
  return fail(errno_code(err));
}

namespace {

// Permission bits of a directory made for the daemon: never writable by group
// or others, before the umask takes more away.
constexpr mode_t kPrivateDirMode = 0755;

// Symbolic links followed in one walk, as the kernel's own limit.
constexpr int kMaxLinks = 40;

std::string working_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The components of `path` in order, without "." and empty ones.
void push_components(std::deque<std::string>& out, const fs::path& path, bool front) {
  std::vector<std::string> parts;
  for (const auto& c : path.relative_path())
    if (!c.empty() && c != ".") parts.push_back(c.native());
  if (front)
    out.insert(out.begin(), parts.begin(), parts.end());
  else
    out.insert(out.end(), parts.begin(), parts.end());
}

}  // namespace

std::expected<void, std::error_code> create_private_directories(const fs::path& path) {
  fs::path at = path.is_absolute() ? path.root_path() : fs::path();
  for (const auto& c : path.relative_path()) {
    if (c.empty()) continue;
    at /= c;
    if (c == "." || c == "..") continue;
    if (retry_eintr([&] { return ::mkdir(at.c_str(), kPrivateDirMode); }) != 0 && errno != EEXIST)
      return fail(last_error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(errno_code(ENOTDIR));
  return {};
}

std::expected<UniqueFd, DirectoryRefusal> open_trusted_directory(const fs::path& path, bool create,
                                                                 TrustedTarget target_rule) {
  fs::path shown = "/";
  auto refuse = [&](DirectoryRefusal::Reason reason) {
    DirectoryRefusal r;
    r.reason = reason;
    r.dir = shown;
    return r;
  };
  auto io = [&](int err) {
    auto r = refuse(DirectoryRefusal::Reason::Io);
    r.error = errno_code(err);
    return std::unexpected(std::move(r));
  };

  std::deque<std::string> todo;
  if (path.is_relative()) {
    const std::string cwd = working_directory();
    if (cwd.empty()) return io(errno == 0 ? ENOENT : errno);
    push_components(todo, cwd, false);
  }
  push_components(todo, path, false);

  auto open_root = [] {
    return retry_eintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  };
  UniqueFd dir(open_root());
  if (!dir.valid()) return io(errno);
  int links = 0;
  for (;;) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return io(errno);
    const bool target = todo.empty();
    if (!trusted_owner(st.st_uid)) {
      auto r = refuse(DirectoryRefusal::Reason::ForeignOwner);
      r.owner = st.st_uid;
      r.target = target;
      return std::unexpected(std::move(r));
    }
    // A sticky directory lets others add entries but not rename or remove
    // ours: enough on the way, not for the directory that is used.
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool private_wanted = target && target_rule == TrustedTarget::Private;
    if (writable && (private_wanted || (st.st_mode & S_ISVTX) == 0)) {
      auto r = refuse(DirectoryRefusal::Reason::Writable);
      r.mode = st.st_mode & 07777;
      r.target = target;
      return std::unexpected(std::move(r));
    }
    if (target) return dir;

    const std::string name = todo.front();
    todo.pop_front();
    auto open_at = [&] {
      return retry_eintr([&] {
        return ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
      });
    };
    int fd = open_at();
    if (fd < 0 && errno == ENOENT && create && name != "..") {
      if (retry_eintr([&] { return ::mkdirat(dir.get(), name.c_str(), kPrivateDirMode); }) != 0 && errno != EEXIST)
        return io(errno);
      fd = open_at();
    }
    if (fd < 0) {
      const int err = errno;
      struct stat link {};
      if ((err != ENOTDIR && err != ELOOP) || ::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(link.st_mode)) {
        shown /= name;
        return io(err);
      }
      shown /= name;
      if (!trusted_owner(link.st_uid)) {
        auto r = refuse(DirectoryRefusal::Reason::ForeignLink);
        r.owner = link.st_uid;
        return std::unexpected(std::move(r));
      }
      if (++links > kMaxLinks) return io(ELOOP);
      std::vector<char> buf(PATH_MAX);
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), buf.data(), buf.size());
      if (n < 0) return io(errno);
      if (static_cast<std::size_t>(n) >= buf.size()) return io(ENAMETOOLONG);
      const fs::path to(std::string(buf.data(), static_cast<std::size_t>(n)));
      shown = shown.parent_path();
      push_components(todo, to, true);
      if (to.is_absolute()) {
        dir.reset(open_root());
        if (!dir.valid()) return io(errno);
        shown = "/";
      }
      continue;  // the directory the link sits in is checked again: cheap, and the same rule
    }
    dir.reset(fd);
    shown = name == ".." ? shown.parent_path() : shown / name;
  }
}

// Whoever can change a directory from "/" down to one the daemon uses could
// swap what it finds there: what a workload of this user runs, or what a
// removal takes away.
std::string refusal_text(const DirectoryRefusal& r, std::string_view setting) {
  using Reason = DirectoryRefusal::Reason;
  const uid_t me = ::geteuid();
  const std::string who = me == 0 ? "root" : "uid " + std::to_string(me) + " or root";
  const std::string owner_to = me == 0 ? "root" : "uid " + std::to_string(me);
  const std::string set(setting);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode & 07777));
  std::string text = utf8_lossy(r.dir.native()) + ": ";
  switch (r.reason) {
    case Reason::Io:
      return text + error_code_text(r.error);
    case Reason::ForeignOwner:
      return text + "owned by uid " + std::to_string(r.owner) + ", not by " + who + "; refused: chown it to " +
             owner_to + ", or set " + set + " where " + who + " owns every directory";
    case Reason::ForeignLink:
      return text + "a symbolic link owned by uid " + std::to_string(r.owner) + ", not by " + who +
             "; refused: set " + set + " to a path without it";
    case Reason::Writable:
      if (r.target) return text + "writable by group or others (mode " + mode + "); refused: chmod go-w it";
      return text + "writable by group or others and not sticky (mode " + mode + "); refused: chmod go-w it, or set " +
             set + " elsewhere";
  }
  return text + "refused";
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_size) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  std::string out;
  if (auto r = read_to_end(fd->get(), out, max_size); !r) return fail(r.error());
  return out;
}

std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  if (auto r = sync_fd(fd->get()); !r && r.error() != std::errc::invalid_argument) return r;
  return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view content,
                                                  mode_t new_file_mode) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  struct stat old {};
  bool existed = false;
  if (::stat(target.c_str(), &old) == 0) {
    existed = true;
    if (S_ISDIR(old.st_mode)) return fail(errno_code(EISDIR));
    // Replacing by rename needs only the directory to be writable; keep the
    // refusal a write in place would meet for a file we may not write.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(last_error());
  } else if (errno != ENOENT) {
    return fail(last_error());
  }

  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    tmp = dir / ("." + target.filename().native() + ".tmp-" + random_suffix());
    // O_EXCL never follows a symbolic link planted at the temporary name.
    auto opened = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, new_file_mode);
    if (opened)
      fd = std::move(*opened);
    else if (opened.error() != std::errc::file_exists)
      return fail(opened.error());
  }
  if (!fd.valid()) return fail(errno_code(EEXIST));

  auto discard = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return fail(ec);
  };
  if (existed) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return discard(last_error());
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return discard(last_error());
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(last_error());
  }
  if (auto r = write_all(fd.get(), content); !r) return discard(r.error());
  if (auto r = sync_fd(fd.get()); !r) return discard(r.error());
  if (auto r = fd.close(); !r) return discard(r.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(last_error());

  // The rename is durable only once the directory itself is on disk.
  return sync_directory(dir);
}

}  // namespace support
