/*
 * Tests the JSON forms of the handshake messages. Session hello and proof texts are pinned, and
 * decode tables turn each input into either a value or an exact error text. The challenge, the
 * adjacently tagged outcome (with outcome and detail keys) and the internally tagged handshake
 * (tagged by "t") are all covered. The tables show which forms are accepted (reordered or extra
 * keys, array forms, unit-map tags) and when an error carries a text position. Debug forms are
 * checked, and the written texts are cross-checked by Python.
 */
#include "wsproto/handshake.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "wire_test_util.hpp"

namespace wsproto {
namespace {

using namespace testing;

// This is the hyphenated text that daemon_id(kOne) is written as, so expected JSON can be built
// around it.
const std::string One(kOne);

// Builds a comma-separated run of count numbers starting at first, taken modulo 256 so each stays
// a valid u8; numbers(3, 254) gives "254,255,0".
std::string numbers(int count, int first = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += std::to_string((first + i) % 256);
  }
  return out;
}

// Holds the same values as numbers(32, first), but as a byte array, so a decoded or encoded array
// can be compared with the text.
std::array<std::uint8_t, 32> ramp32(int first) {
  std::array<std::uint8_t, 32> a{};
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>((first + i) % 256);
  return a;
}

TEST(SessionHello, ExactText) {
  // A default hello writes all 32 public-key bytes as zeros.
  EXPECT_EQ(encode_session_hello({daemon_id(kOne), {}}),
            R"({"daemon_id":"00000000-0000-0000-0000-000000000001","pubkey_bytes":[)"
            "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}");
  // An upper-case id parsed from any form is written in the lower-case form.
  SessionHello hello{DaemonId(uuid("0B6F1C2E5D0A4C419A432F1E5B7D9C10")), ramp32(224)};
  EXPECT_EQ(encode_session_hello(hello),
            R"({"daemon_id":"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10","pubkey_bytes":[)" + numbers(32, 224) + "]}");
}

TEST(SessionProof, ExactText) {
  SessionProof proof;
  // The signature bytes become 0 to 63, matching numbers(64).
  std::iota(proof.signature_bytes.begin(), proof.signature_bytes.end(), 0);
  EXPECT_EQ(encode_session_proof(proof), R"({"signature_bytes":[)" + numbers(64) + "]}");
}

TEST(HandshakeChallenge, Table) {
  // n32 holds 1 to 32, which is what ramp32(1) decodes to.
  const std::string n32 = "[" + numbers(32, 1) + "]";
  const HandshakeChallenge ramp{ramp32(1)};
  // The 31-element error is placed at the array's closing bracket, the next-to-last character,
  // where the reader learns the array is short.
  const std::string short31 = R"({"nonce":[)" + numbers(31) + "]}";
  std::string zeros33 = "0";
  for (int i = 1; i < 33; ++i) zeros33 += ",0";
  // The reader stops after 32 elements: {"nonce":[ is 10 columns and each "0," takes 2, so the
  // 33rd element starts at column 10 + 64 + 1 = 75 and is reported there as trailing characters.
  const std::string long33 = R"({"nonce":[)" + zeros33 + "]}";
  // The duplicate is reported at the end of the second "nonce" key: 9 columns for {"nonce":, then
  // n32, then 8 for ,"nonce".
  const std::string dup = R"({"nonce":)" + n32 + R"(,"nonce":)" + n32 + "}";
  // Accepted inputs include an unknown key with a nested nonce, which is skipped, the bare-array
  // form, and white space around the document. Value errors point at the end of the offending
  // token, so 256 is reported at column 13.
  const std::vector<std::pair<std::string, std::variant<HandshakeChallenge, std::string>>> cases = {
      {R"({"nonce":)" + n32 + "}", ramp},
      {R"({"x":{"nonce":[]},"nonce":)" + n32 + R"(,"outcome":"rejected"})", ramp},
      {"[" + n32 + "]", ramp},
      {" {\"nonce\":" + n32 + "}\n", ramp},
      {short31, "invalid length 31, expected an array of length 32" + at(short31.size() - 1)},
      {long33, "trailing characters" + at(10 + 32 * 2 + 1)},
      {R"({"nonce":[256,)" + numbers(31) + "]}", "invalid value: integer `256`, expected u8" + at(13)},
      {R"({"nonce":[-1,)" + numbers(31) + "]}", "invalid value: integer `-1`, expected u8" + at(12)},
      {R"({"nonce":"x"})", "invalid type: string \"x\", expected an array of length 32" + at(12)},
      {"{}", "missing field `nonce`" + at(2)},
      {dup, "duplicate field `nonce`" + at(9 + n32.size() + 8)},
      {"[]", "invalid length 0, expected struct HandshakeChallenge with 1 element" + at(2)},
      {"5", "invalid type: integer `5`, expected struct HandshakeChallenge" + at(1)},
      {R"({"nonce":)" + n32 + "}x", "trailing characters" + at(10 + n32.size() + 1)},
  };
  expect_decode_table(cases, decode_handshake_challenge);
}

TEST(HandshakeOutcome, Table) {
  // The expected values come in two shapes: an accepted outcome wrapping an assignment, and a
  // rejection with a reason.
  const HandshakeOutcome accepted{HandshakeOutcome::Accepted{Assigned{daemon_id(kOne), org("acme")}}};
  const HandshakeOutcome revoked{HandshakeOutcome::Rejected{"revoked"}};
  const std::string assigned = R"({"daemon_id":")" + One + R"(","org_id":"acme"})";
  // An org id of a single blank is rejected while the text is being walked, at the brace that
  // closes the Assigned object, which is the first '}' in this text.
  const std::string blank_org =
      R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" + One + R"(","org_id":" "}}})";
  // The detail comes before its tag, so it is held back and read only once outcome is known; its
  // error is therefore placed at the end of the text.
  const std::string late_fault = R"({"detail":{"reason":5},"outcome":"rejected"})";
  // Accepted forms cover either key order, extra keys, the tag written as a unit map, and the
  // two-element array form. Errors cover missing and duplicate keys at each level, a wrong case in
  // the tag, and arrays with the wrong length.
  const std::vector<std::pair<std::string, std::variant<HandshakeOutcome, std::string>>> cases = {
      {R"({"outcome":"accepted","detail":{"assigned":)" + assigned + "}}", accepted},
      {R"({"detail":{"assigned":)" + assigned + R"(,"x":1},"outcome":"accepted"})", accepted},
      {R"({"outcome":"accepted","detail":{"assigned":[")" + One + R"(","acme"]}})", accepted},
      {R"({"outcome":{"accepted":null},"detail":{"assigned":)" + assigned + "}}", accepted},
      {R"(["accepted",{"assigned":)" + assigned + "}]", accepted},
      {R"({"detail":{"reason":"revoked"},"extra":1,"outcome":"rejected"})", revoked},
      {R"({"outcome":"rejected","detail":{"reason":"revoked"},"extra":1})", revoked},
      {R"(["rejected",{"reason":"revoked"}])", revoked},
      {R"({"outcome":"rejected"})", "missing field `detail`" + at(22)},
      {"{}", "missing field `outcome`" + at(2)},
      {R"({"detail":{"reason":"x"}})", "missing field `outcome`" + at(25)},
      {R"({"outcome":"Rejected","detail":{"reason":"x"}})",
       "unknown variant `Rejected`, expected `accepted` or `rejected`" + at(21)},
      {R"(["rejected"])", "invalid length 1, expected adjacently tagged enum HandshakeOutcome" + at(12)},
      {R"([])", "invalid length 0, expected adjacently tagged enum HandshakeOutcome" + at(2)},
      {R"(["rejected",{"reason":"x"},1])", "trailing characters" + at(28)},
      {R"("rejected")", "invalid type: string \"rejected\", expected adjacently tagged enum HandshakeOutcome" + at(10)},
      {R"({"outcome":"rejected","outcome":"rejected","detail":{"reason":"x"}})", "duplicate field `outcome`" + at(31)},
      {R"({"outcome":"rejected","detail":{"reason":"x"},"detail":{}})", "duplicate field `detail`" + at(54)},
      {R"({"outcome":"rejected","detail":{}})", "missing field `reason`" + at(33)},
      {R"({"outcome":"rejected","detail":{"reason":"x","reason":"x"}})", "duplicate field `reason`" + at(53)},
      {R"({"outcome":"accepted","detail":{}})", "missing field `assigned`" + at(33)},
      {R"({"outcome":"rejected","detail":{"reason":null}})", "invalid type: null, expected a string" + at(45)},
      {R"({"outcome":"accepted","detail":{"assigned":[")" + One + R"("]}})",
       "invalid length 1, expected struct Assigned with 2 elements" + at(83)},
      // Found while walking the text, after the Assigned object was read.
      {blank_org, "invalid identifier: empty org id" + at(blank_org.find('}') + 1)},
      // Content that came before its tag is read once the tag is known; the
      // position is where the reader had got to.
      {late_fault, "invalid type: integer `5`, expected a string" + at(late_fault.size())},
  };
  expect_decode_table(cases, decode_handshake_outcome);
  // An array as the detail of a struct variant is a wrong type, not an array form.
  auto arr = decode_handshake_outcome(bytes_of(R"({"outcome":"rejected","detail":["x"]})"));
  ASSERT_FALSE(arr.has_value());
  // bare_message leaves out the position, which has_position confirms is there.
  EXPECT_EQ(arr.error().bare_message(), "invalid type: sequence, expected struct variant HandshakeOutcome::Rejected");
  EXPECT_TRUE(arr.error().has_position());
}

TEST(Handshake, WrittenForms) {
  // A Handshake is written as one object with the tag in "t", followed by the variant's own
  // fields.
  EXPECT_EQ(encode_handshake({Handshake::Challenge{{7, 8, 9}}}), R"({"t":"challenge","nonce":[7,8,9]})");
  EXPECT_EQ(encode_handshake({Handshake::Proof{{1}, {}}}), R"({"t":"proof","pubkey":[1],"signature":[]})");
  EXPECT_EQ(encode_handshake({Handshake::Accepted{daemon_id(kOne)}}), R"({"t":"accepted","daemon":")" + One + "\"}");
  EXPECT_EQ(encode_handshake({Handshake::Rejected{"no"}}), R"({"t":"rejected","reason":"no"})");
  // The quote and the newline in the reason are escaped in the JSON string.
  EXPECT_EQ(encode_handshake({Handshake::Rejected{"a\"b\n"}}), R"({"t":"rejected","reason":"a\"b\n"})");
}

TEST(Handshake, DecodeTable) {
  // Tag problems are found while the text is walked and carry a position. Field problems arise
  // when buffered members are mapped onto the variant, so they carry none. The array form takes
  // the tag first, and Accepted also takes an unhyphenated UUID. An array with too many elements
  // is reported by its count.
  const std::vector<std::pair<std::string, std::variant<Handshake, std::string>>> cases = {
      {R"({"nonce":[1,2],"t":"challenge"})", Handshake{Handshake::Challenge{{1, 2}}}},
      {R"({"t":"challenge","nonce":[]})", Handshake{Handshake::Challenge{{}}}},
      {R"(["proof",[1],[2]])", Handshake{Handshake::Proof{{1}, {2}}}},
      {R"({"signature":[2],"x":null,"pubkey":[1],"t":"proof"})", Handshake{Handshake::Proof{{1}, {2}}}},
      {R"({"t":"accepted","daemon":")" + One + "\"}", Handshake{Handshake::Accepted{daemon_id(kOne)}}},
      {R"(["accepted","00000000000000000000000000000001"])", Handshake{Handshake::Accepted{daemon_id(kOne)}}},
      {R"({"reason":"no","t":"rejected","x":[]})", Handshake{Handshake::Rejected{"no"}}},
      // The tag is found while walking the text: positioned.
      {R"({"t":"Challenge"})",
       "unknown variant `Challenge`, expected one of `challenge`, `proof`, `accepted`, `rejected`" + at(16)},
      {R"({"nonce":[]})", "missing field `t`" + at(12)},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier" + at(6)},
      {R"({"t":"proof","t":"proof"})", "duplicate field `t`" + at(16)},
      {R"("challenge")", "invalid type: string \"challenge\", expected internally tagged enum Handshake" + at(11)},
      {R"({"t":"rejected","reason":"no"} x)", "trailing characters" + at(32)},
      // The variant's fields are mapped from buffered members: bare.
      {R"({"t":"proof","pubkey":[]})", "missing field `signature`"},
      {R"({"t":"challenge","nonce":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"challenge","nonce":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"challenge","nonce":"ab"})", "invalid type: string \"ab\", expected a sequence"},
      {R"({"t":"accepted","daemon":"0"})", "UUID parsing failed: invalid length: found 1"},
      {R"({"t":"accepted","daemon":1})", "invalid type: integer `1`, expected a formatted UUID string"},
      {R"({"t":"rejected","reason":null})", "invalid type: null, expected a string"},
      {R"(["challenge"])", "invalid length 0, expected struct variant Handshake::Challenge with 1 element"},
      {R"(["proof",[1]])", "invalid length 1, expected struct variant Handshake::Proof with 2 elements"},
      {R"(["accepted"])", "invalid length 0, expected struct variant Handshake::Accepted with 1 element"},
      {R"(["rejected"])", "invalid length 0, expected struct variant Handshake::Rejected with 1 element"},
      {R"(["rejected","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  expect_decode_table(cases, decode_handshake);
}

TEST(Handshake, DebugForms) {
  // The debug form names the variant and lists its fields, with byte vectors in brackets.
  EXPECT_EQ(debug_string({Handshake::Challenge{{1, 2}}}), "Challenge { nonce: [1, 2] }");
  EXPECT_EQ(debug_string({Handshake::Challenge{{}}}), "Challenge { nonce: [] }");
  EXPECT_EQ(debug_string({Handshake::Proof{{1}, {2}}}), "Proof { pubkey: [1], signature: [2] }");
  EXPECT_EQ(debug_string({Handshake::Accepted{daemon_id(kOne)}}),
            "Accepted { daemon: DaemonId(00000000-0000-0000-0000-000000000001) }");
  EXPECT_EQ(debug_string({Handshake::Rejected{"no"}}), "Rejected { reason: \"no\" }");
  // The reason is quoted, and its quote, backslash, newline and tab are escaped.
  EXPECT_EQ(debug_string({Handshake::Rejected{"a\"b\\\n\t"}}), R"(Rejected { reason: "a\"b\\\n\t" })");
}

TEST(HandshakeMessages, IndependentJsonCheck) {
  SessionProof proof;
  std::iota(proof.signature_bytes.begin(), proof.signature_bytes.end(), 0);
  // There are seven texts, one from each encoder, including a hello with a non-zero key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", encode_session_hello({daemon_id(kOne), {}})},
      {"hello_ramp", encode_session_hello({daemon_id(kWs), ramp32(224)})},
      {"proof", encode_session_proof(proof)},
      {"hs_challenge", encode_handshake({Handshake::Challenge{{7, 8, 9}}})},
      {"hs_proof", encode_handshake({Handshake::Proof{{1}, {}}})},
      {"hs_accepted", encode_handshake({Handshake::Accepted{daemon_id(kOne)}})},
      {"hs_rejected", encode_handshake({Handshake::Rejected{"no"}})},
  };
  auto [status, out] = python_wire_check(cases);
  if (status == -1) GTEST_SKIP() << "cannot run /usr/bin/python3";
  // Every case name must come back without a failure in the report.
  for (const auto& [name, json] : cases) EXPECT_FALSE(wire_check_failed(out, name)) << out;
}

}  // namespace
}  // namespace wsproto
