/*
 * Checks the compact text that to_json writes for a JsonValue. Object keys are sorted by byte,
 * there are no spaces and strings are escaped. Integers cover the full int64 and uint64 range,
 * floats keep a fraction or exponent, non-finite floats become null, and a repeated key keeps its
 * last value.
 */
#include "wsproto/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wsproto {
namespace {

TEST(JsonValue, CompactWithKeysInByteOrder) {
  JsonValue v = JsonValue::object({
      {"zeta", 1},
      {"Alpha", JsonValue::array({true, nullptr, "s\"\n"})},
      {"\xc3\xa9", std::uint64_t{18446744073709551615ull}},
      {"alpha", std::int64_t{-9223372036854775807LL - 1}},
      {"_", JsonValue::object({{"b", 0.0f}, {"a", 2.5}})},
  });
  // Byte order: upper case before "_" before lower case before non-ASCII.
  EXPECT_EQ(to_json(v),
            R"({"Alpha":[true,null,"s\"\n"],"_":{"a":2.5,"b":0.0},"alpha":-9223372036854775808,)"
            R"("zeta":1,"é":18446744073709551615})");
}

TEST(JsonValue, FloatForms) {
  struct Case {
    JsonValue v;
    const char* want;
  };
  // 0.1f is written as 0.1, not as the longer digits of its widened double, and whole numbers such
  // as 0.0f and -3.0 keep a trailing .0.
  const Case cases[] = {
      {0.0f, "0.0"},
      {0.1f, "0.1"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-3.0, "-3.0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.v), c.want);
}

TEST(JsonValue, LaterDuplicateKeyWins) {
  EXPECT_EQ(to_json(JsonValue::object({{"a", 1}, {"a", 2}})), R"({"a":2})");
}

}  // namespace
}  // namespace wsproto
