/*
 * Maps OS and library error codes onto a fixed set of I/O error kinds and renders IoError and
 * TunnelError as user messages and debug strings. IoError has three representations: Os keeps the
 * raw errno and derives its kind from it, Simple carries only a kind, and Custom carries a kind
 * plus its own text. The from overloads choose the representation from the error category.
 * TunnelError pairs a kind with text, or with an IoError for the Io kind, and both of its
 * formatters branch on that. kKinds supplies the name and default text for each kind.
 */
#include "tunnel/error.hpp"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

#include "support/os_error.hpp"
#include "support/quote.hpp"

namespace tunnel {

namespace {
struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Indexed by the integer value of IoErrorKind, so the order of these entries must match the
// enumerator order; a new kind needs an entry at the same position.
constexpr KindInfo kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
};

// Uses the strerror_r variant that returns a char*, which may point into buf or at a static
// string; either way its text is copied into the returned std::string before buf goes out of
// scope.
std::string strerror_text(int errnum) {
  char buf[256];
  return strerror_r(errnum, buf, sizeof buf);
}
}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) { return kKinds[static_cast<int>(kind)].name; }
std::string_view io_error_kind_text(IoErrorKind kind) { return kKinds[static_cast<int>(kind)].text; }

// Several errno values collapse to one kind (EPERM and EACCES, ENOSYS and EOPNOTSUPP), and any
// errno not listed becomes Other.
IoErrorKind io_error_kind_for_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// Only the Os form keeps a nonzero code; Simple and Custom store 0, which raw_os_error does not
// expose because it checks the representation, not the code.
IoError IoError::os(int errnum) { return {Repr::Os, io_error_kind_for_errno(errnum), errnum, {}}; }
IoError IoError::simple(IoErrorKind kind) { return {Repr::Simple, kind, 0, {}}; }
IoError IoError::custom(IoErrorKind kind, std::string message) {
  return {Repr::Custom, kind, 0, std::move(message)};
}

// Codes from the system or generic category are treated as errno values and go through os; only
// codes from other categories reach the eof and operation_aborted checks.
IoError IoError::from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return os(ec.value());
  // Asio's end-of-stream condition becomes a Simple error, so its message is the kind's default
  // text "unexpected end of file".
  if (ec == boost::asio::error::eof) return simple(IoErrorKind::UnexpectedEof);
  if (ec == boost::asio::error::operation_aborted) return custom(IoErrorKind::Interrupted, ec.message());
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os(ec.value());
  // std::error_code has no eof special case here; anything outside the system and generic
  // categories becomes Other with the code's own message.
  return custom(IoErrorKind::Other, ec.message());
}

std::optional<int> IoError::raw_os_error() const {
  if (repr_ == Repr::Os) return code_;
  return std::nullopt;
}

// Os text comes from support::os_error_text, while debug uses strerror_text for the same code;
// Simple falls through to the kind's default text.
std::string IoError::message() const {
  switch (repr_) {
    case Repr::Os: return support::os_error_text(code_);
    case Repr::Custom: return text_;
    case Repr::Simple: break;
  }
  return std::string(io_error_kind_text(kind_));
}

// For example, IoError::simple(IoErrorKind::TimedOut).debug() yields "Kind(TimedOut)", and a
// Custom error yields "Custom { kind: Other, error: <quoted text> }".
std::string IoError::debug() const {
  std::string out;
  switch (repr_) {
    case Repr::Os:
      out = "Os { code: " + std::to_string(code_) + ", kind: ";
      out += io_error_kind_name(kind_);
      out += ", message: ";
      support::append_quoted(out, strerror_text(code_));
      out += " }";
      return out;
    case Repr::Custom:
      out = "Custom { kind: ";
      out += io_error_kind_name(kind_);
      out += ", error: ";
      support::append_quoted(out, text_);
      out += " }";
      return out;
    case Repr::Simple: break;
  }
  out = "Kind(";
  out += io_error_kind_name(kind_);
  out += ')';
  return out;
}

// Builds an Io-kind error with empty text and then stores the IoError, which message and debug use
// in place of the text for this kind.
TunnelError TunnelError::io(IoError error) {
  TunnelError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string_view kind_name(TunnelError::Kind kind) {
  switch (kind) {
    case TunnelError::Kind::Connect: return "Connect";
    case TunnelError::Kind::Tls: return "Tls";
    case TunnelError::Kind::Rejected: return "Rejected";
    case TunnelError::Kind::Auth: return "Auth";
    case TunnelError::Kind::Mux: return "Mux";
    case TunnelError::Kind::Proto: return "Proto";
    case TunnelError::Kind::Io: return "Io";
  }
  // Reached only for a value outside the listed enumerators; such a value is named "Io".
  return "Io";
}

std::string TunnelError::message() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Connect: prefix = "connect failed: "; break;
    case Kind::Tls: prefix = "tls error: "; break;
    case Kind::Rejected: prefix = "handshake rejected: "; break;
    case Kind::Auth: prefix = "auth/signature error: "; break;
    case Kind::Mux: prefix = "mux error: "; break;
    case Kind::Proto: prefix = "wsproto error: "; break;
    // Io errors take their message from the stored IoError rather than from text_, so the
    // prefix-plus-text path below is skipped.
    case Kind::Io: return "io error: " + io_->message();
  }
  std::string out(prefix);
  out += text_;
  return out;
}

// Produces the kind name and a parenthesised payload, for example Auth("unexpected pubkey") with
// the text quoted by support::append_quoted.
std::string TunnelError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  if (kind_ == Kind::Io)
    out += io_->debug();
  else
    support::append_quoted(out, text_);
  out += ')';
  return out;
}

}  // namespace tunnel
