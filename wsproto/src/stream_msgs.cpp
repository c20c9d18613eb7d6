/*
 * Decodes the open-stream request, encodes the health response as compact JSON, and computes an
 * uptime clamped to the uint64 range without overflowing.
 */
#include "wsproto/stream_msgs.hpp"

#include <limits>

namespace wsproto {
namespace {

constexpr json::FieldSpec kOpenStreamFields[] = {{"workspace"}, {"channel"}};
constexpr json::RecordSpec kOpenStreamSpec{"struct OpenStream", kOpenStreamFields};

}  // namespace

std::expected<OpenStream, JsonError> decode_open_stream(std::span<const std::uint8_t> payload) {
  OpenStream out;
  // Views the payload bytes as text without copying, so the view lives only as long as payload.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto r = json::decode(text, [&](json::Value& v) {
    return v.read_record(kOpenStreamSpec, [&](std::size_t field, json::Value& x) {
      // The spec has two fields, so any index other than 0 is channel.
      return field == 0 ? x.read_uuid(out.workspace) : x.read_string(out.channel);
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string encode_health_response(const HealthResponse& response) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .key("ok").boolean(response.ok)
      .key("version").string(response.version)
      .key("uptime_secs").u64(response.uptime_secs)
      .end_object();
  return out;
}

std::uint64_t uptime_secs(std::int64_t started_unix_secs, std::int64_t now_unix_secs) {
  std::int64_t diff;
  if (__builtin_sub_overflow(now_unix_secs, started_unix_secs, &diff)) {
    // Overflow towards +inf when now is far ahead, towards -inf when far behind.
    diff = now_unix_secs > started_unix_secs ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // A start time after now gives 0, e.g. started 100 and now 40 gives -60, reported as 0.
  return diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
}

}  // namespace wsproto
