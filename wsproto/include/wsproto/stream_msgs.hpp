// Data-stream messages: OpenStream, the relay's first frame on every data
// stream, and HealthResponse, the host's answer on a "health" stream.
// Everything else on a data stream is raw bytes in data frames.
// Plain values and pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "wsproto/ids.hpp"
#include "wsproto/json_uuid.hpp"
#include "wsproto/json.hpp"

namespace wsproto {

struct OpenStream {
  Uuid workspace;
  std::string channel;  // compared byte for byte: "health", "http", "file", "ws"
  bool operator==(const OpenStream&) const = default;
};

struct HealthResponse {
  bool ok = true;
  std::string version;
  std::uint64_t uptime_secs = 0;
};

std::expected<OpenStream, JsonError> decode_open_stream(std::span<const std::uint8_t> payload);
std::string encode_health_response(const HealthResponse& response);

// Whole seconds between `started_unix_secs` and `now_unix_secs`, 0 when the clock
// went back, the difference saturating instead of wrapping.
std::uint64_t uptime_secs(std::int64_t started_unix_secs, std::int64_t now_unix_secs);

}  // namespace wsproto
