// Fuzz target: image texts as an open request carries them. A text that parses
// must canonicalise to a text that parses to the same reference; a refused one
// must still render its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace image = daemon_sandbox::image;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ref = image::parse_reference(text);
  if (!ref) {
    (void)ref.error().message();
    return 0;
  }
  std::string canonical = ref->canonical();
  auto again = image::parse_reference(canonical);
  if (!again || again->canonical() != canonical) std::abort();
  // Only a tag beside a digest is dropped; everything else survives the round trip.
  if (*again != *ref) std::abort();
  auto resolved = image::resolve_image(*ref, "/nonexistent", daemon_sandbox::SandboxKind::Process);
  if (!resolved || *resolved != canonical) std::abort();
  return 0;
}
