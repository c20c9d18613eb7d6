// Fuzz target for the configuration decoder: arbitrary bytes go through the
// same steps as a file on disk (UTF-8 check, TOML reader, decoding, validation,
// and for a record that decodes, the writer and a second read).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvind/config/config.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!support::is_valid_utf8(text)) return 0;
  auto config = corvind::Config::from_toml(text);
  if (!config) {
    // Every error text ends in a line feed.
    if (config.error().empty() || config.error().back() != '\n') std::abort();
    return 0;
  }
  (void)config->validate();
  auto written = config->to_toml();
  if (!written) return 0;
  auto again = corvind::Config::from_toml(*written);
  // What we write must read back to the same record.
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
