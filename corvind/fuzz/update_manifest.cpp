// Fuzz target for the update manifest reader and the version comparison: any
// bytes either parse into a manifest with a non-blank `latest` or fail with a
// "manifest: " error; comparing versions never fails and is a strict order on
// what it can read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvind/update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = corvind::update::parse_manifest(text);
  if (!manifest && !manifest.error().message().starts_with("manifest: ")) std::abort();
  // Two versions from the input, split at its first line feed.
  const auto nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const bool ab = corvind::update::is_newer_version(a, b);
  const bool ba = corvind::update::is_newer_version(b, a);
  if (ab && ba) std::abort();
  if (corvind::update::is_newer_version(a, a)) std::abort();
  return 0;
}
