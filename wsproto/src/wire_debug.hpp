// Debug renderings shared by the wire types' diagnostic forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace wsproto::detail {

// [1, 2, 3]
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace wsproto::detail
