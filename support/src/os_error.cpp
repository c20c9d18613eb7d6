#include "support/os_error.hpp"

#include <cstring>

namespace support {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* desc = strerror_r(errnum, buf, sizeof buf);
  std::string out = desc;
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace support
