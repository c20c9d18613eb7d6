// Test builds only: each setting is an environment variable. The names live in
// this file alone, so no other object of the product spells them.
#include <cstdlib>

#include "support/test_settings.hpp"

namespace support::test_settings {

namespace {

const char* variable(Setting setting) {
  switch (setting) {
    case Setting::HostRoot: return "CORVIND_TEST_HOST_ROOT";
    case Setting::RelayProbe: return "CORVIND_TEST_RELAY_PROBE";
    case Setting::BackoffMs: return "CORVIND_TEST_BACKOFF_MS";
    case Setting::CloseTimeoutMs: return "CORVIND_TEST_CLOSE_TIMEOUT_MS";
    case Setting::ConnectBoundMs: return "CORVIND_TEST_CONNECT_BOUND_MS";
    case Setting::WriteStallMs: return "CORVIND_TEST_WRITE_STALL_MS";
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> get(Setting setting) {
  const char* name = variable(setting);
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace support::test_settings
