/*
 * Tests the frame codec, which writes a 4-byte little-endian header length, then a JSON header
 * carrying the stream number and kind, then the raw payload. Encoded bytes are pinned exactly and
 * round-tripped for every kind, and the appending encoder is checked. A decode table maps each
 * input body either to a frame or to the exact text of its error. Every prefix of a valid body is
 * decoded to show where truncation ends, and the header text is cross-checked by Python when an
 * interpreter can be run.
 */
#include "wsproto/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wire_test_util.hpp"

namespace wsproto {
namespace {

using testing::bytes_of;
using testing::str_of;
using testing::vec_of;
using testing::wire_check_failed;

// Each cast keeps only the low byte of the shifted value, so the result is little-endian; for
// example, 27 becomes "\x1b\0\0\0".
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A body with the header's length written in front of it.
std::string body(std::string_view header, std::string_view payload = "") {
  // The prefix counts only the header bytes, never the payload, which simply follows the header to
  // the end of the body.
  return le32(static_cast<std::uint32_t>(header.size())) + std::string(header) + std::string(payload);
}

// Kinds are numbered 0 to 4 in declaration order, and each has a lower-case wire name and a
// capitalised debug name.
TEST(FrameKind, NamesInDeclarationOrder) {
  const char* wire[] = {"open", "data", "event", "close", "ping"};
  const char* debug[] = {"Open", "Data", "Event", "Close", "Ping"};
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto kind = frame_kind_from_byte(i);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*kind), i);
    EXPECT_EQ(wire_name(*kind), wire[i]);
    EXPECT_EQ(debug_name(*kind), debug[i]);
    EXPECT_EQ(frame_kind_from_wire(wire[i]), *kind);
  }
  // Wire-name lookup is case-sensitive, so the debug spelling is not accepted.
  EXPECT_EQ(frame_kind_from_wire("Data"), std::nullopt);
  // Byte 5 is the first value past the last kind, and it is rejected with an error rather than an
  // empty optional.
  EXPECT_EQ(frame_kind_from_byte(5).error().message(), "unknown frame kind: 5");
}

// Each error has a plain message and a debug form, and the debug form quotes and escapes a
// serialization detail.
TEST(FrameError, DisplayAndDebugForms) {
  struct Case {
    FrameError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {FrameError::truncated(4, 3), "truncated frame: need 4 bytes, have 3",
       "Truncated { need: 4, have: 3 }"},
      {FrameError::unknown_kind(200), "unknown frame kind: 200", "UnknownKind(200)"},
      {FrameError::serialization("missing field `kind` at line 1 column 12"),
       "serialization error: missing field `kind` at line 1 column 12",
       "Serialization(\"missing field `kind` at line 1 column 12\")"},
      {FrameError::serialization("a \"q\" \\ \n\t\x01"), "serialization error: a \"q\" \\ \n\t\x01",
       "Serialization(\"a \\\"q\\\" \\\\ \\n\\t\\u{1}\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EncodeFrame, PinnedBytes) {
  auto small = encode_frame(Frame{0, FrameKind::Event, vec_of("{}")});
  // 33 = 4 length bytes + 27 header bytes + 2 payload bytes; 0x1b in the prefix is that 27.
  ASSERT_EQ(small.size(), 33u);
  EXPECT_EQ(str_of(small), std::string("\x1b\0\0\0", 4) + R"({"stream":0,"kind":"event"}{})");

  // The largest u32 stream with an empty payload gives the longest header a Close frame can have.
  auto large = encode_frame(Frame{4294967295u, FrameKind::Close, {}});
  ASSERT_EQ(large.size(), 40u);
  // 0x24 = 36, because the ten-digit stream adds 9 characters to the 27-character header of the
  // first case.
  EXPECT_EQ(str_of(large), std::string("\x24\0\0\0", 4) + R"({"stream":4294967295,"kind":"close"})");
  // encoded_frame_size predicts the length from the stream, the kind and the payload size without
  // encoding anything.
  EXPECT_EQ(encoded_frame_size(4294967295u, FrameKind::Close, 0), 40u);

  auto back = decode_frame(large);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, (Frame{4294967295u, FrameKind::Close, {}}));
}

// Checks that the payload is carried as opaque bytes whatever they hold.
TEST(EncodeFrame, RoundTripsEveryKindAndArbitraryPayload) {
  std::vector<std::uint8_t> payload;
  // Bytes that look like a header, NUL and high bytes: none are examined.
  for (char c : std::string(R"({"stream":9,"kind":"open"})")) payload.push_back(static_cast<std::uint8_t>(c));
  // Every byte value from 0 to 255 is appended, so NUL and bytes above 0x7f take part in the round
  // trip.
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  for (std::uint8_t k = 0; k < 5; ++k) {
    // 65536 needs more than 16 bits, so the stream number is not held in a narrow type.
    for (std::uint32_t stream : {0u, 7u, 65536u}) {
      Frame f{stream, *frame_kind_from_byte(k), payload};
      auto enc = encode_frame(f);
      EXPECT_EQ(enc.size(), encoded_frame_size(stream, f.kind, payload.size()));
      auto dec = decode_frame(enc);
      ASSERT_TRUE(dec.has_value()) << dec.error().message();
      EXPECT_EQ(*dec, f);
    }
  }
}

// The encoder appends to the vector it is given and leaves the bytes already there untouched.
TEST(EncodeFrame, IntoAppendsBehindExistingBytes) {
  std::vector<std::uint8_t> out = {0xAA, 0xBB};
  encode_frame_into(3, FrameKind::Data, bytes_of("xyz"), out);
  EXPECT_EQ(str_of(out), "\xAA\xBB" + body(R"({"stream":3,"kind":"data"})", "xyz"));
}

// Decoding: input body -> frame, or the exact Display text of the error.
struct FrameDecodeCase {
  const char* name;
  std::string input;
  std::variant<Frame, std::string> want;
};

TEST(DecodeFrame, Table) {
  const Frame data7{7, FrameKind::Data, vec_of("p")};
  // This header is 27 bytes long, which the positioned error texts below count from.
  const std::string h27 = R"({"stream":0,"kind":"event"})";
  // Truncation needs 4 + the declared header length. Read big-endian, 00 00 00 1b becomes
  // 0x1b000000 = 452984832, so it needs 452984836 while only 4 + 27 = 31 bytes are present. For
  // 0xffffffff the need is 4294967299, which shows the sum is not taken modulo 2^32. JSON error
  // columns are 1-based within the header, so the stray byte after h27 sits at column 28.
  const FrameDecodeCase cases[] = {
      {"empty body", "", "truncated frame: need 4 bytes, have 0"},
      {"three bytes", std::string("\x1b\0\0", 3), "truncated frame: need 4 bytes, have 3"},
      {"header longer than body", std::string("\x05\0\0\0", 4), "truncated frame: need 9 bytes, have 4"},
      {"length written big-endian", std::string("\0\0\0\x1b", 4) + h27,
       "truncated frame: need 452984836 bytes, have 31"},
      {"largest length does not wrap", "\xff\xff\xff\xff", "truncated frame: need 4294967299 bytes, have 4"},
      {"keys in order", body(R"({"stream":7,"kind":"data"})", "p"), data7},
      {"keys reversed", body(R"({"kind":"data","stream":7})", "p"), data7},
      {"blanks and line feeds", body("\r\n{ \"stream\" :\t7 ,\n \"kind\" : \"data\" }", "p"), data7},
      {"extra key skipped", body(R"({"x":[1,{"y":null}],"stream":7,"z":"w","kind":"data"})", "p"), data7},
      {"array form", body(R"([7,"data"])", "p"), data7},
      {"kind as unit map", body(R"({"stream":7,"kind":{"data":null}})", "p"), data7},
      {"white space after header", body(h27 + " \n", "{}"), Frame{0, FrameKind::Event, vec_of("{}")}},
      {"empty payload", body(h27), Frame{0, FrameKind::Event, {}}},
      {"ping kind", body(R"({"stream":1,"kind":"ping"})"), Frame{1, FrameKind::Ping, {}}},
      {"empty header", body(""), "serialization error: EOF while parsing a value at line 1 column 0"},
      {"blank header", body(" \n "), "serialization error: EOF while parsing a value at line 2 column 1"},
      {"other byte after header", body(h27 + "x"), "serialization error: trailing characters at line 1 column 28"},
      {"kind missing", body(R"({"stream":7})"), "serialization error: missing field `kind` at line 1 column 12"},
      {"both missing names stream", body("{}"), "serialization error: missing field `stream` at line 1 column 2"},
      {"stream missing", body(R"({"kind":"data"})"), "serialization error: missing field `stream` at line 1 column 15"},
      {"stream repeated", body(R"({"stream":7,"stream":7,"kind":"data"})"),
       "serialization error: duplicate field `stream` at line 1 column 20"},
      {"negative stream", body(R"({"stream":-1,"kind":"data"})"),
       "serialization error: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"stream above u32", body(R"({"stream":4294967296,"kind":"data"})"),
       "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {"stream with fraction", body(R"({"stream":1.5,"kind":"data"})"),
       "serialization error: invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {"stream as string", body(R"({"stream":"7","kind":"data"})"),
       "serialization error: invalid type: string \"7\", expected u32 at line 1 column 13"},
      {"kind in capitals", body(R"({"stream":7,"kind":"DATA"})"),
       "serialization error: unknown variant `DATA`, expected one of `open`, `data`, `event`, `close`, "
       "`ping` at line 1 column 25"},
      {"kind as number", body(R"({"stream":7,"kind":1})"),
       "serialization error: expected value at line 1 column 20"},
      {"kind as null", body(R"({"stream":7,"kind":null})"),
       "serialization error: expected value at line 1 column 20"},
      {"unit map with a value", body(R"({"stream":7,"kind":{"data":1}})"),
       "serialization error: invalid type: integer `1`, expected unit at line 1 column 28"},
      {"unit map with two keys", body(R"({"stream":7,"kind":{"data":null,"open":null}})"),
       "serialization error: expected value at line 1 column 31"},
      {"array too short", body("[7]"),
       "serialization error: invalid length 1, expected struct FrameHeader with 2 elements at line 1 column 3"},
      {"array too long", body(R"([7,"data",1])"),
       "serialization error: trailing characters at line 1 column 11"},
      {"not a record", body(R"("x")"),
       "serialization error: invalid type: string \"x\", expected struct FrameHeader at line 1 column 3"},
      {"second document", body(h27 + h27), "serialization error: trailing characters at line 1 column 28"},
      {"broken json", body(R"({"stream":7,)"), "serialization error: EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // Puts the case name on any failure inside the loop.
    SCOPED_TRACE(c.name);
    auto got = decode_frame(bytes_of(c.input));
    // The alternative held in the variant decides whether success or an error is expected.
    if (const Frame* want = std::get_if<Frame>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

// Checks both sides of where truncation ends, byte by byte.
TEST(DecodeFrame, ShortBodyAtEveryLength) {
  // Every prefix of a valid body fails cleanly; none reads past its end.
  auto full = encode_frame(Frame{12, FrameKind::Open, vec_of("payload")});
  // The header {"stream":12,"kind":"open"} is also 27 bytes: the two-digit stream adds one
  // character and the four-letter kind takes one away.
  const std::size_t header_end = 4 + 27;
  // A body that stops before the end of the header is always reported as Truncated, never as a
  // JSON error.
  for (std::size_t n = 0; n < header_end; ++n) {
    auto got = decode_frame(std::span(full).first(n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error().kind(), FrameError::Kind::Truncated);
  }
  // Once the header is complete, decoding succeeds and everything after it becomes the payload,
  // because the payload has no length of its own.
  for (std::size_t n = header_end; n <= full.size(); ++n) {
    auto got = decode_frame(std::span(full).first(n));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->payload.size(), n - header_end);
  }
}

TEST(FrameHeader, IndependentJsonCheck) {
  // Each name is paired with the header text to be checked.
  auto [status, out] = testing::python_wire_check({
      {"frame_header_min", frame_header_text({0, FrameKind::Event})},
      {"frame_header_max", frame_header_text({4294967295u, FrameKind::Close})},
  });
  // A status of -1 means the interpreter could not be started, so the test is skipped instead of
  // failed.
  if (status == -1) GTEST_SKIP() << "cannot run /usr/bin/python3";
  // Each named check is looked up in the report that comes back.
  EXPECT_FALSE(wire_check_failed(out, "frame_header_min")) << out;
  EXPECT_FALSE(wire_check_failed(out, "frame_header_max")) << out;
}

}  // namespace
}  // namespace wsproto
