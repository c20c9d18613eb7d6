// Reading and writing the two identifiers the configuration file carries, on
// top of the wire identifiers so that the file and the wire agree.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wsproto/ids.hpp"

namespace corvind {

// "invalid identifier: empty org id" for a blank text (Unicode White_Space).
inline std::expected<wsproto::OrgId, std::string> parse_org(std::string_view text) {
  auto org = wsproto::OrgId::parse(text);
  if (!org) return std::unexpected(org.error().message());
  return std::move(*org);
}
inline const std::string& org_text(const wsproto::OrgId& org) { return org.as_str(); }

// The four textual UUID forms; the error is the reason only.
inline std::expected<wsproto::DaemonId, std::string> parse_daemon_id(std::string_view text) {
  auto id = wsproto::DaemonId::parse(text);
  if (!id) return std::unexpected(id.error().message());
  return *id;
}
inline wsproto::DaemonId daemon_id_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  return wsproto::DaemonId(wsproto::Uuid{bytes});
}
inline std::string daemon_id_text(const wsproto::DaemonId& id) { return id.to_string(); }

}  // namespace corvind
