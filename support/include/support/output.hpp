// Standard output shared by log lines and command output: every write happens
// whole under one lock, so text from different threads never interleaves.
#pragma once
#include <mutex>
#include <string_view>

namespace support {
std::mutex& stdout_lock();
// Writes all of `text` to descriptor 1 under the lock. Returns false on an error
// (errno is kept).
bool write_stdout(std::string_view text);
// The same for standard error (the error report and diagnostics).
bool write_stderr(std::string_view text);
// Writes all of `text` to `fd`, retrying on EINTR and short writes.
bool write_all(int fd, std::string_view text);
}  // namespace support
