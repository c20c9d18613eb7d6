/*
 * Builds DaemonError values for I/O failures from an errno or a std::error_code, and renders each
 * error kind as the one-line message users see, with a category prefix.
 */
#include "corvind/error.hpp"

#include "support/os_error.hpp"

namespace corvind {

DaemonError DaemonError::io(int errnum) { return {Kind::Io, support::os_error_text(errnum)}; }

DaemonError DaemonError::io(const std::error_code& ec) {
  return {Kind::Io, support::error_code_text(ec)};
}

std::string DaemonError::message() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + detail_;
    case Kind::AlreadyRunning:
      return "another instance is already running";
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Other:
      return detail_;
  }
  return detail_;
}

}  // namespace corvind
