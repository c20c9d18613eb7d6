// Helpers shared by the wire-message tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "wsproto/ids.hpp"
#include "wsproto/json_uuid.hpp"

namespace wsproto::testing {

inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }
inline DaemonId daemon_id(std::string_view text) { return DaemonId(uuid(text)); }
inline OrgId org(std::string_view text) { return *OrgId::parse(text); }

inline constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kOne = "00000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kWs = "0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10";

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> vec_of(std::string_view s) {
  auto b = bytes_of(s);
  return {b.begin(), b.end()};
}

inline std::string str_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// " at line 1 column N", the position suffix of a one-line decode error.
inline std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

// Builds the text of a JSON object from (key, value text) members, with one
// member replaced or, when its replacement is empty, left out: the shape the
// decode tables use to vary a single field of a valid message.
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

// Decodes each input of a table of (input, decoded value or full error text).
template <class T, class Decode>
void expect_decode_table(const std::vector<std::pair<std::string, std::variant<T, std::string>>>& cases,
                         Decode decode) {
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto got = decode(bytes_of(input));
    if (const auto* value = std::get_if<T>(&want)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), std::get<std::string>(want));
    }
  }
}

// Runs tests/data/wire_check.py over "<case>\t<json>" lines; returns its exit
// status and output (the mismatches). -1 when python could not be started.
inline std::pair<int, std::string> python_wire_check(
    const std::vector<std::pair<std::string, std::string>>& cases) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path();
  fs::path input = dir / ("wire_check_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& [name, json] : cases) out << name << '\t' << json << '\n';
  }
  std::string cmd = std::string("/usr/bin/python3 ") + CORVIND_TEST_DATA_DIR + "/wire_check.py " +
                    input.string() + " 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = ::pclose(p);
  fs::remove(input);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// True when the checker reported a mismatch for `name`. Each test hands over
// only its own cases, so the others' "not produced" lines are ignored.
inline bool wire_check_failed(const std::string& output, std::string_view name) {
  std::string line_start = std::string(name) + ":";
  std::size_t pos = 0;
  while ((pos = output.find(line_start, pos)) != std::string::npos) {
    bool at_line_start = pos == 0 || output[pos - 1] == '\n';
    bool not_produced = output.compare(pos + line_start.size(), 13, " not produced") == 0;
    if (at_line_start && !not_produced) return true;
    pos += line_start.size();
  }
  return false;
}

}  // namespace wsproto::testing
