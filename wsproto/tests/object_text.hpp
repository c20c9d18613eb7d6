// Builds the text of a JSON object from (key, value text) members, with one
// member replaced or, when its replacement is empty, left out: the shape the
// decode tables use to vary a single field of a valid message.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wsproto::testing {

inline std::string object_text(const std::vector<std::pair<std::string, std::string>>& members,
                               const std::string& key, const std::string& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    const std::string& val = k == key ? value : v;
    if (val.empty()) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

}  // namespace wsproto::testing
