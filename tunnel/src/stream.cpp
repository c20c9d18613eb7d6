#include "tunnel/stream.hpp"

#include <algorithm>
#include <cstring>

#include "support/endian.hpp"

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

namespace tunnel::stream {

std::vector<std::uint8_t> data_frame_head(std::uint32_t stream) {
  return wsproto::encode_frame(wsproto::Frame{stream, wsproto::FrameKind::Data, {}});
}

RecordScan scan_records(std::span<const std::uint8_t> in, std::vector<asio::const_buffer>& payloads,
                        RecordScanState* state, std::size_t hold) {
  RecordScan r;
  if (state != nullptr && state->passing > 0) {
    const std::size_t n = std::min(state->passing, in.size());
    if (n > 0 && !state->dropping) payloads.emplace_back(in.data(), n);
    r.used = n;
    state->passing -= n;
    if (state->passing > 0) return r;
  }
  while (in.size() - r.used >= kRecordPrefix) {
    const std::uint8_t* p = in.data() + r.used;
    const std::uint32_t len = record_length(p);
    if (len > STREAM_FRAME_CAP) {
      r.end = true;
      return r;
    }
    const std::size_t have = in.size() - r.used - kRecordPrefix;
    if (have < len) {
      r.need = kRecordPrefix + len;
      // A record larger than the caller can hold is taken as it arrives: once
      // its frame header is here, the payload so far goes on (a data frame's)
      // or is dropped (any other kind's), and the rest follows on later calls.
      if (state == nullptr || r.need <= hold || have < 4) return r;
      const std::uint32_t h = support::load_le32(p + kRecordPrefix);
      if (std::size_t{4} + h > len || std::size_t{4} + h > hold / 2) {
        r.end = true;  // no sane header is that long
        return r;
      }
      if (have < std::size_t{4} + h) return r;
      auto head = wsproto::decode_frame_view(in.subspan(r.used + kRecordPrefix, std::size_t{4} + h));
      if (!head || head->kind == wsproto::FrameKind::Close) {
        r.end = true;
        return r;
      }
      state->dropping = head->kind != wsproto::FrameKind::Data;
      if (!state->dropping && have > std::size_t{4} + h)
        payloads.emplace_back(p + kRecordPrefix + 4 + h, have - 4 - h);
      state->passing = len - have;
      r.used = in.size();
      r.need = 0;
      return r;
    }
    const auto body = in.subspan(r.used + kRecordPrefix, len);
    r.used += kRecordPrefix + len;
    // The header's own length, then the header: the same bytes as the last
    // data frame's header mean a data frame of the same stream, so the text
    // need not be parsed again (a bulk transfer's records all carry one).
    const std::uint32_t h = len < 4 ? 0 : support::load_le32(body.data());
    std::string* data_header = state != nullptr ? &state->data_header : nullptr;
    if (data_header != nullptr && !data_header->empty() && h == data_header->size() && len - 4 >= h &&
        std::memcmp(body.data() + 4, data_header->data(), h) == 0) {
      if (len - 4 > h) payloads.emplace_back(body.data() + 4 + h, len - 4 - h);
      continue;
    }
    auto frame = wsproto::decode_frame_view(body);
    if (!frame || frame->kind == wsproto::FrameKind::Close) {
      r.end = true;
      return r;
    }
    if (frame->kind != wsproto::FrameKind::Data) continue;
    if (data_header != nullptr) data_header->assign(reinterpret_cast<const char*>(body.data()) + 4, h);
    if (!frame->payload.empty()) payloads.emplace_back(frame->payload.data(), frame->payload.size());
  }
  r.need = kRecordPrefix;
  return r;
}

}  // namespace tunnel::stream
