// Making a directory entry durable: after a file is created or renamed into a
// directory, the directory itself must reach the disk too. A plain function;
// any thread may call it (it blocks on the disk).
#pragma once
#include <string>

namespace support {
// Opens `dir` and fsyncs it. Returns 0, or the errno of the failure. A file
// system that cannot sync directories (EINVAL) counts as success: there is
// nothing more to do there.
int sync_directory(const std::string& dir);
}  // namespace support
