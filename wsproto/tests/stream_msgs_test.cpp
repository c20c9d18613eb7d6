/*
 * Tests decoding of OpenStream and the text and uptime of the health response. The decode table
 * pairs each input with a value or with the full error text, and at() gives the column where
 * reading stopped. The health text is also checked by an outside Python script, and that check is
 * skipped when python3 cannot be started.
 */
#include "wsproto/stream_msgs.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "support/version.hpp"
#include "wire_test_util.hpp"

namespace wsproto {
namespace {

using namespace testing;

// kWs as a std::string so that + can join it with string literals.
const std::string ws_text(kWs);

TEST(OpenStream, DecodeTable) {
  const OpenStream health{uuid(kWs), "health"};
  const std::string no_channel = R"({"workspace":")" + ws_text + R"("})";
  const std::vector<std::pair<std::string, std::variant<OpenStream, std::string>>> cases = {
      {R"({"workspace":")" + ws_text + R"(","channel":"health"})", health},
      {R"({"channel":"health","workspace":")" + ws_text + R"("})", health},
      {R"({"channel":"health","x":{"y":[1,2,{}]},"workspace":")" + ws_text + R"("})", health},
      {R"([")" + ws_text + R"(","health"])", health},
      {R"({"workspace":"0B6F1C2E5D0A4C419A432F1E5B7D9C10","channel":"health"})", health},
      {"\n {\"workspace\":\"" + ws_text + "\",\"channel\":\"health\"} \r\n", health},
      // Read as is; refusing unknown channels is the handler's business.
      {R"({"workspace":")" + ws_text + R"(","channel":"HEALTH"})", OpenStream{uuid(kWs), "HEALTH"}},
      {R"({"workspace":")" + ws_text + R"(","channel":""})", OpenStream{uuid(kWs), ""}},
      {R"({"workspace":")" + ws_text + R"(","channel":"h\u0074tp"})", OpenStream{uuid(kWs), "http"}},
      {no_channel, "missing field `channel`" + at(no_channel.size())},
      {R"({"channel":"http"})", "missing field `workspace`" + at(18)},
      {"{}", "missing field `workspace`" + at(2)},
      {R"({"channel":"a","channel":"b"})", "duplicate field `channel`" + at(24)},
      {R"({"workspace":5,"channel":"http"})", "invalid type: integer `5`, expected a formatted UUID string" + at(14)},
      {R"({"workspace":"0123","channel":"http"})", "UUID parsing failed: invalid length: found 4" + at(19)},
      {R"({"workspace":")" + ws_text + R"(","channel":null})", "invalid type: null, expected a string" + at(66)},
      {R"([")" + ws_text + R"("])", "invalid length 1, expected struct OpenStream with 2 elements" + at(40)},
      {R"([")" + ws_text + R"(","http",1])", "trailing characters" + at(48)},
      {R"("health")", "invalid type: string \"health\", expected struct OpenStream" + at(8)},
      {"", "EOF while parsing a value" + at(0)},
      {R"({"workspace":")" + ws_text + R"(","channel":"http"}{})", "trailing characters" + at(70)},
  };
  // Unlike the policy tables, every expected error here ends with a position suffix.
  expect_decode_table(cases, decode_open_stream);
}

TEST(HealthResponse, ExactText) {
  EXPECT_EQ(encode_health_response({true, std::string(support::kVersion), 42}),
            R"({"ok":true,"version":"0.1.0","uptime_secs":42})");
  // 9223372036854775807 is the int64 maximum, which the next test shows uptime_secs saturating at,
  // so this is the longest uptime text; the whole response must fit in 63 bytes.
  std::string longest = encode_health_response({true, "0.1.0", 9223372036854775807u});
  EXPECT_EQ(longest, R"({"ok":true,"version":"0.1.0","uptime_secs":9223372036854775807})");
  EXPECT_LE(longest.size(), 63u);
  // Status -1 means python3 could not be started, so the test is skipped rather than failed. Each
  // case name is checked on its own so that a mismatch points to its case.
  auto [status, out] = python_wire_check({{"health", encode_health_response({true, "0.1.0", 42})},
                                          {"health_max", longest}});
  if (status == -1) GTEST_SKIP() << "cannot run /usr/bin/python3";
  EXPECT_FALSE(wire_check_failed(out, "health")) << out;
  EXPECT_FALSE(wire_check_failed(out, "health_max")) << out;
}

TEST(HealthResponse, UptimeNeverNegativeOrWrapped) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // uptime_secs(started, now) is now minus started, clamped to 0 when now is not later. It is held
  // at the int64 maximum when the difference overflows: kMin to kMax differs by 2^64 − 1, and -5
  // to kMax by kMax + 5, and both give kMax.
  const struct {
    std::int64_t started, now;
    std::uint64_t want;
  } cases[] = {
      {100, 142, 42},
      {100, 100, 0},
      {200, 100, 0},            // clock set back
      {kMax, 0, 0},             // start in the far future
      {kMin, kMax, static_cast<std::uint64_t>(kMax)},  // saturates
      {-5, kMax, static_cast<std::uint64_t>(kMax)},
      {kMax, kMin, 0},
  };
  // The inputs are streamed into a failure message so it shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(uptime_secs(c.started, c.now), c.want) << c.started << " " << c.now;
}

}  // namespace
}  // namespace wsproto
