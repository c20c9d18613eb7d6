// Text of an operating-system error: "<description> (os error N)".
#pragma once
#include <string>
#include <system_error>

namespace support {
// "Permission denied (os error 13)".
std::string os_error_text(int errnum);
// For an error_code of the system category the same text; for any other
// category its own message.
std::string error_code_text(const std::error_code& ec);
}  // namespace support
