#include "corvind/supervisor/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "corvind/supervisor/unix_time.hpp"
#include "enroll/flow.hpp"
#include "support/fd.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "wsproto/json.hpp"

namespace corvind::audit {
namespace {

// Every enrollment token begins with the product's two letters and "_".
constexpr std::string_view kTokenPrefix = enroll::kEnrollTokenPrefix.substr(0, 3);
constexpr std::string_view kBearer = "Bearer ";
// Read by all (operators tail it), written by the daemon's user only.
constexpr mode_t kAuditFileMode = 0644;
constexpr std::array<std::string_view, 5> kSecretKeyParts = {"token", "key", "secret", "password",
                                                             "authorization"};

bool secret_key(std::string_view key) {
  const std::string lower = support::ascii_lower(key);
  for (auto part : kSecretKeyParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool secret_string(std::string_view s) { return s.starts_with(kTokenPrefix) || s.starts_with(kBearer); }

}  // namespace

std::string AuditError::message() const {
  return (kind_ == Kind::Io ? "io error: " : "serialization error: ") + detail_;
}

AuditError AuditError::io(int errnum) { return io_text(support::os_error_text(errnum)); }

std::expected<AuditLog, AuditError> AuditLog::open(const std::filesystem::path& path) {
  // As root, a link planted at the path (the directory may be writable by
  // others) would have every record appended to whatever file it names: a link
  // is followed only where no one else could have made it (the operator's link
  // to /var/log or /dev/null), a second hard link only there too, and only a
  // regular file is kept (or a device such as /dev/null, which only root can
  // have put there).
  auto path_error = [&](const std::error_code& ec) {
    if (ec.category() == support::file_category())
      return AuditError::io_text(support::utf8_lossy(path.native()) + ": " + support::error_code_text(ec));
    return AuditError::io(ec.value());
  };
  // Whoever owns the file can rewrite the records after they were synced; a
  // file we make is writable by us alone, whatever the umask.
  auto fd = support::open_regular_guarded(path, O_WRONLY | O_APPEND | O_CREAT, kAuditFileMode, true);
  if (!fd) return std::unexpected(path_error(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(AuditError::io(errno));
  if (!support::trusted_owner(st.st_uid))
    return std::unexpected(path_error(support::make_error_code(support::FileErrc::foreign_owner)));
  return AuditLog(fd->release());
}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

void redact_audit_value(wsproto::JsonValue& value, std::size_t depth) {
  if (depth >= kMaxDepth) {
    value = wsproto::JsonValue(kRedacted);
    return;
  }
  auto& v = value.storage();
  if (auto* s = std::get_if<std::string>(&v)) {
    if (secret_string(*s)) value = wsproto::JsonValue(kRedacted);
  } else if (auto* o = std::get_if<wsproto::JsonObject>(&v)) {
    for (auto& [key, member] : *o) {
      if (secret_key(key)) {
        member = wsproto::JsonValue(kRedacted);
      } else {
        redact_audit_value(member, depth + 1);
      }
    }
  } else if (auto* a = std::get_if<wsproto::JsonArray>(&v)) {
    for (auto& element : *a) redact_audit_value(element, depth + 1);
  }
}

namespace {

// Cuts every string of a (masked) detail, and every key, to the bound of text
// from outside: a detail may carry what a relay sent (a refused image
// reference), and each record is synced to disk.
void bound_audit_value(wsproto::JsonValue& value) {
  auto& v = value.storage();
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->size() > support::kMaxRecordedText) *s = support::bounded_text(*s);
  } else if (auto* o = std::get_if<wsproto::JsonObject>(&v)) {
    bool long_key = false;
    for (auto& [key, member] : *o) {
      long_key = long_key || key.size() > support::kMaxRecordedText;
      bound_audit_value(member);
    }
    if (long_key) {
      wsproto::JsonObject bounded;
      for (auto& [key, member] : *o) bounded.emplace(support::bounded_text(key), std::move(member));
      *o = std::move(bounded);
    }
  } else if (auto* a = std::get_if<wsproto::JsonArray>(&v)) {
    for (auto& element : *a) bound_audit_value(element);
  }
}

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += support::hex_digit((unit >> shift) & 0xF);
}

// Some characters are valid raw in a JSON string but would make the file read
// otherwise than it is: a line separator (U+2028, U+2029, U+0085) splits one
// record in two for a reader that splits lines on it, and DEL, C1 controls and
// the invisible and bidirectional formatting characters (those the log's quoted
// form escapes) hide or reorder text on a terminal. They are written as \uXXXX
// (a surrogate pair above U+FFFF), which a JSON reader decodes to the same
// string. All of JSON's own syntax is ASCII, so only strings can hold them and
// the whole line is passed over. Bytes that are not UTF-8 (a workload's error
// text) would make the line invalid JSON: they become U+FFFD.
void escape_unsafe_characters(std::string& line) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x7F; };
  if (std::all_of(line.begin(), line.end(), plain)) return;
  std::string out;
  out.reserve(line.size() + 32);
  std::size_t i = 0;
  while (i < line.size()) {
    if (plain(line[i])) {
      out += line[i++];
      continue;
    }
    const std::size_t len = support::utf8_sequence_length(line, i);
    if (len == 0) {
      support::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t pos = i;
    const char32_t cp = support::decode_utf8(line, pos);
    if (!support::is_escaped_in_quoted_form(cp)) {
      out.append(line, i, len);
    } else if (cp > 0xFFFF) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  line = std::move(out);
}

}  // namespace

std::string format_audit_line(const AuditRecord& record) {
  wsproto::JsonValue detail = record.detail;
  redact_audit_value(detail, 0);
  bound_audit_value(detail);
  std::string line;
  line.reserve(128);
  wsproto::json::Writer w(line);
  w.begin_object().key("ts").i64(record.ts).key("action").string(record.action).key("workspace");
  if (record.workspace) {
    w.uuid(*record.workspace);
  } else {
    w.null();
  }
  w.key("ok").boolean(record.ok).key("detail");
  wsproto::append_json(line, detail);
  line += '}';
  escape_unsafe_characters(line);
  line += '\n';
  return line;
}

std::expected<void, AuditError> write_audit_record(AuditLog& log, const AuditRecord& record) {
  const std::string line = format_audit_line(record);
  const int fd = log.fd();
  struct stat st{};
  const bool have_size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto fail = [&](AuditError error) -> std::expected<void, AuditError> {
    // Cut off whatever part of the line reached the file. Best effort: the
    // record is lost either way, only the next one must start on a fresh line.
    if (have_size) (void)::ftruncate(fd, st.st_size);
    return std::unexpected(std::move(error));
  };
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AuditError::io(errno));
    }
    if (n == 0) return fail(AuditError::io_text("failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    // A device such as /dev/null cannot be synced (EINVAL) and holds nothing
    // to sync: the record went where the operator sent it.
    if (errno == EINVAL && !have_size) break;
    if (errno != EINTR) return std::unexpected(AuditError::io(errno));
  }
  return {};
}

}  // namespace corvind::audit

namespace corvind::supervisor {

void log_audit_failure(const audit::AuditError& error) {
  support::log::warn("corvind::supervisor", "audit record failed", {{"error", error.message()}});
}

void audit_tunnel_auth(audit::AuditLog& log, const wsproto::DaemonId& daemon,
                       std::string_view transport) {
  audit::AuditRecord record{
      .ts = unix_now_secs(),
      .action = "tunnel.auth",
      .workspace = std::nullopt,
      .ok = true,
      .detail = wsproto::JsonValue::object({{"daemon", daemon.to_string()}, {"transport", transport}}),
  };
  if (auto r = audit::write_audit_record(log, record); !r) log_audit_failure(r.error());
}

void audit_workspace_event(audit::AuditLog& log, std::string_view action,
                           const wsproto::Uuid& workspace, bool ok,
                           std::optional<std::string_view> reason) {
  audit::AuditRecord record{
      .ts = unix_now_secs(),
      .action = std::string(action),
      .workspace = workspace,
      .ok = ok,
      .detail = wsproto::JsonValue::object(
          {{"reason", reason ? wsproto::JsonValue(*reason) : wsproto::JsonValue()}}),
  };
  if (auto r = audit::write_audit_record(log, record); !r) log_audit_failure(r.error());
}

}  // namespace corvind::supervisor
