#include "wsproto/json_uuid.hpp"
namespace wsproto {
std::string UuidError::message() const { return "invalid length: found " + std::to_string(a_); }
UuidError UuidError::invalid_length(std::size_t f) { UuidError e; e.kind_ = Kind::InvalidLength; e.a_ = f; return e; }
std::expected<Uuid, UuidError> Uuid::parse(std::string_view t) { return std::unexpected(UuidError::invalid_length(t.size())); }
Uuid Uuid::random_v4() { return {}; }
std::string Uuid::to_string() const { std::string s; append_to(s); return s; }
void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
}
bool Uuid::is_nil() const { for (auto b : bytes) if (b) return false; return true; }
}  // namespace wsproto
