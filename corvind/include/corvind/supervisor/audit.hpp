// The audit log: an append-only file of JSON lines recording the security-relevant
// events of `run` (authenticated sessions, workspace opens and closes, heartbeats
// of the in-process relay). Each record is masked, written whole and synced before
// the caller goes on.
//
// `run` owns the one AuditLog for its whole life and writes every record from its
// own task, one after another: there is exactly one writer, so no lock. A write
// blocks the calling task until the disk has the record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wsproto/ids.hpp"
#include "wsproto/json_value.hpp"

namespace corvind::audit {

// What a masked value is replaced by.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// A value nested this deep (the detail itself is depth 0) is masked whole.
inline constexpr std::size_t kMaxDepth = 128;

struct AuditRecord {
  std::int64_t ts = 0;
  std::string action;
  std::optional<wsproto::Uuid> workspace;
  bool ok = true;
  wsproto::JsonValue detail;
};

class AuditError {
 public:
  enum class Kind { Io, Serialization };
  // "io error: {}" with the system's "<description> (os error N)".
  static AuditError io(int errnum);
  // "io error: {}" with a text of its own ("failed to write whole buffer").
  static AuditError io_text(std::string text) { return AuditError(Kind::Io, std::move(text)); }
  static AuditError serialization(std::string text) {
    return AuditError(Kind::Serialization, std::move(text));
  }

  Kind kind() const { return kind_; }
  // "io error: {}" / "serialization error: {}"
  std::string message() const;

 private:
  AuditError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The open audit file. Move-only; closes on destruction.
class AuditLog {
 public:
  // Opens `path` for appending: created with mode 0644 (less the umask) when
  // absent, never truncated, close-on-exec. The directory is not created. A
  // file owned by anyone but the daemon's user or root is refused.
  static std::expected<AuditLog, AuditError> open(const std::filesystem::path& path);

  AuditLog(AuditLog&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AuditLog& operator=(AuditLog&& other) noexcept;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  int fd() const { return fd_; }

 private:
  explicit AuditLog(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Masks `value` in place; `depth` is its own nesting depth (0 for a detail).
// Replaced by kRedacted: anything at depth kMaxDepth or deeper; the value of an
// object member whose ASCII-lower-cased key contains token, key, secret, password
// or authorization; a string that begins with the enrollment token's product
// prefix or with "Bearer ". Keys are never changed.
void redact_audit_value(wsproto::JsonValue& value, std::size_t depth);

// The line for `record`, masked, ending in a line feed: compact JSON with the
// keys ts, action, workspace, ok, detail in that order. Line separators, DEL,
// C1 controls and invisible characters in its strings are \u escapes, so the
// line is one line for any reader; other text is written as it is.
std::string format_audit_line(const AuditRecord& record);

// Writes the record's line and syncs the file. A write that fails part way is
// cut off again (the file is truncated back to its size before the record), so
// the next record never lands glued to a torn line. The record is not changed.
std::expected<void, AuditError> write_audit_record(AuditLog& log, const AuditRecord& record);

}  // namespace corvind::audit

namespace corvind::supervisor {

// Writes "tunnel.auth" {daemon, transport} ("wss" or "dev"); a failure is logged
// as WARN "audit record failed" and otherwise ignored.
void audit_tunnel_auth(audit::AuditLog& log, const wsproto::DaemonId& daemon,
                       std::string_view transport);

// Writes `action` for `workspace` with detail {"reason": text or null}; a failure
// is logged as WARN "audit record failed" and otherwise ignored.
void audit_workspace_event(audit::AuditLog& log, std::string_view action,
                           const wsproto::Uuid& workspace, bool ok,
                           std::optional<std::string_view> reason);

// Logs the WARN "audit record failed" {error}.
void log_audit_failure(const audit::AuditError& error);

}  // namespace corvind::supervisor
