// The program's version text, shared by the command line, heartbeats, health
// answers, enrollment facts and self-update.
#pragma once
#include <string_view>

namespace support {
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kProgramName = "corvind";
}  // namespace support
