// The frame codec: one frame body of a multiplexed relay stream.
//
// A body is a 4-byte little-endian header length H, H bytes of compact JSON
// (`{"stream":N,"kind":"name"}`) and the payload, which runs to the end of the
// body. The tunnel puts its own big-endian body length in front and caps the
// size; this codec knows nothing about what a payload means.
//
// Everything here is a pure function of its arguments; `Frame` is a plain value
// owned by whoever holds it. Any thread may call any function at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsproto {

enum class FrameKind : std::uint8_t { Open = 0, Data = 1, Event = 2, Close = 3, Ping = 4 };

// "open", "data", ...: what the header carries.
std::string_view wire_name(FrameKind kind);
// Open, Data, ...: what diagnostics and log fields show.
std::string_view debug_name(FrameKind kind);
// Exact, case-sensitive match of a wire name.
std::optional<FrameKind> frame_kind_from_wire(std::string_view name);

// The JSON record in front of the payload.
struct FrameHeader {
  std::uint32_t stream = 0;
  FrameKind kind = FrameKind::Data;
  bool operator==(const FrameHeader&) const = default;
};

struct Frame {
  std::uint32_t stream = 0;
  FrameKind kind = FrameKind::Data;
  std::vector<std::uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

class FrameError {
 public:
  enum class Kind { Serialization, Truncated, UnknownKind };

  static FrameError serialization(std::string message);
  static FrameError truncated(std::size_t need, std::size_t have);
  static FrameError unknown_kind(std::uint8_t kind);

  Kind kind() const { return kind_; }
  // Serialization: the JSON reader's text, position suffix included.
  const std::string& serialization_message() const { return text_; }
  std::size_t need() const { return need_; }
  std::size_t have() const { return have_; }
  std::uint8_t unknown_kind_value() const { return byte_; }

  // "serialization error: {}", "truncated frame: need {} bytes, have {}",
  // "unknown frame kind: {}".
  std::string message() const;
  // Serialization("..."), Truncated { need: 4, have: 3 }, UnknownKind(9).
  std::string debug() const;

  bool operator==(const FrameError&) const = default;

 private:
  explicit FrameError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::size_t need_ = 0;
  std::size_t have_ = 0;
  std::uint8_t byte_ = 0;
};

// The kind whose declaration position is `value`; UnknownKind otherwise. Kinds
// travel as names on the wire, so decode_frame never needs this.
std::expected<FrameKind, FrameError> frame_kind_from_byte(std::uint8_t value);

// The exact header text, e.g. {"stream":0,"kind":"event"} (27 to 36 bytes).
std::string frame_header_text(FrameHeader header);

// Size of the body that encode_frame produces for these parts.
std::size_t encoded_frame_size(std::uint32_t stream, FrameKind kind, std::size_t payload_size);

// The body bytes of `frame`: one allocation at the final size, the payload
// copied once. Never fails.
std::vector<std::uint8_t> encode_frame(const Frame& frame);

// Appends the body for these parts to `out`, copying `payload` once. Lets a
// writer that already holds the payload elsewhere (a read buffer) build the body
// behind its own length prefix without an intermediate Frame.
void encode_frame_into(std::uint32_t stream, FrameKind kind,
                       std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// A decoded body whose payload still lies in the caller's buffer.
struct FrameView {
  std::uint32_t stream = 0;
  FrameKind kind = FrameKind::Data;
  std::span<const std::uint8_t> payload;
};

// Reads one complete body. The returned frame owns a copy of the payload; the
// payload bytes are never examined.
std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> body);

// The same without the copy: the view's payload points into `body`.
std::expected<FrameView, FrameError> decode_frame_view(std::span<const std::uint8_t> body);

}  // namespace wsproto
