// Fuzz target: frame bodies as the tunnel hands them over. A body that decodes
// must encode back to a body that decodes to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wsproto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = wsproto::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    (void)frame.error().message();
    (void)frame.error().debug();
    return 0;
  }
  auto again = wsproto::decode_frame(wsproto::encode_frame(*frame));
  if (!again || *again != *frame) std::abort();
  return 0;
}
