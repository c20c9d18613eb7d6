/*
 * Identifier types and their JSON forms: a DaemonId wraps a UUID and is written as a UUID string,
 * while an OrgId wraps any text that is not blank. Parsing failures become IdError or UuidError.
 * read_org_id turns them into custom JSON errors that the enclosing record later positions.
 */
#include "wsproto/ids.hpp"

#include "support/quote.hpp"
#include "support/text.hpp"

namespace wsproto {

namespace {
constexpr std::string_view kEmptyOrgId = "empty org id";
constexpr std::string_view kPersonalPrefix = "user:";
}  // namespace

std::string IdError::message() const {
  // An invalid_identifier with text "empty org id" gives "invalid identifier: empty org id"; every
  // other kind takes the "invalid value: " prefix.
  return (kind_ == Kind::InvalidIdentifier ? "invalid identifier: " : "invalid value: ") + text_;
}

DaemonId DaemonId::random() { return DaemonId(Uuid::random_v4()); }

std::expected<DaemonId, UuidError> DaemonId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::unexpected(u.error());
  return DaemonId(*u);
}

std::string DaemonId::debug() const { return "DaemonId(" + to_string() + ")"; }
std::string DaemonId::debug_pretty() const { return "DaemonId(\n    " + to_string() + ",\n)"; }

std::expected<OrgId, IdError> OrgId::parse(std::string_view text) {
  // Invalid UTF-8 never reaches here from the readers; treat it as not blank.
  if (support::is_valid_utf8(text) && support::is_blank(text)) {
    return std::unexpected(IdError::invalid_identifier(std::string(kEmptyOrgId)));
  }
  return OrgId(std::string(text));
}

std::optional<std::string_view> OrgId::personal_user_id() const {
  std::string_view t = text_;
  // The text must be strictly longer than the prefix, so "user:" alone gives nullopt while
  // "user:42" gives "42". The view points into text_ and lives as long as this OrgId.
  if (t.size() > kPersonalPrefix.size() && t.starts_with(kPersonalPrefix)) return t.substr(kPersonalPrefix.size());
  return std::nullopt;
}

std::string OrgId::debug() const { return "OrgId(" + support::quoted(text_) + ")"; }
std::string OrgId::debug_pretty() const { return "OrgId(\n    " + support::quoted(text_) + ",\n)"; }

json::Result<DaemonId> read_daemon_id(json::Value& v) {
  Uuid u;
  // A DaemonId is any string that Uuid::parse accepts; errors from read_uuid pass through
  // unchanged.
  if (auto r = v.read_uuid(u); !r) return std::unexpected(r.error());
  return DaemonId(u);
}

json::Result<OrgId> read_org_id(json::Value& v) {
  std::string s;
  if (auto r = v.read_string(s); !r) return std::unexpected(r.error());
  auto o = OrgId::parse(s);
  // Left without a position: the record around it places it, as for any
  // value refused after it was read.
  if (!o) return std::unexpected(JsonError::custom(o.error().message()));
  return std::move(*o);
}

// The id goes out as a quoted UUID string, the form read_daemon_id reads back.
void write_daemon_id(json::Writer& w, const DaemonId& id) { w.uuid(id.uuid()); }
void write_org_id(json::Writer& w, const OrgId& id) { w.string(id.as_str()); }

}  // namespace wsproto
