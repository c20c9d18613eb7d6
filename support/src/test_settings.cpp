// The product's answer: no test setting exists. This file must define nothing
// else, so that a test executable, which brings its own `get`, never pulls it in.
#include "support/test_settings.hpp"

namespace support::test_settings {

std::optional<std::string> get(Setting) { return std::nullopt; }

}  // namespace support::test_settings
