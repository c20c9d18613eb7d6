// TunnelError, the one error of the tunnel: relay connection, session
// handshakes, stream framing and the stream multiplexer all fail with it, and
// the supervisor wraps it with context of its own.
//
// IoError is the I/O failure it carries: an operating-system error (errno), a
// bare kind ("write zero"), or a kind with a message of its own ("early eof").
// Both are plain values; any thread may use them.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tunnel {

// The kinds an I/O failure is sorted into; debug forms show the names
// ("UnexpectedEof"), bare-kind errors display the texts ("unexpected end of file").
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
std::string_view io_error_kind_text(IoErrorKind kind);
// The kind an errno value belongs to (Other when none fits).
IoErrorKind io_error_kind_for_errno(int errnum);

class IoError {
 public:
  // An operating-system error: "Connection reset by peer (os error 104)".
  static IoError os(int errnum);
  // A bare kind: displays as the kind's text.
  static IoError simple(IoErrorKind kind);
  // A kind with its own message, e.g. (UnexpectedEof, "early eof").
  static IoError custom(IoErrorKind kind, std::string message);
  // From an Asio/Boost completion code: system errors become `os`, end of file
  // `simple(UnexpectedEof)`, anything else `custom(Other, <its message>)`.
  static IoError from(const boost::system::error_code& ec);
  static IoError from(const std::error_code& ec);

  // The errors the tunnel builds itself.
  static IoError early_eof() { return custom(IoErrorKind::UnexpectedEof, "early eof"); }
  static IoError write_zero() { return custom(IoErrorKind::WriteZero, "failed to write whole buffer"); }

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const;

  // Display form: the OS text with "(os error N)", the custom message, or the
  // kind's text.
  std::string message() const;
  // Debug form: Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" },
  // Custom { kind: UnexpectedEof, error: "early eof" }, or Kind(WriteZero).
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  enum class Repr { Os, Simple, Custom };
  IoError(Repr repr, IoErrorKind kind, int code, std::string text)
      : repr_(repr), kind_(kind), code_(code), text_(std::move(text)) {}
  Repr repr_;
  IoErrorKind kind_;
  int code_ = 0;
  std::string text_;
};

class TunnelError {
 public:
  // Declaration order is fixed; the names show in debug forms.
  enum class Kind { Connect, Tls, Rejected, Auth, Mux, Proto, Io };

  static TunnelError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static TunnelError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static TunnelError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static TunnelError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static TunnelError mux(std::string text) { return {Kind::Mux, std::move(text)}; }
  static TunnelError proto(std::string text) { return {Kind::Proto, std::move(text)}; }
  static TunnelError io(IoError error);
  static TunnelError io(const boost::system::error_code& ec) { return io(IoError::from(ec)); }

  Kind kind() const { return kind_; }
  // The payload text of the six text variants (empty for Io).
  const std::string& text() const { return text_; }
  // The I/O error of an Io variant, else nullptr.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "connect failed: {}", "tls error: {}", "handshake rejected: {}",
  // "auth/signature error: {}", "mux error: {}", "wsproto error: {}", "io error: {}".
  std::string message() const;
  // Rejected("reason"), Io(Custom { kind: UnexpectedEof, error: "early eof" }).
  std::string debug() const;

  bool operator==(const TunnelError&) const = default;

 private:
  TunnelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// "Connect", "Tls", "Rejected", "Auth", "Mux", "Proto", "Io".
std::string_view kind_name(TunnelError::Kind kind);

}  // namespace tunnel
