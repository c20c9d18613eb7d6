// Fuzz target: control-stream payloads. A message that decodes must encode and
// decode back to the same message (a cpu_pct that read as an infinity is written
// as null, which the reader refuses by design, so that one is only encoded).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "wsproto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = wsproto::decode_control_message(std::span<const std::uint8_t>(data, size));
  if (!message) {
    (void)message.error().message();
    return 0;
  }
  auto frame = wsproto::encode_control_message(*message);
  if (!frame) std::abort();  // decoded paths are UTF-8, so encoding cannot fail
  if (auto* hb = std::get_if<wsproto::Heartbeat>(&*message); hb && !std::isfinite(hb->metrics.cpu_pct))
    return 0;
  auto again = wsproto::decode_control_message(frame->payload);
  if (!again || *again != *message) std::abort();
  return 0;
}
