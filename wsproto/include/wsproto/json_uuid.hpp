// UUIDs as the wire carries them: written hyphenated in lower case (36 characters),
// read from any of four text forms (hyphenated, 32 bare hex digits, braced,
// "urn:uuid:" prefixed), hex digits of either case. A refused text gets a reason
// naming what is wrong with it. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wsproto {

// Why a text is not a UUID. `message()` is the reason alone, e.g.
// "invalid length: found 35"; the JSON reader puts "UUID parsing failed: " before it.
class UuidError {
 public:
  enum class Kind : std::uint8_t {
    InvalidCharacter,  // character (UTF-8 text of one code point), index (1-based)
    InvalidLength,     // found
    InvalidGroupCount, // found
    InvalidGroupLength // group, expected, found
  };

  static UuidError invalid_character(std::string_view character, std::size_t index);
  static UuidError invalid_length(std::size_t found);
  static UuidError invalid_group_count(std::size_t found);
  static UuidError invalid_group_length(std::size_t group, std::size_t expected, std::size_t found);

  Kind kind() const { return kind_; }
  // "invalid character: found `{}` at {}", "invalid length: found {}",
  // "invalid group count: expected 5, found {}",
  // "invalid group length in group {}: expected {}, found {}".
  std::string message() const;

  bool operator==(const UuidError&) const = default;

 private:
  Kind kind_ = Kind::InvalidLength;
  std::string character_;
  std::size_t a_ = 0, b_ = 0, c_ = 0;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the four forms above; anything else is refused with the reason.
  static std::expected<Uuid, UuidError> parse(std::string_view text);
  // A fresh version 4 UUID from the kernel's random source.
  static Uuid random_v4();

  // "0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10"
  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace wsproto
