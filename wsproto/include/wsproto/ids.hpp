// The identifiers the relay protocol, enrollment and configuration talk about:
// `DaemonId` (one host's agent, a UUID) and `OrgId` (the owning account, a
// non-blank text kept exactly as received). Small value types; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wsproto/json.hpp"
#include "wsproto/json_uuid.hpp"

namespace wsproto {

class IdError {
 public:
  enum class Kind : std::uint8_t { InvalidIdentifier, InvalidValue };

  static IdError invalid_identifier(std::string text) { return IdError(Kind::InvalidIdentifier, std::move(text)); }
  static IdError invalid_value(std::string text) { return IdError(Kind::InvalidValue, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid identifier: {}" / "invalid value: {}"
  std::string message() const;

  bool operator==(const IdError&) const = default;

 private:
  IdError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class DaemonId {
 public:
  DaemonId() = default;  // the nil UUID
  explicit DaemonId(const Uuid& uuid) : uuid_(uuid) {}

  // A fresh version 4 id from the secure random source.
  static DaemonId random();
  // Any of the four UUID text forms.
  static std::expected<DaemonId, UuidError> parse(std::string_view text);

  const Uuid& uuid() const { return uuid_; }
  // Hyphenated lower case, 36 characters.
  std::string to_string() const { return uuid_.to_string(); }
  // DaemonId(0b6f1c2e-...)
  std::string debug() const;
  // "DaemonId(\n    0b6f1c2e-...,\n)"
  std::string debug_pretty() const;

  auto operator<=>(const DaemonId&) const = default;

 private:
  Uuid uuid_;
};

class OrgId {
 public:
  // Refuses an empty or White_Space-only text with
  // IdError::InvalidIdentifier("empty org id"); keeps any other text untrimmed.
  static std::expected<OrgId, IdError> parse(std::string_view text);

  const std::string& as_str() const { return text_; }
  // The user id of a personal account ("user:42" -> "42"); nothing for an
  // organisation (including "user:" alone).
  std::optional<std::string_view> personal_user_id() const;
  // OrgId("acme") with the text in quoted form.
  std::string debug() const;
  // "OrgId(\n    \"acme\",\n)"
  std::string debug_pretty() const;

  bool operator==(const OrgId&) const = default;

 private:
  explicit OrgId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// JSON forms: both a bare string. Reading an OrgId refuses a blank text with the
// IdError's text as the decode error.
json::Result<DaemonId> read_daemon_id(json::Value& v);
json::Result<OrgId> read_org_id(json::Value& v);
void write_daemon_id(json::Writer& w, const DaemonId& id);
void write_org_id(json::Writer& w, const OrgId& id);

}  // namespace wsproto
