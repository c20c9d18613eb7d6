// DaemonError: the top-level error that the dispatcher and the operations it
// calls return. Its `message()` is what the error report prints after "corvind: ".
#pragma once

#include <string>
#include <system_error>

namespace corvind {

class DaemonError {
 public:
  enum class Kind { Config, AlreadyRunning, Io, Other };

  // "config error: {}"
  static DaemonError config(std::string message) { return {Kind::Config, std::move(message)}; }
  // "another instance is already running"
  static DaemonError already_running() { return {Kind::AlreadyRunning, {}}; }
  // "io error: {}" with "<description> (os error N)".
  static DaemonError io(int errnum);
  static DaemonError io(const std::error_code& ec);
  // "io error: {}" for an I/O error that has no number, with its own description.
  static DaemonError io_text(std::string description) {
    return {Kind::Io, std::move(description)};
  }
  // An error with text of its own; only this outermost text is ever shown.
  static DaemonError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The detail: the config message, the I/O error text or the other message.
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  DaemonError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace corvind
