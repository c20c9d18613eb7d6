// Standard output shared by log lines and command output: every write happens
// whole under one lock, so text from different threads never interleaves.
#pragma once
#include <expected>
#include <mutex>
#include <string_view>
#include <system_error>

namespace support {
std::mutex& stdout_lock();
// Writes all of `text` to descriptor 1 under the lock.
std::expected<void, std::error_code> write_stdout(std::string_view text);
// The same for standard error (the error report and diagnostics).
std::expected<void, std::error_code> write_stderr(std::string_view text);
// True when command output should be plain text: NO_COLOR present (any value), or
// standard output is not a terminal. Separate from the log colour rule.
bool plain_output_wanted();
}  // namespace support
