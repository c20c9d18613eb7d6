#pragma once

#include <string_view>

namespace corvind::supervisor {

// The log target of the supervisor's lines, whichever file writes them.
inline constexpr std::string_view kTarget = "corvind::supervisor";

}  // namespace corvind::supervisor
