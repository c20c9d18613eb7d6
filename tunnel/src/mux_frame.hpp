// The multiplexer's 12-byte frame header: version, type, flags (big-endian
// u16), stream id and length (big-endian u32). Plain functions, and the
// reader that finds frames in a byte stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "support/endian.hpp"

namespace tunnel::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

inline constexpr std::uint8_t kTypeData = 0;
inline constexpr std::uint8_t kTypeWindowUpdate = 1;
inline constexpr std::uint8_t kTypePing = 2;
inline constexpr std::uint8_t kTypeGoAway = 3;

inline constexpr std::uint16_t kFlagSyn = 1;
inline constexpr std::uint16_t kFlagAck = 2;
inline constexpr std::uint16_t kFlagFin = 4;
inline constexpr std::uint16_t kFlagRst = 8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = kTypeData;
  std::uint16_t flags = 0;
  std::uint32_t stream = 0;
  std::uint32_t length = 0;
};

inline FrameHeader parse_header(const std::uint8_t* p) {
  FrameHeader h;
  h.version = p[0];
  h.type = p[1];
  h.flags = support::load_be16(p + 2);
  h.stream = support::load_be32(p + 4);
  h.length = support::load_be32(p + 8);
  return h;
}

inline void write_header(std::uint8_t* p, std::uint8_t type, std::uint16_t flags, std::uint32_t stream,
                         std::uint32_t length) {
  p[0] = kProtoVersion;
  p[1] = type;
  support::store_be16(p + 2, flags);
  support::store_be32(p + 4, stream);
  support::store_be32(p + 8, length);
}

inline void append_header(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint16_t flags,
                          std::uint32_t stream, std::uint32_t length) {
  std::size_t at = out.size();
  out.resize(at + kHeaderSize);
  write_header(out.data() + at, type, flags, stream, length);
}

// Cuts the transport's bytes into frame headers and payloads, whatever the
// reads' sizes: a header is assembled across as many reads as it takes, and
// a payload is handed on piece by piece as it arrives. What a payload is
// for is its caller's business.
class FrameReader {
 public:
  bool in_payload() const { return payload_left_ > 0; }

  // Takes up to a header's bytes from the front of `in` (`taken` says how
  // many) and gives the header once all of it has come.
  std::optional<FrameHeader> header(std::span<const std::uint8_t> in, std::size_t& taken) {
    taken = std::min(kHeaderSize - have_, in.size());
    std::memcpy(hdr_ + have_, in.data(), taken);
    have_ += taken;
    if (have_ < kHeaderSize) return std::nullopt;
    have_ = 0;
    return parse_header(hdr_);
  }

  // The last header is followed by `length` bytes of payload.
  void expect_payload(std::uint32_t length) { payload_left_ = length; }

  // The front of `in` that belongs to the payload, counted off it.
  std::span<const std::uint8_t> payload(std::span<const std::uint8_t> in) {
    const std::size_t n = std::min<std::size_t>(payload_left_, in.size());
    payload_left_ -= static_cast<std::uint32_t>(n);
    return in.first(n);
  }

 private:
  std::uint8_t hdr_[kHeaderSize] = {};
  std::size_t have_ = 0;
  std::uint32_t payload_left_ = 0;
};

}  // namespace tunnel::mux
