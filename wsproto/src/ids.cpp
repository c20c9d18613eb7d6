#include "wsproto/ids.hpp"
#include "support/text.hpp"
namespace wsproto {
std::string IdError::message() const { return (kind_ == Kind::InvalidIdentifier ? "invalid identifier: " : "invalid value: ") + text_; }
DaemonId DaemonId::random() { return DaemonId(Uuid::random_v4()); }
std::expected<DaemonId, UuidError> DaemonId::parse(std::string_view t) { auto u = Uuid::parse(t); if (!u) return std::unexpected(u.error()); return DaemonId(*u); }
std::string DaemonId::debug() const { return "DaemonId(" + to_string() + ")"; }
std::string DaemonId::debug_pretty() const { return "DaemonId(\n    " + to_string() + ",\n)"; }
std::expected<OrgId, IdError> OrgId::parse(std::string_view t) { if (support::is_blank(t)) return std::unexpected(IdError::invalid_identifier("empty org id")); return OrgId(std::string(t)); }
std::optional<std::string_view> OrgId::personal_user_id() const { return std::nullopt; }
std::string OrgId::debug() const { return "OrgId(\"" + text_ + "\")"; }
std::string OrgId::debug_pretty() const { return "OrgId(\n    \"" + text_ + "\",\n)"; }
json::Result<DaemonId> read_daemon_id(json::Value& v) { Uuid u; auto r = v.read_uuid(u); if (!r) return std::unexpected(r.error()); return DaemonId(u); }
json::Result<OrgId> read_org_id(json::Value& v) { std::string s; auto r = v.read_string(s); if (!r) return std::unexpected(r.error()); auto o = OrgId::parse(s); if (!o) return std::unexpected(JsonError::custom(o.error().message())); return *o; }
void write_daemon_id(json::Writer& w, const DaemonId& id) { w.uuid(id.uuid()); }
void write_org_id(json::Writer& w, const OrgId& id) { w.string(id.as_str()); }
}  // namespace wsproto
