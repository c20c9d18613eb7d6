// File descriptors and whole files: an owning descriptor, reads and writes that
// retry interrupted calls, reading a regular file whole under a size cap, making
// a directory entry durable, and replacing a file atomically.
//
// Result convention for everything in support/ that asks the operating system
// for something: `std::expected<T, std::error_code>`. An errno travels as a code
// of the system category (`errno_code`); failures that have no errno, such as a
// path that is not a regular file, are codes of `file_category()`. Callers turn
// a code into their own error, and `support::error_code_text` renders either kind.
//
// A `UniqueFd` belongs to one owner; descriptors opened here are close-on-exec
// and never become a controlling terminal. The functions are plain blocking
// calls, safe on any thread; asynchronous callers run them on the blocking pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace support {

// An errno value as a code of the system category.
inline std::error_code errno_code(int err) { return {err, std::system_category()}; }

// Calls `f` again while it fails with EINTR (a negative result and errno EINTR).
template <typename F>
auto retry_eintr(F&& f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Failures of file operations that are not an errno.
enum class FileErrc {
  not_regular_file = 1,  // a FIFO, device, socket or directory where a file was wanted
  too_large,             // a file above the caller's size cap
  symbolic_link,         // a symbolic link where the caller refuses to follow one
  hard_link,             // a file with a second name that someone else may have made
  foreign_owner,         // owned by a user other than ours or root
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

// Owns one descriptor and closes it at destruction (the result of that close is
// lost; call close() where a delayed write error matters).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the result. EINTR counts as success: on Linux the
  // descriptor is closed all the same, and closing again could hit a reused one.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC and O_NOCTTY added, retried on EINTR.
std::expected<UniqueFd, std::error_code> open_fd(const std::filesystem::path& path, int flags,
                                                 mode_t mode = 0);

// One read(2), retried on EINTR: the count read, 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t len);

// Writes all of `bytes`, retrying on EINTR and after short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

// fsync(2), retried on EINTR.
std::expected<void, std::error_code> sync_fd(int fd);

// Opens `path` for reading, following symbolic links, only if it is a regular
// file: anything else (a FIFO, which would block the open until a writer came,
// a device such as /dev/zero) fails with FileErrc::not_regular_file, and a
// directory with EISDIR, before it is opened, and again on the open descriptor in case the path changed
// in between. The open itself never blocks.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);

// Who may change what a root daemon walks through: a directory whose entries
// only this process's user (or root) can change is "private"; only in such a
// directory is a symbolic link or a second hard link taken as the operator's.
// The rule is OpenSSH's StrictModes: owned by the effective user or root, and
// not writable by group or others.
bool trusted_owner(uid_t uid);
bool private_directory(const struct stat& st);

// Opens a file that the program writes in a directory that someone else might
// write (a pid file, a log it appends to): `path` with `flags` (plus O_CLOEXEC
// and O_NOCTTY; O_CREAT creates it with `mode` less the umask), keeping only a
// regular file. The directory is opened first (links above the last component
// are the configured path's own) and the last component is opened from it:
// - a symbolic link there is followed only when the directory is private and
//   the link is owned by us or root (the operator's link, e.g. to /var/log or
//   /dev/null); any other link fails with FileErrc::symbolic_link, without
//   touching what it points to;
// - a file with more than one hard link fails with FileErrc::hard_link unless
//   the directory is private: in any other, the second name may be someone
//   else's link to a file of ours;
// - a FIFO, device, socket or directory fails with FileErrc::not_regular_file,
//   checked on the open descriptor (opened with O_NONBLOCK, so a FIFO never
//   holds the open, and cleared again before it is returned).
// `allow_char_device` also keeps a character device such as /dev/null: only
// root can make one, so one at the path was put there on purpose.
std::expected<UniqueFd, std::error_code> open_regular_guarded(const std::filesystem::path& path, int flags,
                                                              mode_t mode = 0, bool allow_char_device = false);

// Opens the directory `path` (links followed) for use as the base of *at() calls.
std::expected<UniqueFd, std::error_code> open_directory(const std::filesystem::path& path);

// Creates the directory `name` (one path component) inside the directory open as
// `dir_fd` with `mode` less the umask and without write permission for group
// and others, accepting an existing directory, and opens it without following a
// link: a symbolic link there fails with FileErrc::symbolic_link and anything
// else that is not a directory with ENOTDIR, so a link planted in a shared
// directory never redirects what is made below it. Whether the directory is
// fit to enter (private_directory) is the caller's check, on the descriptor.
std::expected<UniqueFd, std::error_code> make_directory_at(int dir_fd, const std::string& name,
                                                           mode_t mode = 0777);

// Creates `path` and every missing directory above it as fs::create_directories
// does, but each new one without write permission for group and others,
// whatever the umask: a root daemon refuses to work under a directory that
// others can write, and must accept what it made itself. Existing directories
// are left as they are; a non-directory at `path` fails with ENOTDIR.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path);

// Where open_trusted_directory stopped, and why.
struct DirectoryRefusal {
  enum class Reason {
    Io,            // a system call failed at `dir` (`error`)
    ForeignOwner,  // `dir` is owned by `owner`, neither root nor the effective user
    Writable,      // `dir` is writable by group or others (`mode`), and not sticky where that would do
    ForeignLink,   // `dir` is a symbolic link owned by `owner`
  };
  Reason reason = Reason::Io;
  std::filesystem::path dir;  // the directory or link, as the walk reached it (links resolved)
  std::error_code error;      // Io
  uid_t owner = 0;            // ForeignOwner, ForeignLink
  mode_t mode = 0;            // Writable: the permission bits (07777)
  bool target = false;        // `dir` is the directory asked for, not one on the way to it
};

// Opens the directory `path` the way a root daemon must before it runs code
// there or creates in it: from "/" down (a relative path from the working
// directory's), one component at a time with O_NOFOLLOW | O_DIRECTORY, checking
// each directory on the descriptor that the next step then uses, so the path
// checked is the path used. Every directory on the way must be owned by root
// or the effective user and not writable by group or others unless sticky;
// `path` itself must be private (private_directory), sticky or not, as OpenSSH's
// StrictModes and systemd's safe path walking require. A symbolic link on the
// way is followed only when root or the effective user owns it (the directory
// holding it has passed, so no one else could have put it there), at most 40.
// With `create`, missing directories are made as create_private_directories
// makes them. With `TrustedTarget::Passage`, `path` itself is held only to the
// rule for the directories on the way (writable by others only when sticky):
// for a caller that goes no further than one entry of it, such as removing that
// entry, which a sticky directory keeps from everyone else.
enum class TrustedTarget { Private, Passage };
std::expected<UniqueFd, DirectoryRefusal> open_trusted_directory(const std::filesystem::path& path, bool create,
                                                                 TrustedTarget target = TrustedTarget::Private);

// The text of a refusal: the directory, its owner or mode, and what to change
// ("chown it to root", "chmod go-w it"), or else which `setting` to point
// elsewhere, e.g. "data_dir".
std::string refusal_text(const DirectoryRefusal& refusal, std::string_view setting);

// Reads from `fd` to its end, appending to `out`, and fails with
// FileErrc::too_large once more than `max_size` bytes have come (never reading
// more than one byte past the cap). `Buffer` is std::string or a secret byte
// buffer: it grows through reserve(), so a buffer that wipes itself on growth
// keeps no stale copy.
template <typename Buffer>
std::expected<void, std::error_code> read_to_end(int fd, Buffer& out, std::size_t max_size) {
  constexpr std::size_t kStep = 16384;
  const std::size_t start = out.size();
  for (;;) {
    const std::size_t used = out.size();
    // Room for one byte past the cap, saturating: max_size + 1 wraps for SIZE_MAX.
    const std::size_t left = max_size - (used - start);
    const std::size_t room = std::min(kStep, left == SIZE_MAX ? left : left + 1);
    if (out.capacity() - used < room) out.reserve(std::max(used + room, 2 * out.capacity()));
    out.resize(used + room);
    auto n = read_some(fd, out.data() + used, room);
    out.resize(used + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (out.size() - start > max_size) return std::unexpected(make_error_code(FileErrc::too_large));
  }
}

// open_regular_file, then read_to_end.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_size);

// Opens the directory and fsyncs it, so that an entry created or renamed into it
// reaches the disk. A file system that cannot sync directories (EINVAL) counts as
// success: there is nothing more to do there.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Replaces `target` with a file holding `content`: written to a new temporary
// file in the same directory, synced, renamed over `target`, and the directory
// synced. The old file keeps its content until the rename, so a full disk or a
// kill part-way leaves either the old file or the new one, never a torn one.
// An existing target keeps its owner and mode, and must be writable by us (the
// refusal a write in place would meet); a new one gets `new_file_mode` less the
// umask. A directory at `target` fails with EISDIR. `target` itself is replaced:
// a symbolic link there is replaced by the file, not followed.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view content,
                                                  mode_t new_file_mode = 0666);

}  // namespace support

template <>
struct std::is_error_code_enum<support::FileErrc> : std::true_type {};
