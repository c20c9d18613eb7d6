#include "tunnel/stream.hpp"

namespace tunnel::stream::detail {

std::expected<std::vector<std::uint8_t>, TunnelError> encode_record(const wsproto::Frame& frame) {
  const std::uint64_t size = wsproto::encoded_frame_size(frame.stream, frame.kind, frame.payload.size());
  if (auto ok = check_encoded_size(size); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint8_t> out(kRecordPrefix);
  out.reserve(kRecordPrefix + size);
  put_record_length(out.data(), static_cast<std::uint32_t>(size));
  wsproto::encode_frame_into(frame.stream, frame.kind, frame.payload, out);
  return out;
}

std::expected<wsproto::Frame, TunnelError> decode_body(std::span<const std::uint8_t> body) {
  auto frame = wsproto::decode_frame(body);
  if (!frame) return std::unexpected(TunnelError::proto(frame.error().message()));
  return std::move(*frame);
}

}  // namespace tunnel::stream::detail
