/*
 * Renders bytes as decimal values in square brackets joined by comma and space; an empty span
 * gives [].
 */
#include "wire_debug.hpp"

namespace wsproto::detail {

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace wsproto::detail
