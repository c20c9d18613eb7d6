// Fuzz target: allowlist entries as an open request carries them, one per line
// of the input. Every list either fails with a message naming an entry, or
// renders a ruleset made of the fixed lines and exactly one rule line per
// destination, so no entry can add a line, a rule or a statement of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/oci/egress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oci = daemon_sandbox::oci;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos <= text.size();) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    entries.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  auto list = oci::parse_egress_list(entries);
  if (!list) {
    if (!list.error().starts_with("egress allowlist entry ")) std::abort();
    return 0;
  }
  const std::string ruleset = oci::render_egress_ruleset("daemon_egress_ws-x", *list);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < ruleset.size();) {
    auto end = ruleset.find('\n', pos);
    if (end == std::string::npos) std::abort();  // every line ends with a line feed
    lines.push_back(std::string_view(ruleset).substr(pos, end - pos));
    pos = end + 1;
  }
  constexpr std::size_t kFixed = 4 + 7 + 6 + 2;
  if (lines.size() != kFixed + list->size()) std::abort();
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string_view rule = lines[17 + i];
    const auto& d = (*list)[i];
    if (d.port == 0 || d.host.empty()) std::abort();
    for (char c : rule) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
    // A host is written outside the comment only when it is an address, whose
    // characters are hex digits, dots and colons.
    const auto hash = rule.find('#');
    std::string_view code = rule.substr(0, hash);
    if (!code.ends_with(" accept; ") && !code.ends_with(" accept;")) std::abort();
    if (code.find_first_not_of(" abcdefiptrodcx0123456789.:;") != std::string_view::npos) std::abort();
  }
  return 0;
}
