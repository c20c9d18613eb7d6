/*
 * Unit tests for the wsproto JSON layer: a syntax validator, a callback-driven reader, a writer
 * with compact and pretty layouts, and UUID parsing. Small local decoders (frame header, control
 * message, handshake outcome) are built from constexpr field and enum spec tables plus nested
 * `decode` callbacks, so each test feeds text through the same path a real message takes. Error
 * text, including line and column, is compared exactly as a string. Each enum result is stored as
 * an index into its name table. Tests write into fresh locals or a decoder's own struct, so they
 * share no state and can run in any order.
 */
#include "wsproto/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace wsproto::json {
namespace {

// Writes a float with the same formatter the writer uses for f32 values, so tests can compare the
// float's output text directly.
std::string f32_text(float v) {
  std::string s;
  detail::append_f32(s, v);
  return s;
}

// --- Small message shapes of the wire's kinds, built on the reader ---------

constexpr std::string_view kKinds[] = {"open", "data", "event", "close", "ping"};
// Field order in this table sets the index the record callback receives: 0 is `stream` and 1 is
// `kind`. In array form it is also the order of positional elements.
constexpr FieldSpec kHeaderFields[] = {{"stream"}, {"kind"}};
// The first argument is the type name used in "expected ..." messages, e.g. "invalid length 1,
// expected struct FrameHeader with 2 elements".
constexpr RecordSpec kHeader{"struct FrameHeader", kHeaderFields};

struct Header {
  std::uint32_t stream = 0;
  std::size_t kind = 0;
};

// Decodes one frame header. The record callback is called once per known field with that field's
// index, so every index other than 0 is treated as `kind`. For input `[7,"data"]` it yields stream
// 7 and kind 1, the position of "data" in kKinds.
Result<Header> decode_header(std::string_view in) {
  Header h;
  auto r = decode(in, [&](Value& v) {
    return v.read_record(kHeader, [&](std::size_t f, Value& x) -> Result<void> {
      if (f == 0) return x.read_u32(h.stream);
      // read_unit_enum returns the variant's index or an error; the error is passed on unchanged
      // so its text and position reach the caller.
      auto k = x.read_unit_enum(kKinds);
      if (!k) return std::unexpected(k.error());
      h.kind = *k;
      return {};
    });
  });
  // Errors from the reader or from the callback both arrive here as the single result of `decode`.
  if (!r) return std::unexpected(r.error());
  return h;
}

// Turns a result into "ok" or its message text, so every table case is one string comparison. The
// non-template overload serves Result<void> from validate and decode, and the template serves
// results that carry a value.
std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Internally tagged, with a record inline (status/tier/net inside), a ping and
// a close: the shape of the control messages.
constexpr std::string_view kOps[] = {"status", "ping", "close"};
// "op" is the tag key looked for among the object's members. The tag's index picks the variant: 0
// status, 1 ping, 2 close.
constexpr InternalEnumSpec kOp{"op", "internally tagged enum Msg", kOps};
constexpr FieldSpec kPingFields[] = {{"ts"}};
constexpr RecordSpec kPing{"struct variant Msg::Ping", kPingFields};
// A field flagged true may be absent or null; the tests below show `reason` accepted both ways,
// while an unflagged `workspace` given null is refused.
constexpr FieldSpec kCloseFields[] = {{"workspace"}, {"reason", true}};
constexpr RecordSpec kClose{"struct variant Msg::Close", kCloseFields};
constexpr FieldSpec kStatusFields[] = {{"status"}, {"tier"}, {"net", true}};
constexpr RecordSpec kStatusRec{"struct Status", kStatusFields};
// The flag is true for variants that take no content. Degraded is the only variant flagged false,
// and the tests show it alone requires `detail`, while the others refuse non-null content.
constexpr AdjacentVariant kStates[] = {{"provisioning", "Provisioning", true},
                                       {"online", "Online", true},
                                       {"degraded", "Degraded", false},
                                       {"untrusted", "Untrusted", true},
                                       {"offline", "Offline", true}};
// Arguments are the tag key, the content key, the name used in unit-variant messages (e.g. "unit
// variant DaemonStatus::Online") and the name used in type and length messages.
constexpr AdjacentEnumSpec kDaemonStatus{"state", "detail", "DaemonStatus", "adjacently tagged enum DaemonStatus",
                                         kStates};
constexpr std::string_view kTiers[] = {"micro_vm", "container", "process"};
constexpr std::string_view kNets[] = {"deny", "relay_only", "allowlist"};
constexpr InternalEnumSpec kNet{"kind", "internally tagged enum NetPolicy", kNets};
constexpr FieldSpec kAllowFields[] = {{"endpoints"}};
constexpr RecordSpec kAllow{"struct variant NetPolicy::Allowlist", kAllowFields};

// Flattened result for every Msg variant; only the fields of the decoded variant are filled. Enum
// fields hold indexes into kOps, kStates, kTiers and kNets.
struct Msg {
  std::size_t op = 0;
  std::int64_t ts = 0;
  Uuid workspace;
  std::optional<std::string> reason;
  std::size_t state = 0;
  std::string detail;
  std::size_t tier = 0;
  // Stays empty when the optional `net` field is absent, so tests can tell "no policy" from deny
  // (index 0).
  std::optional<std::size_t> net;
  std::vector<std::string> endpoints;
};

// Reads the NetPolicy enum. Index 2, allowlist, has a record with an `endpoints` list. Deny and
// relay_only go to ignore_unit_content: in object form it lets other members such as `endpoints`
// pass, but in array form ["deny","x"] fails with "invalid length 1, expected 0 elements".
Result<void> read_net(Value& v, Msg& m) {
  return v.read_internally_tagged(kNet, [&](std::size_t k, Value& rest) -> Result<void> {
    m.net = k;
    if (k != 2) return rest.ignore_unit_content();
    return rest.read_record(kAllow, [&](std::size_t, Value& x) {
      return x.read_list([&](Value& e) {
        // A slot is appended before reading so the string is decoded straight into the vector's
        // last element.
        m.endpoints.emplace_back();
        return e.read_string(m.endpoints.back());
      });
    });
  });
}

// Decodes the control message. The tag index picks one of three record specs, and each record
// callback again switches on the field index. Because the message is internally tagged, its
// members are collected first and then mapped, so faults found while mapping carry no position.
Result<Msg> decode_msg(std::string_view in) {
  Msg m;
  auto r = decode(in, [&](Value& v) {
    return v.read_internally_tagged(kOp, [&](std::size_t op, Value& rest) -> Result<void> {
      m.op = op;
      if (op == 1) return rest.read_record(kPing, [&](std::size_t, Value& x) { return x.read_i64(m.ts); });
      if (op == 2) {
        return rest.read_record(kClose, [&](std::size_t f, Value& x) -> Result<void> {
          if (f == 0) return x.read_uuid(m.workspace);
          // emplace sets `reason` to an empty string before reading it. This path is reached only
          // when the field carries a value, so a null or absent reason leaves the optional empty.
          return x.read_string(m.reason.emplace());
        });
      }
      return rest.read_record(kStatusRec, [&](std::size_t f, Value& x) -> Result<void> {
        if (f == 0) {
          // A null content pointer means the variant takes no content, so `detail` keeps its empty
          // default.
          return x.read_adjacently_tagged(kDaemonStatus, [&](std::size_t s, Value* c) -> Result<void> {
            m.state = s;
            return c ? c->read_string(m.detail) : Result<void>{};
          });
        }
        if (f == 1) {
          auto t = x.read_unit_enum(kTiers);
          if (!t) return std::unexpected(t.error());
          m.tier = *t;
          return {};
        }
        // Index 2 is the optional `net` field; it reaches here only when the key is present.
        return read_net(x, m);
      });
    });
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

// Adjacently tagged straight from the text, with struct variants (objects only).
constexpr AdjacentVariant kOutcomes[] = {{"accepted", "Accepted", false}, {"rejected", "Rejected", false}};
// Same table shape as kDaemonStatus, but decode_outcome reads it straight from the text rather
// than from collected members, so its faults keep line and column.
constexpr AdjacentEnumSpec kOutcome{"outcome", "detail", "HandshakeOutcome", "adjacently tagged enum HandshakeOutcome",
                                    kOutcomes};
constexpr FieldSpec kRejectedFields[] = {{"reason"}};
// The trailing false makes the record accept only the object form; `"detail":["x"]` fails as
// "invalid type: sequence".
constexpr RecordSpec kRejected{"struct variant HandshakeOutcome::Rejected", kRejectedFields, false};
constexpr FieldSpec kAcceptedFields[] = {{"assigned"}};
constexpr RecordSpec kAccepted{"struct variant HandshakeOutcome::Accepted", kAcceptedFields, false};

// Decodes a handshake outcome into "accepted:<assigned>" or "rejected:<reason>". Both record specs
// have a single field, so the field index is ignored and that field's string lands in `s`.
Result<std::string> decode_outcome(std::string_view in) {
  std::string out;
  auto r = decode(in, [&](Value& v) {
    return v.read_adjacently_tagged(kOutcome, [&](std::size_t k, Value* c) -> Result<void> {
      out = k == 0 ? "accepted:" : "rejected:";
      std::string s;
      // Both variants are flagged false, like degraded, so the tests always reach this call with
      // content present. The variant index picks the record spec for that content.
      auto rr = c->read_record(k == 0 ? kAccepted : kRejected, [&](std::size_t, Value& x) { return x.read_string(s); });
      // `s` is appended even when the read failed, but `rr` is still returned, so the caller sees
      // the error and not `out`.
      out += s;
      return rr;
    });
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// --- Syntax --------------------------------------------------------------

TEST(JsonSyntax, EveryErrorTextWithItsPosition) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\u12", "EOF while parsing a string at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[trux]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {std::string("\"a\xff\""), "invalid unicode code point at line 1 column 4"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\nb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  // validate only checks syntax; a well-formed document returns an empty success.
  for (const auto& c : cases) EXPECT_EQ(error_of(validate(c.in)), c.want) << c.in;
}

// Unknown keys such as `x` are skipped, not mapped into the header.
TEST(JsonSyntax, SkippedValuesAreCheckedAsThrowAways) {
  // Values under unknown keys are read only for their syntax: no range on
  // numbers, surrogates unpaired, and a comma before a close is just a
  // missing value.
  EXPECT_EQ(error_of(decode_header(R"({"x":1e999,"y":"\udc00","stream":1,"kind":"data"})")), "ok");
  // In skipped values `[1,]` is read as a missing value, so the text is "expected value" rather
  // than the "trailing comma" that validate reports.
  EXPECT_EQ(error_of(decode_header(R"({"x":[1,],"stream":1,"kind":"data"})")), "expected value at line 1 column 9");
  EXPECT_EQ(error_of(decode_header(R"({"x":{"a":1,},"stream":1})")), "key must be a string at line 1 column 13");
  EXPECT_EQ(error_of(decode_header(R"({"x":1.,"stream":1})")), "invalid number at line 1 column 8");
  // The lone lead byte is cut off by the closing quote, and the fault is placed one column past
  // it, at column 8.
  EXPECT_EQ(error_of(decode_header(std::string("{\"x\":\"\xc3\"}"))), "invalid unicode code point at line 1 column 8");
}

// Builds n opening brackets followed by n closing ones.
TEST(JsonSyntax, NestingLimitCountsEveryLevel) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 levels pass and the 128th opening bracket fails, so the limit is 127 levels, reported at
  // the column of the bracket that crossed it.
  EXPECT_EQ(error_of(validate(nested(127))), "ok");
  EXPECT_EQ(error_of(validate(nested(128))), "recursion limit exceeded at line 1 column 128");
  // The record's own object is the first level, skipped values count too.
  const std::string head = R"({"stream":1,"kind":"data","x":)";
  // The header's object is level 1, so 126 nested arrays make 127 levels and pass; with 127 arrays
  // the last bracket, at head.size() + 127, is the 128th level.
  EXPECT_EQ(error_of(decode_header(head + nested(126) + "}")), "ok");
  EXPECT_EQ(error_of(decode_header(head + nested(127) + "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
  // Same inside an internally tagged message, which is collected whole.
  const std::string ping = R"({"op":"ping","ts":1,"x":)";
  // The collected internally tagged message counts its levels the same way as a record read
  // straight from the text.
  EXPECT_EQ(error_of(decode_msg(ping + nested(126) + "}")), "ok");
  EXPECT_EQ(error_of(decode_msg(ping + nested(127) + "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(ping.size() + 127));
  std::string objects;
  // Each `{"a":` is 5 bytes, so the 128th brace sits at column 127 * 5 + 1 = 636, the column
  // expected below.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(validate(objects)), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntax, SixteenMillionOpenBracketsFailWithoutRecursion) {
  // 16 << 20 is 16,777,216 bytes of `[` with no closing bracket. The expected errors stop at the
  // limit's column, which shows that the walk ends there instead of going through the whole input.
  const std::string flood(16u << 20, '[');
  EXPECT_EQ(error_of(validate(flood)), "recursion limit exceeded at line 1 column 128");
  // `{"x":` is 5 bytes and counts as level 1, so the 127th bracket reaches level 128 at column 5 +
  // 127 = 132.
  EXPECT_EQ(error_of(decode_header(R"({"x":)" + flood)), "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(error_of(decode_msg(R"({"x":)" + flood)), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonSyntax, WhitespaceIsOnlyTheFourJsonBytes) {
  // Only space, tab, carriage return and newline are skipped, before, between and after tokens.
  EXPECT_EQ(error_of(validate(" \t\r\n[ 1 ,\t2 ]\r\n ")), "ok");
  // Form feed and vertical tab are not whitespace: one at the start is not a value, and one at the
  // end counts as trailing bytes.
  EXPECT_EQ(error_of(validate("\f[]")), "expected value at line 1 column 1");
  EXPECT_EQ(error_of(validate("[]\v")), "trailing characters at line 1 column 3");
}

// --- Records -------------------------------------------------------------

TEST(JsonRecord, ObjectAndArrayFormsReadAlike) {
  // Key order, spacing, unknown members with nested values, the positional array form and the
  // single-key map form of the unit enum must all decode to stream 7 and kind 1.
  for (std::string in : {R"({"stream":7,"kind":"data"})", R"({"kind":"data","stream":7})",
                         " {\"stream\" : 7 ,\n\"x\":[1,{\"y\":null}], \"kind\":\"data\"}\n", R"([7,"data"])",
                         R"({"stream":7,"kind":{"data":null}})"}) {
    auto h = decode_header(in);
    ASSERT_TRUE(h) << in << ": " << h.error().message();
    EXPECT_EQ(h->stream, 7u);
    EXPECT_EQ(h->kind, 1u);
  }
}

TEST(JsonRecord, ErrorsReadStraightFromTheText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A missing field is reported at the closing brace, a duplicate at the end of its repeated key,
  // and a type fault after the value it found. Whole floats such as 1e3 are shown in their found
  // form, `1000.0`.
  const std::vector<Case> cases = {
      {"{}", "missing field `stream` at line 1 column 2"},
      {R"({"stream":1})", "missing field `kind` at line 1 column 12"},
      {R"({"stream":1,"stream":2,"kind":"data"})", "duplicate field `stream` at line 1 column 20"},
      {R"({"stream":1,"kind":"data","kind":"data"})", "duplicate field `kind` at line 1 column 32"},
      {R"({"stream":-1,"kind":"data"})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"stream":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"stream":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"stream":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {R"({"stream":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"stream":[1]})", "invalid type: sequence, expected u32 at line 1 column 10"},
      {R"({"stream":null})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"({"stream":1,"kind":"DATA"})",
       "unknown variant `DATA`, expected one of `open`, `data`, `event`, `close`, `ping` at line 1 column 25"},
      {R"({"stream":1,"kind":{"open":1}})", "invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"stream":1,"kind":{"open":{}}})", "invalid type: map, expected unit at line 1 column 27"},
      {R"({"stream":1,"kind":{"open":null,"data":null}})", "expected value at line 1 column 31"},
      {R"({"stream":1,"kind":5})", "expected value at line 1 column 20"},
      {R"({"stream":1,"kind":null})", "expected value at line 1 column 20"},
      {"[7]", "invalid length 1, expected struct FrameHeader with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct FrameHeader with 2 elements at line 1 column 2"},
      {R"([7,"data",1])", "trailing characters at line 1 column 11"},
      {R"([7,"data",])", "trailing comma at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct FrameHeader at line 1 column 3"},
      {"null", "invalid type: null, expected struct FrameHeader at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct FrameHeader at line 1 column 4"},
      {"-12", "invalid type: integer `-12`, expected struct FrameHeader at line 1 column 3"},
      {"\"a\\\"b\\u0001\"", "invalid type: string \"a\\\"b\\u{1}\", expected struct FrameHeader at line 1 column 12"},
      {R"({"stream":1,"kind":"data"} {})", "trailing characters at line 1 column 28"},
  };
  // decode_header maps each value as it reads it, so every one of these faults, type faults
  // included, keeps its position.
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_header(c.in)), c.want) << c.in;
}

TEST(JsonRecord, OptionalKeysAbsentOrNullRequiredNullRefused) {
  // Every close case goes through the full Msg decoder, so the `op` tag selects the close record.
  auto close = [](std::string_view in) { return decode_msg(in); };
  auto a = close(R"({"op":"close","workspace":"00000000-0000-0000-0000-000000000001","reason":null})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->reason.has_value());
  // Array form with one element fewer than the fields: the omitted trailing optional `reason`
  // stays empty.
  auto b = close(R"(["close","00000000-0000-0000-0000-000000000001"])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->reason.has_value());
  auto c = close(R"({"op":"close","workspace":"00000000-0000-0000-0000-000000000001","reason":"x"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "x");
  // Both expected texts lack a position because they come from mapping the collected members, not
  // from walking the text.
  EXPECT_EQ(error_of(close(R"({"op":"close","workspace":null})")), "invalid type: null, expected a formatted UUID string");
  EXPECT_EQ(error_of(close(R"({"op":"close","workspace":"00000000-0000-0000-0000-000000000001","reason":null,"reason":1})")),
            "duplicate field `reason`");
}

// --- Internally tagged ---------------------------------------------------

TEST(JsonInternallyTagged, TagAnywhereAndArrayForm) {
  // The tag may be first, last or absent in favour of the array form. The last case shows that an
  // `op` key inside a nested object is not taken as the tag.
  for (std::string in : {R"({"op":"ping","ts":42})", R"({"ts":42,"op":"ping"})", R"(["ping",42])",
                         R"({"x":{"op":"close"},"ts":42,"op":"ping","y":[]})"}) {
    auto m = decode_msg(in);
    ASSERT_TRUE(m) << in << ": " << m.error().message();
    EXPECT_EQ(m->op, 1u);
    EXPECT_EQ(m->ts, 42);
  }
}

TEST(JsonInternallyTagged, TextFaultsPositionedMappingFaultsBare) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first group is found while walking the text and carries a position; the second is found
  // while mapping the collected members and has none.
  const std::vector<Case> cases = {
      // Found while walking the text: tag, syntax, trailing bytes.
      {R"({"op":"Ping"})", "unknown variant `Ping`, expected one of `status`, `ping`, `close` at line 1 column 12"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"ts":1})", "missing field `op` at line 1 column 8"},
      {"[]", "missing field `op` at line 1 column 2"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":"ping","x":[1,]})", "trailing comma at line 1 column 21"},
      {R"({"op":"ping","x":1e999})", "number out of range at line 1 column 22"},
      {R"({"op":"ping","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"op":"ping","ts":1}x)", "trailing characters at line 1 column 21"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Msg at line 1 column 6"},
      // Found while mapping the collected members: no position.
      {R"({"op":"ping"})", "missing field `ts`"},
      {R"({"op":"ping","ts":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"ping","ts":"x"} x)", "invalid type: string \"x\", expected i64"},
      {R"({"op":"ping","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"(["ping"])", "invalid length 0, expected struct variant Msg::Ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["close","00000000-0000-0000-0000-000000000001","r",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"close","workspace":"x"})", "UUID parsing failed: invalid character: found `x` at 1"},
      {R"({"op":"ping","ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_msg(c.in)), c.want) << c.in;
}

TEST(JsonInternallyTagged, NestedEnumsReadFromBufferedMembers) {
  // Every case appends its status value, and an optional net value, to this prefix, then closes
  // the outer object at the loop below.
  const std::string base = R"({"op":"status","tier":"process","status":)";
  struct Case {
    std::string status;
    std::string net;  // "" for none
    std::string want;
  };
  // These enums are read from collected members. The variant may be named by string or by integer
  // index; an index out of range, a negative integer or a map is refused without a position.
  const std::vector<Case> cases = {
      {R"({"state":"online"})", "", "ok"},
      {R"({"state":1})", "", "ok"},
      {R"({"detail":"x","state":"degraded"})", "", "ok"},
      {R"({"state":"online","detail":null})", "", "ok"},
      {R"(["degraded","x"])", "", "ok"},
      {R"({"state":"degraded"})", "", "missing field `detail`"},
      {R"({"state":"online","detail":1})", "", "invalid type: integer `1`, expected unit variant DaemonStatus::Online"},
      {R"({"state":5})", "", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"state":-1})", "", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"state":{"online":null}})", "", "invalid type: map, expected variant identifier"},
      {R"({"state":"Online"})", "",
       "unknown variant `Online`, expected one of `provisioning`, `online`, `degraded`, `untrusted`, `offline`"},
      {R"({})", "", "missing field `state`"},
      {R"({"state":"online","state":"online"})", "", "duplicate field `state`"},
      {R"({"detail":"a","detail":"b","state":"degraded"})", "", "duplicate field `detail`"},
      {R"("online")", "", "invalid type: string \"online\", expected adjacently tagged enum DaemonStatus"},
      {R"(["online"])", "", "invalid length 1, expected adjacently tagged enum DaemonStatus"},
      {R"(["online",null,1])", "", "invalid length 3, expected 2 elements in sequence"},
      {R"({"state":"online"})", R"({"kind":"relay_only","endpoints":["x:1"]})", "ok"},
      {R"({"state":"online"})", R"({"endpoints":[],"kind":"allowlist"})", "ok"},
      {R"({"state":"online"})", R"({"kind":2,"endpoints":["a"]})", "ok"},
      {R"({"state":"online"})", R"(["allowlist",["x:1"]])", "ok"},
      {R"({"state":"online"})", R"(["deny"])", "ok"},
      {R"({"state":"online"})", R"({"kind":"allowlist"})", "missing field `endpoints`"},
      {R"({"state":"online"})", R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"state":"online"})", R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"state":"online"})", R"({"kind":"Deny"})",
       "unknown variant `Deny`, expected one of `deny`, `relay_only`, `allowlist`"},
      {R"({"state":"online"})", R"("deny")", "invalid type: string \"deny\", expected internally tagged enum NetPolicy"},
      {R"({"state":"online"})", R"(["deny","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"state":"online"})", R"(["allowlist"])",
       "invalid length 0, expected struct variant NetPolicy::Allowlist with 1 element"},
      {R"({"state":"online"})", "[]", "missing field `kind`"},
      {R"({"state":"online"})", R"({"kind":"deny","kind":"deny"})", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    std::string in = base + c.status;
    // An empty net string means the `net` key is left out entirely.
    if (!c.net.empty()) in += ",\"net\":" + c.net;
    in += "}";
    EXPECT_EQ(error_of(decode_msg(in)), c.want) << in;
  }
  // Escaped quotes in the collected detail string are decoded, and the integer kind 2 selects
  // allowlist.
  auto m = decode_msg(base + R"({"detail":"disk \"low\"","state":"degraded"},"net":{"kind":2,"endpoints":["a:1"]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, 2u);
  EXPECT_EQ(m->detail, "disk \"low\"");
  EXPECT_EQ(m->net, 2u);
  EXPECT_EQ(m->endpoints, std::vector<std::string>{"a:1"});
}

TEST(JsonUnitEnum, BufferedFormsOfThePlainEnum) {
  // `tier` comes last in the prefix, so each case's value is followed only by the closing brace.
  const std::string base = R"({"op":"status","status":{"state":"online"},"tier":)";
  struct Case {
    std::string tier;
    std::string want;
  };
  // From collected members, a unit enum accepts a string or a single-key map whose value is null
  // or an empty object. Integers are refused, unlike the state index accepted by the adjacently
  // tagged enum.
  const std::vector<Case> cases = {
      {R"("process")", "ok"},
      {R"({"process":null})", "ok"},
      {R"({"process":{}})", "ok"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"process":null,"container":null})", "invalid value: map, expected map with a single key"},
      {R"({"process":1})", "invalid type: integer `1`, expected unit"},
      {R"({"process":{"a":1}})", "invalid type: map, expected unit"},
      {R"("Process")", "unknown variant `Process`, expected one of `micro_vm`, `container`, `process`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_msg(base + c.tier + "}")), c.want) << c.tier;
}

// --- Adjacently tagged straight from the text -----------------------------

TEST(JsonAdjacentlyTagged, FormsAndErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The detail comes before its tag, so its content fault is found only after the tag is read, and
  // is placed at late.size(), just past the enum's closing brace.
  const std::string late = R"({"detail":{"reason":1},"outcome":"rejected"})";
  // Unknown members such as `extra` are skipped in either key order. The tag also accepts the
  // single-key map form, and the array form needs exactly tag and content.
  const std::vector<Case> cases = {
      {R"({"outcome":"rejected","detail":{"reason":"x"},"extra":1})", "rejected:x"},
      {R"({"detail":{"reason":"x"},"extra":1,"outcome":"rejected"})", "rejected:x"},
      {R"(["rejected",{"reason":"x"}])", "rejected:x"},
      {R"({"outcome":{"rejected":null},"detail":{"reason":"x"}})", "rejected:x"},
      {R"({"outcome":"accepted","detail":{"assigned":"a"}})", "accepted:a"},
      {R"(["rejected"])", "invalid length 1, expected adjacently tagged enum HandshakeOutcome at line 1 column 12"},
      {"[]", "invalid length 0, expected adjacently tagged enum HandshakeOutcome at line 1 column 2"},
      {R"(["rejected",{"reason":"x"},1])", "trailing characters at line 1 column 28"},
      {R"([1,{"reason":"x"}])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"outcome":"rejected","detail":["x"]})",
       "invalid type: sequence, expected struct variant HandshakeOutcome::Rejected at line 1 column 32"},
      {R"({"outcome":"rejected","detail":null})",
       "invalid type: null, expected struct variant HandshakeOutcome::Rejected at line 1 column 35"},
      {R"({"outcome":"rejected"})", "missing field `detail` at line 1 column 22"},
      {"{}", "missing field `outcome` at line 1 column 2"},
      {R"({"detail":{"reason":"x"}})", "missing field `outcome` at line 1 column 25"},
      {R"({"outcome":"Rejected","detail":{"reason":"x"}})",
       "unknown variant `Rejected`, expected `accepted` or `rejected` at line 1 column 21"},
      {R"({"outcome":1,"detail":{}})", "expected value at line 1 column 12"},
      {R"({"outcome":{"rejected":1},"detail":{}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"outcome":"rejected","outcome":"rejected"})", "duplicate field `outcome` at line 1 column 31"},
      {R"({"outcome":"rejected","detail":{"reason":"x"},"detail":1})", "duplicate field `detail` at line 1 column 54"},
      {R"({"outcome":"rejected","detail":{}})", "missing field `reason` at line 1 column 33"},
      {R"({"outcome":"rejected","detail":{"reason":2}})",
       "invalid type: integer `2`, expected a string at line 1 column 42"},
      // Content that came before its tag is read afterwards; its faults are
      // placed where the reader stood then: past the enum's closing brace.
      {late, "invalid type: integer `1`, expected a string at line 1 column " + std::to_string(late.size())},
      {R"({"detail":[],"outcome":"rejected"})",
       "invalid type: sequence, expected struct variant HandshakeOutcome::Rejected at line 1 column 34"},
      {R"({"detail":1,"outcome":"rejected","outcome":"x"})", "duplicate field `outcome` at line 1 column 42"},
      {R"("rejected")", "invalid type: string \"rejected\", expected adjacently tagged enum HandshakeOutcome at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = decode_outcome(c.in);
    // On success the decoded text is compared and on failure the message, so one string column
    // serves both kinds of case.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

// --- Scalars ---------------------------------------------------------------

template <class T>
std::string read_num(std::string_view in, Result<void> (Value::*read)(T&)) {
  // Starts value-initialised, so a failed read never leaves garbage; the error path returns before
  // v is printed anyway.
  T v{};
  // The member pointer chooses which typed reader runs, so one helper covers every numeric width.
  auto r = decode(in, [&](Value& x) { return (x.*read)(v); });
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, float>) {
    // Floats go through the writer's f32 formatter, because std::to_string would print a fixed six
    // decimals.
    return f32_text(v);
  } else {
    return std::to_string(v);
  }
}

TEST(JsonNumbers, IntegerRanges) {
  EXPECT_EQ(read_num("255", &Value::read_u8), "255");
  EXPECT_EQ(read_num("256", &Value::read_u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_num("-1", &Value::read_u8), "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(read_num("1.0", &Value::read_u8), "invalid type: floating point `1.0`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_num("4294967295", &Value::read_u32), "4294967295");
  EXPECT_EQ(read_num("18446744073709551615", &Value::read_u64), "18446744073709551615");
  // One past u64 max can't be held as an integer, so it is read as a float, and the error names
  // its found form `1.8446744073709552e19` instead of a range fault.
  EXPECT_EQ(read_num("18446744073709551616", &Value::read_u64),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_num("-9223372036854775808", &Value::read_i64), "-9223372036854775808");
  EXPECT_EQ(read_num("9223372036854775807", &Value::read_i64), "9223372036854775807");
  EXPECT_EQ(read_num("9223372036854775808", &Value::read_i64),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // In the same way, one below i64 min becomes a float and gets a type error rather than a value
  // error.
  EXPECT_EQ(read_num("-9223372036854775809", &Value::read_i64),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  // Negative zero reads as the integer 0.
  EXPECT_EQ(read_num("-0", &Value::read_i64), "0");
  EXPECT_EQ(read_num("1e2", &Value::read_i64), "invalid type: floating point `100.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(read_num("true", &Value::read_i64), "invalid type: boolean `true`, expected i64 at line 1 column 4");
  EXPECT_EQ(read_num("1 2", &Value::read_i64), "trailing characters at line 1 column 3");
}

TEST(JsonNumbers, F32ReadsAnyNumberUnderflowIsZero) {
  EXPECT_EQ(read_num("3", &Value::read_f32), "3.0");
  EXPECT_EQ(read_num("-3", &Value::read_f32), "-3.0");
  EXPECT_EQ(read_num("12.5", &Value::read_f32), "12.5");
  EXPECT_EQ(read_num("0.1", &Value::read_f32), "0.1");
  // Values too small for a double underflow to zero, keeping the sign, and a zero mantissa with a
  // huge exponent is still zero.
  EXPECT_EQ(read_num("1e-400", &Value::read_f32), "0.0");
  EXPECT_EQ(read_num("-1e-400", &Value::read_f32), "-0.0");
  EXPECT_EQ(read_num("0e999999999999", &Value::read_f32), "0.0");
  // 1e39 fits a double but not a float, so it narrows to infinity, which the f32 formatter writes
  // as null.
  EXPECT_EQ(read_num("1e39", &Value::read_f32), "null");  // beyond f32: an infinity
  EXPECT_EQ(read_num("3.4028235e38", &Value::read_f32), "3.4028235e+38");
  // Past the double range, even an f32 read fails with "number out of range" at the last digit's
  // column.
  EXPECT_EQ(read_num("1e400", &Value::read_f32), "number out of range at line 1 column 5");
  EXPECT_EQ(read_num("1e99999999999", &Value::read_f32), "number out of range at line 1 column 12");
  EXPECT_EQ(read_num("null", &Value::read_f32), "invalid type: null, expected f32 at line 1 column 4");
  // Many digits, no locale: the decimal point is always '.'.
  EXPECT_EQ(read_num("0.000000000000000000000000000000000000000000001401298464324817", &Value::read_f32), "1e-45");
  // Thirty digits are rounded to the nearest float, and the result is printed in shortest form.
  EXPECT_EQ(read_num("123456789012345678901234567890", &Value::read_f32), "1.2345679e+29");
}

// Found-float text in error messages is plain decimal with a trailing `.0` up to 1e15, and takes
// an exponent from 1e16 and below 1e-5. The exponent has no `+` sign, unlike the f32 writer's
// form.
TEST(JsonNumbers, FoundFloatForm) {
  EXPECT_EQ(detail::format_found_float(1.0), "1.0");
  EXPECT_EQ(detail::format_found_float(-0.0), "-0.0");
  EXPECT_EQ(detail::format_found_float(1.5), "1.5");
  EXPECT_EQ(detail::format_found_float(1e15), "1000000000000000.0");
  EXPECT_EQ(detail::format_found_float(1e16), "1e16");
  EXPECT_EQ(detail::format_found_float(1.25e17), "1.25e17");
  EXPECT_EQ(detail::format_found_float(0.0001), "0.0001");
  EXPECT_EQ(detail::format_found_float(0.00001), "0.00001");
  EXPECT_EQ(detail::format_found_float(0.000001), "1e-6");
  EXPECT_EQ(detail::format_found_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(detail::format_found_float(1e300), "1e300");
}

TEST(JsonStrings, EscapesDecodedAndReadBackExactly) {
  std::string s;
  auto r = decode(R"("q\" b\\ s\/ \b\f\n\r\t \u00e9\u20AC \ud83d\ude00 \u0000")",
                  [&](Value& v) { return v.read_string(s); });
  ASSERT_TRUE(r) << r.error().message();
  // The explicit length 27 keeps the trailing NUL byte, which the C-string constructor would stop
  // at.
  EXPECT_EQ(s, std::string("q\" b\\ s/ \b\f\n\r\t \xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80 \0", 27));
  EXPECT_EQ(error_of(decode("5", [&](Value& v) { return v.read_string(s); })),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  // read_path gives the same kind of type error with its own expected text, "path string".
  EXPECT_EQ(error_of(decode("5", [&](Value& v) { return v.read_path(s); })),
            "invalid type: integer `5`, expected path string at line 1 column 1");
  bool b = false;
  EXPECT_EQ(error_of(decode(R"("true")", [&](Value& v) { return v.read_bool(b); })),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(JsonBytes, ListsAndFixedArrays) {
  std::vector<std::uint8_t> v;
  // Bytes are a JSON array of integers, each checked against the u8 range.
  ASSERT_TRUE(decode("[0,1,255]", [&](Value& x) { return x.read_bytes(v); }));
  EXPECT_EQ(v, (std::vector<std::uint8_t>{0, 1, 255}));
  ASSERT_TRUE(decode(" [ ] ", [&](Value& x) { return x.read_bytes(v); }));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(error_of(decode("[1,256]", [&](Value& x) { return x.read_bytes(v); })),
            "invalid value: integer `256`, expected u8 at line 1 column 6");
  // A wrong container type is reported at column 0 here, while scalar faults are placed after the
  // value they found.
  EXPECT_EQ(error_of(decode("{}", [&](Value& x) { return x.read_bytes(v); })),
            "invalid type: map, expected a sequence at line 1 column 0");

  // Builds an array of n sevens, e.g. fixed(3) is "[7,7,7]"; fixed(n) is 2n + 1 bytes long.
  auto fixed = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",7" : "7";
    return s + "]";
  };
  std::array<std::uint8_t, 32> a{};
  auto read_fixed = [&](const std::string& in) { return error_of(decode(in, [&](Value& x) { return x.read_byte_array(a); })); };
  EXPECT_EQ(read_fixed(fixed(32)), "ok");
  EXPECT_EQ(a[31], 7);
  // fixed(31) is 63 bytes long, so the short count is reported at its closing bracket.
  EXPECT_EQ(read_fixed(fixed(31)), "invalid length 31, expected an array of length 32 at line 1 column 63");
  // For 33 elements the extra element counts as trailing characters, at its own column: 2 + 32 * 2
  // = 66.
  EXPECT_EQ(read_fixed(fixed(33)), "trailing characters at line 1 column 66");
  EXPECT_EQ(read_fixed("\"x\""), "invalid type: string \"x\", expected an array of length 32 at line 1 column 3");
}

// --- Writer ----------------------------------------------------------------

TEST(JsonWriter, CompactInWrittenOrder) {
  std::string out;
  // The writer appends to `out` as it goes. Calls chain, and each begin must be matched by its end
  // in nesting order.
  Writer w(out);
  const std::uint8_t bytes[] = {0, 7, 255};
  w.begin_object()
      .key("op").string("heartbeat")
      .key("n").u64(18446744073709551615u)
      .key("i").i64(-9223372036854775807 - 1)
      .key("ok").boolean(false)
      .key("none").null()
      .key("b").bytes(bytes)
      .key("e").bytes({})
      .key("u").uuid(*Uuid::parse("0B6F1C2E5D0A4C419A432F1E5B7D9C10"))
      .key("a").begin_array().begin_object().end_object().begin_array().end_array().f32(0.0f).end_array()
      .end_object();
  // Compact output has no spaces. Bytes become number arrays, empty byte spans become [], and f32
  // zero is written as 0.0.
  EXPECT_EQ(out,
            R"({"op":"heartbeat","n":18446744073709551615,"i":-9223372036854775808,"ok":false,"none":null,)"
            R"("b":[0,7,255],"e":[],"u":"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10","a":[{},[],0.0]})");
}

TEST(JsonWriter, PrettyLayoutTwoSpaces) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    std::string compact;
    std::string pretty;
  };
  static constexpr std::uint8_t kTwo[] = {1, 2};
  // Each case runs the same writer calls in both layouts. Pretty output indents two spaces per
  // level, puts ": " after keys, keeps empty containers on one line, and inserts raw text exactly
  // as given, so "[1,2]" stays unindented.
  const std::vector<Case> cases = {
      {"scalar", [](Writer& w) { w.u64(7); }, "7", "7"},
      {"empty containers",
       [](Writer& w) {
         w.begin_array().begin_object().end_object().begin_array().end_array().bytes({}).end_array();
       },
       "[{},[],[]]", "[\n  {},\n  [],\n  []\n]"},
      {"nesting",
       [](Writer& w) {
         w.begin_object()
             .key("a").u64(1)
             .key("b").begin_array().u64(1).u64(2).end_array()
             .key("c").begin_object().end_object()
             .key("d").begin_object().key("e").begin_array().begin_object().key("f").null().end_object().end_array().end_object()
             .end_object();
       },
       R"({"a":1,"b":[1,2],"c":{},"d":{"e":[{"f":null}]}})",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n"
       "  \"d\": {\n    \"e\": [\n      {\n        \"f\": null\n      }\n    ]\n  }\n}"},
      {"escapes in keys and strings",
       [](Writer& w) { w.begin_object().key("k\"\n").string("t\tq\\").key(": ,").f32(1.5f).end_object(); },
       R"({"k\"\n":"t\tq\\",": ,":1.5})", "{\n  \"k\\\"\\n\": \"t\\tq\\\\\",\n  \": ,\": 1.5\n}"},
      {"bytes and raw",
       [](Writer& w) { w.begin_object().key("b").bytes(kTwo).key("r").raw("[1,2]").end_object(); },
       R"({"b":[1,2],"r":[1,2]})", "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"r\": [1,2]\n}"},
  };
  for (const auto& c : cases) {
    std::string compact;
    std::string pretty;
    Writer plain(compact);
    Writer indented(pretty, Layout::Pretty);
    c.write(plain);
    c.write(indented);
    EXPECT_EQ(compact, c.compact) << c.name;
    EXPECT_EQ(pretty, c.pretty) << c.name;
    // Each pretty result must also pass the validator, so the layout never changes what the JSON
    // means.
    EXPECT_TRUE(validate(pretty)) << c.name;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"q\"b\\t\t\x01", R"("q\"b\\t\t\u0001")"},
      {std::string("\x00\x08\x0a\x0c\x0d\x1f", 6), R"("\u0000\b\n\f\r\u001f")"},
      {"/ \x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.want);
    std::string back;
    // Reading the escaped output back must give the exact input bytes.
    ASSERT_TRUE(decode(out, [&](Value& v) { return v.read_string(back); }));
    EXPECT_EQ(back, c.in);
  }
}

TEST(JsonWriter, F32ShortestWithExponentRule) {
  struct Case {
    float v;
    std::string want;
  };
  // The f32 writer prints shortest round-trip digits. It uses plain decimal with `.0` up to
  // 1.5e12, an exponent with `+` from 1e13, plain text down to 0.0000015 and an exponent from
  // 1.5e-7. NaN and both infinities are written as null.
  const std::vector<Case> cases = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {12.0f, "12.0"},
      {12.5f, "12.5"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {0.000001f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {1.5e-7f, "1.5e-7"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1.5e12f, "1500000000000.0"},
      {1e13f, "1e+13"},
      {1.2345e20f, "1.2345e+20"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {-2.5e-10f, "-2.5e-10"},
      {16777216.0f, "16777216.0"},
      {std::nanf(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_text(c.v), c.want) << c.want;
    // null does not read back as a float, so only finite values get the round-trip check.
    if (std::isfinite(c.v)) {
      float back = 0;
      ASSERT_TRUE(decode(c.want, [&](Value& x) { return x.read_f32(back); }));
      // The sign check is what catches -0.0, which compares equal to 0.0.
      EXPECT_EQ(std::signbit(back), std::signbit(c.v));
      EXPECT_EQ(back, c.v) << c.want;
    }
  }
}

// --- UUIDs -----------------------------------------------------------------

TEST(JsonUuid, FourFormsReadToOneValue) {
  const std::string want = "0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10";
  // Upper and lower case, the unhyphenated form, braces and the `urn:uuid:` prefix all give the
  // same value. The JSON string reader must agree with Uuid::parse.
  for (std::string in : {"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10", "0B6F1C2E-5D0A-4C41-9A43-2F1E5B7D9C10",
                         "0b6f1c2e5d0a4c419a432f1e5b7d9c10", "{0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10}",
                         "urn:uuid:0B6F1C2E-5d0a-4c41-9a43-2f1e5b7d9c10"}) {
    auto u = Uuid::parse(in);
    ASSERT_TRUE(u) << in << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), want);
    Uuid viaJson;
    ASSERT_TRUE(decode("\"" + in + "\"", [&](Value& v) { return v.read_uuid(viaJson); }));
    EXPECT_EQ(viaJson, *u);
  }
}

TEST(JsonUuid, RefusedWithTheReason) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Character positions are 1-based and a non-ASCII character is shown whole. Only a lowercase
  // `urn:uuid:` prefix is accepted, a brace needs its partner, and group length is checked before
  // content, so an 11-digit last group fails on length.
  const std::vector<Case> cases = {
      {"", "invalid length: found 0"},
      {"0b6f1c2e5d0a4c419a432f1e5b7d9c1", "invalid length: found 31"},
      {"0b6f1c2e5d0a4c419a432f1e5b7d9c1000", "invalid length: found 34"},
      {"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c1g", "invalid character: found `g` at 36"},
      {"{0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10", "invalid character: found `{` at 1"},
      {"\xc3\xa9", "invalid character: found `\xc3\xa9` at 1"},
      {"URN:UUID:0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10", "invalid character: found `U` at 1"},
      {"0b6f1c2e-5d0a-4c41-9a43", "invalid group count: expected 5, found 4"},
      {"0b6f1c2e-5d0a-4c41-9a43-2f1e-5b7d9c10", "invalid group count: expected 5, found 6"},
      {"urn:uuid:0b6f1c2e5d0a4c419a432f1e5b7d9c10", "invalid group count: expected 5, found 1"},
      {"0b6f1c2-e5d0a-4c41-9a43-2f1e5b7d9c10", "invalid group length in group 0: expected 8, found 7"},
      {"0b6f1c2e-5d0-a4c41-9a43-2f1e5b7d9c10", "invalid group length in group 1: expected 4, found 3"},
      {"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c100", "invalid group length in group 4: expected 12, found 13"},
      {"{0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c1}", "invalid group length in group 4: expected 12, found 11"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.want) << c.in;
  }
  Uuid u;
  // A UUID fault read through JSON is wrapped in "UUID parsing failed:" and placed after the
  // string, at column 5.
  EXPECT_EQ(error_of(decode(R"("abc")", [&](Value& v) { return v.read_uuid(u); })),
            "UUID parsing failed: invalid length: found 3 at line 1 column 5");
  EXPECT_EQ(error_of(decode("[1]", [&](Value& v) { return v.read_uuid(u); })),
            "invalid type: sequence, expected a formatted UUID string at line 1 column 0");
}

TEST(JsonUuid, RandomIsVersion4) {
  const Uuid a = Uuid::random_v4();
  const Uuid b = Uuid::random_v4();
  EXPECT_NE(a, b);
  // The high nibble of byte 6 is the version, 4, and the top two bits of byte 8 are 10, the
  // standard UUID variant. Two draws are expected to differ.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

}  // namespace
}  // namespace wsproto::json
