// Reading and writing the two identifiers the configuration file carries.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvind/config.hpp"

namespace corvind {

// "invalid identifier: empty org id" for a blank text (Unicode White_Space).
std::expected<ConfigOrgId, std::string> parse_org(std::string_view text);
inline const std::string& org_text(const ConfigOrgId& org) { return org.as_str(); }

// The four textual UUID forms (hyphenated, 32 bare hex digits, braced,
// "urn:uuid:" prefix), hex in either case. The error is the reason only.
std::expected<ConfigDaemonId, std::string> parse_daemon_id(std::string_view text);
inline ConfigDaemonId daemon_id_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  return ConfigDaemonId{bytes};
}
inline std::string daemon_id_text(const ConfigDaemonId& id) { return id.text(); }

}  // namespace corvind
