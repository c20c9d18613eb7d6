/*
 * Builds and parses frames laid out as a 4-byte little-endian header length, a compact JSON header
 * {"stream":N,"kind":"name"}, then raw payload bytes. format_header writes the header into a fixed
 * stack buffer, so frame_header_text, encoded_frame_size and encode_frame_into can learn its
 * length and reserve before copying anything. Decoding checks lengths first, parses the header
 * with the shared JSON record reader and returns a view over the payload, which decode_frame
 * copies into an owning Frame. FrameKind values are positions in kWireNames and kDebugNames.
 */
#include "wsproto/frame.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "support/check.hpp"
#include "support/endian.hpp"
#include "support/quote.hpp"
#include "wsproto/json.hpp"

namespace wsproto {
namespace {

// Order is the FrameKind numbering: frame_kind_from_byte accepts exactly the bytes below 5, and
// read_header casts a name's position to FrameKind.
constexpr std::array<std::string_view, 5> kWireNames = {"open", "data", "event", "close", "ping"};
constexpr std::array<std::string_view, 5> kDebugNames = {"Open", "Data", "Event", "Close", "Ping"};
constexpr std::size_t kLengthBytes = 4;
// {"stream":4294967295,"kind":"event"}
constexpr std::size_t kMaxHeaderBytes = 36;

std::size_t index_of(FrameKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // Aborts on a kind outside the tables before any of them is indexed.
  CORVIND_CHECK(i < kWireNames.size(), "FrameKind out of range");
  return i;
}

// Formats the header into `buf`, returning its length. No allocation: the
// encoder needs the length before it allocates the body.
std::size_t format_header(std::uint32_t stream, FrameKind kind, char (&buf)[kMaxHeaderBytes]) {
  // The longest header is 10 bytes of prefix, 10 digits of 4294967295, 9 bytes of middle, a
  // five-letter name ("event" or "close") and 2 closing bytes: 36, exactly kMaxHeaderBytes.
  static constexpr std::string_view kOpen = "{\"stream\":";
  static constexpr std::string_view kMid = ",\"kind\":\"";
  static constexpr std::string_view kEnd = "\"}";
  char* p = buf;
  std::memcpy(p, kOpen.data(), kOpen.size());
  p += kOpen.size();
  // Only this step is bounded by the buffer end; the copies after it rely on the 36-byte total
  // above.
  auto res = std::to_chars(p, buf + kMaxHeaderBytes, stream);
  CORVIND_CHECK(res.ec == std::errc{}, "frame header buffer too small");
  p = res.ptr;
  std::string_view name = kWireNames[index_of(kind)];
  std::memcpy(p, kMid.data(), kMid.size());
  p += kMid.size();
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, kEnd.data(), kEnd.size());
  p += kEnd.size();
  // The length of the text, which has no terminating NUL. For stream 1 and kind data: 10 + 1 + 9 +
  // 4 + 2 = 26.
  return static_cast<std::size_t>(p - buf);
}

// Body size is prefix plus header plus payload, e.g. 4 + 26 + 100 = 130; aborts when the sum would
// overflow size_t.
std::size_t checked_body_size(std::size_t header, std::size_t payload) {
  std::size_t head = kLengthBytes + header;
  CORVIND_CHECK(payload <= std::numeric_limits<std::size_t>::max() - head,
                "frame body size overflows");
  return head + payload;
}

constexpr json::FieldSpec kHeaderFields[] = {{"stream"}, {"kind"}};
constexpr json::RecordSpec kHeaderSpec{"struct FrameHeader", kHeaderFields};

JsonResult<FrameHeader> read_header(std::string_view text) {
  FrameHeader header;
  auto r = json::decode(text, [&](json::Value& v) {
    // Field 0 is "stream" as a u32; the only other index, 1, is "kind", which must be one of
    // kWireNames.
    return v.read_record(kHeaderSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
      if (field == 0) return x.read_u32(header.stream);
      auto kind = x.read_unit_enum(kWireNames);
      if (!kind) return std::unexpected(std::move(kind.error()));
      header.kind = static_cast<FrameKind>(*kind);
      return {};
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return header;
}

}  // namespace

std::string_view wire_name(FrameKind kind) { return kWireNames[index_of(kind)]; }
std::string_view debug_name(FrameKind kind) { return kDebugNames[index_of(kind)]; }

std::optional<FrameKind> frame_kind_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return static_cast<FrameKind>(i);
  }
  return std::nullopt;
}

// Each factory fills only the members that message() and debug() read for its kind.
FrameError FrameError::serialization(std::string message) {
  FrameError e(Kind::Serialization);
  e.text_ = std::move(message);
  return e;
}

FrameError FrameError::truncated(std::size_t need, std::size_t have) {
  FrameError e(Kind::Truncated);
  e.need_ = need;
  e.have_ = have;
  return e;
}

FrameError FrameError::unknown_kind(std::uint8_t kind) {
  FrameError e(Kind::UnknownKind);
  e.byte_ = kind;
  return e;
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Serialization:
      return "serialization error: " + text_;
    case Kind::Truncated:
      return "truncated frame: need " + std::to_string(need_) + " bytes, have " +
             std::to_string(have_);
    case Kind::UnknownKind:
      return "unknown frame kind: " + std::to_string(byte_);
  }
  // Reached only by a Kind value outside the enumerators.
  return {};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Serialization:
      return "Serialization(" + support::quoted(text_) + ")";
    case Kind::Truncated:
      return "Truncated { need: " + std::to_string(need_) + ", have: " + std::to_string(have_) +
             " }";
    case Kind::UnknownKind:
      return "UnknownKind(" + std::to_string(byte_) + ")";
  }
  return {};
}

std::expected<FrameKind, FrameError> frame_kind_from_byte(std::uint8_t value) {
  if (value < kWireNames.size()) return static_cast<FrameKind>(value);
  return std::unexpected(FrameError::unknown_kind(value));
}

std::string frame_header_text(FrameHeader header) {
  char buf[kMaxHeaderBytes];
  return std::string(buf, format_header(header.stream, header.kind, buf));
}

// Formats the header only to measure it, since its length depends on the stream's digit count and
// the kind name.
std::size_t encoded_frame_size(std::uint32_t stream, FrameKind kind, std::size_t payload_size) {
  char buf[kMaxHeaderBytes];
  return checked_body_size(format_header(stream, kind, buf), payload_size);
}

void encode_frame_into(std::uint32_t stream, FrameKind kind,
                       std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  char header[kMaxHeaderBytes];
  std::size_t h = format_header(stream, kind, header);
  std::size_t body = checked_body_size(h, payload.size());
  // Appends after whatever `out` already holds; `start` is where this frame begins.
  std::size_t start = out.size();
  // The total must also fit what the vector can hold on top of its current contents.
  CORVIND_CHECK(body <= out.max_size() - start, "frame body size overflows");
  // resize value-initialises, but only the few bytes before the payload matter:
  // reserve + insert keeps the payload's single copy.
  out.reserve(start + body);
  std::uint8_t le[kLengthBytes];
  // The prefix carries the header length only, not the body length; h is at most 36, so the cast
  // cannot truncate.
  support::store_le32(le, static_cast<std::uint32_t>(h));
  out.insert(out.end(), le, le + kLengthBytes);
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(header),
             reinterpret_cast<const std::uint8_t*>(header) + h);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
  std::vector<std::uint8_t> out;
  encode_frame_into(frame.stream, frame.kind, frame.payload, out);
  return out;
}

std::expected<FrameView, FrameError> decode_frame_view(std::span<const std::uint8_t> body) {
  const std::size_t len = body.size();
  // Reports how many bytes were needed against how many arrived, e.g. a 10-byte body whose prefix
  // says 26 gives need 30, have 10.
  if (len < kLengthBytes) return std::unexpected(FrameError::truncated(kLengthBytes, len));
  const std::uint32_t h = support::load_le32(body.data());
  // In 64-bit arithmetic h + 4 cannot overflow.
  const std::uint64_t need = std::uint64_t{h} + kLengthBytes;
  if (len < need) return std::unexpected(FrameError::truncated(need, len));

  std::string_view header_text(reinterpret_cast<const char*>(body.data()) + kLengthBytes, h);
  auto header = read_header(header_text);
  // Any header parse error becomes a Serialization error carrying the JSON error's message.
  if (!header) return std::unexpected(FrameError::serialization(header.error().message()));

  // The payload is everything after the header, possibly empty, and borrows from `body`, which
  // must outlive the view.
  return FrameView{header->stream, header->kind, body.subspan(kLengthBytes + h)};
}

std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> body) {
  auto view = decode_frame_view(body);
  if (!view) return std::unexpected(std::move(view.error()));
  return Frame{view->stream, view->kind, std::vector<std::uint8_t>(view->payload.begin(), view->payload.end())};
}

}  // namespace wsproto
