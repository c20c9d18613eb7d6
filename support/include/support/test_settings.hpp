// Settings that only the test build of an executable reads: the end-to-end
// tests point the pre-flight probes at fixture files and shorten the reconnect
// back-off, the multiplexer's close time-out and the relay connection's
// bounds through them. The installed `corvind` answers nullopt for every one
// and holds none of their names.
//
// How: the support library carries the product's definition of `get` (no names,
// always nullopt) in a file of its own. Test executables (`corvind_test`, which
// the end-to-end tests run, and the unit tests) link the object library
// `support_test_settings`, whose definition reads the environment; an object on
// the link line comes before the archive, so the product's member is never
// pulled into them. A new setting is one enumerator here and one name in
// support/testing/test_settings_env.cpp. Any thread.
#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

namespace support::test_settings {

enum class Setting {
  HostRoot,    // CORVIND_TEST_HOST_ROOT: a directory prepended to every file the pre-flight checks read
  RelayProbe,  // CORVIND_TEST_RELAY_PROBE: host:port for the relay reachability probe
  BackoffMs,   // CORVIND_TEST_BACKOFF_MS: whole milliseconds slept instead of each reconnect back-off
  CloseTimeoutMs,  // CORVIND_TEST_CLOSE_TIMEOUT_MS: the multiplexer's close time-out in whole milliseconds
  ConnectBoundMs,  // CORVIND_TEST_CONNECT_BOUND_MS: the bound on a whole relay connect attempt, whole milliseconds
  WriteStallMs,    // CORVIND_TEST_WRITE_STALL_MS: how long a relay may acknowledge no byte before its connection ends
};

// The setting's value in a test build (nullopt when it is not set); always
// nullopt in the product.
std::optional<std::string> get(Setting setting);

// A setting that holds whole milliseconds; nullopt when it is unset, empty or
// not a whole number.
inline std::optional<std::chrono::milliseconds> milliseconds(Setting setting) {
  const auto text = get(setting);
  if (!text || text->empty()) return std::nullopt;
  unsigned ms = 0;
  const char* end = text->data() + text->size();
  if (auto [p, ec] = std::from_chars(text->data(), end, ms); ec != std::errc{} || p != end) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace support::test_settings
