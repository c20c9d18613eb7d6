/*
 * Drives the relay handshake and the in-process handshake over a ScriptedTransport, which replays
 * canned reply chunks and records each write. Every frame is a 4-byte big-endian length and then a
 * JSON body, capped at 65536 bytes. Case tables map each scripted input to the displayed error it
 * must produce, or success, and to the bytes the handshake must leave unread. Separate tests check
 * the wire form of the hello and the proof, the cap on writes, and each check verify_proof makes
 * on keys, signatures and nonces.
 */
#include "tunnel/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;
using testing::ScriptedTransport;

// Big-endian length prefix: prefix(258) gives {0,0,1,2}; each cast keeps only the low byte of its
// shift.
Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}
// The length counts body bytes only: framed("{}") gives {0,0,0,2,'{','}'}.
Bytes framed(std::string_view json) { return concat({prefix(static_cast<std::uint32_t>(json.size())), bytes_of(json)}); }

// A JSON array of n integers counting up from first, wrapped mod 256 so each fits a byte:
// number_list(3, 254) is "[254,255,0]". It gives nonces of any chosen length.
std::string number_list(std::size_t n, int first = 0) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((first + static_cast<int>(i)) % 256);
  return s + "]";
}

// Seed bytes are start, start+1, and so on; uint8_t arithmetic wraps, so start 250 gives …255, 0,
// 1…. The same start always yields the same key, so a test can re-derive the signer.
enroll::IdentityKey test_key(std::uint8_t start = 1) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
  return enroll::IdentityKey::from_seed(seed);
}

// The id the hello claims; a successful handshake must return it, and the relay's acceptance must
// name it.
const wsproto::DaemonId kId = *wsproto::DaemonId::parse("0b6f1c2e-5d4a-4c3b-9a8f-112233445566");
// Nonce bytes 0..31; the proof test rebuilds exactly these to check the signature.
const std::string kChallenge = R"({"nonce":)" + number_list(32) + "}";
// The relay's acceptance, naming the given daemon id and the org "acme" that success rows compare
// against.
std::string accepted_as(std::string_view id) {
  return R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" + std::string(id) + R"(","org_id":"acme"}}})";
}
const std::string kAccepted = accepted_as("0b6f1c2e-5d4a-4c3b-9a8f-112233445566");

struct RelayCase {
  const char* name;
  std::deque<Bytes> input;
  // Compared with result.error().message(), so it includes the kind's prefix.
  std::string error;  // the displayed TunnelError; empty: success
  // Bytes the transport still holds when the handshake returns, compared with stream.unread() for
  // every row, failures included.
  std::size_t unread = 0;
};

TEST(RelayHandshake, RepliesAreJudgedByTheirBytes) {
  // A body of exactly the cap, all whitespace, so it is read whole and then fails as no known
  // message.
  const Bytes spaces(65536, ' ');
  // Notes on the rows. The over-cap row leaves all 100 body bytes unread, so the length is refused
  // before any body is read. In the above-255 row, replace turns number_list(31)'s leading "["
  // into ",", and "[256" goes before it, giving 32 numbers with 256 first. A challenge that also
  // carries outcome keys still succeeds, so the nonce decides the message. Capitalised ids compare
  // equal. The trailing "MUX" bytes stay unread, so the handshake reads no further than its last
  // frame.
  const RelayCase cases[] = {
      {"the relay closes right after the upgrade", {}, "io error: early eof"},
      {"the relay closes inside the length", {Bytes{0, 0}}, "io error: early eof"},
      {"the relay closes inside the body", {concat({prefix(10), bytes_of("{\"no")})}, "io error: early eof"},
      {"a length over the cap is refused unread", {concat({prefix(65537), Bytes(100, ' ')})},
       "wsproto error: handshake frame exceeds cap", 100},
      {"a body of exactly the cap is read, then judged", {concat({prefix(65536), spaces})},
       "wsproto error: expected challenge or rejection after hello"},
      {"an empty body", {prefix(0)}, "wsproto error: expected challenge or rejection after hello"},
      {"31 nonce numbers", {framed(R"({"nonce":)" + number_list(31) + "}")},
       "wsproto error: expected challenge or rejection after hello"},
      {"33 nonce numbers", {framed(R"({"nonce":)" + number_list(33) + "}")},
       "wsproto error: expected challenge or rejection after hello"},
      {"a nonce number above 255", {framed(R"({"nonce":[256)" + number_list(31).replace(0, 1, ",") + "}")},
       "wsproto error: expected challenge or rejection after hello"},
      {"an immediate rejection", {framed(R"({"outcome":"rejected","detail":{"reason":"revoked"}})")},
       "handshake rejected: revoked"},
      {"an acceptance before the challenge", {framed(kAccepted)},
       "wsproto error: relay accepted before challenge/response"},
      {"a challenge that also carries outcome keys", {framed(R"({"outcome":"rejected","detail":{"reason":"x"},"nonce":)" +
                                                             number_list(32) + "}"),
                                                      framed(kAccepted)},
       ""},
      {"the one-element array form of the challenge", {framed("[" + number_list(32) + "]"), framed(kAccepted)}, ""},
      {"a rejection of the proof", {framed(kChallenge), framed(R"(["rejected",{"reason":"bad key"}])")},
       "handshake rejected: bad key"},
      {"an outcome without detail", {framed(kChallenge), framed(R"({"outcome":"accepted"})")},
       "wsproto error: missing field `detail` at line 1 column 22"},
      {"another daemon id", {framed(kChallenge), framed(accepted_as("ffffffff-5d4a-4c3b-9a8f-112233445566"))},
       "auth/signature error: relay assigned a different daemon id: claimed 0b6f1c2e-5d4a-4c3b-9a8f-112233445566, "
       "got ffffffff-5d4a-4c3b-9a8f-112233445566"},
      {"the same id in capitals", {framed(kChallenge), framed(accepted_as("0B6F1C2E-5D4A-4C3B-9A8F-112233445566"))}, ""},
      {"the relay closes after the challenge", {framed(kChallenge)}, "io error: early eof"},
      {"multiplexer bytes behind the outcome stay unread", {concat({framed(kChallenge), framed(kAccepted), bytes_of("MUX")})},
       "", 3},
  };
  const enroll::IdentityKey key = test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh io_context per row, so no work left over from one row reaches the next.
    asio::io_context io;
    ScriptedTransport stream(c.input);
    // testing::run drives the handshake coroutine to completion on io and returns its result.
    auto result = testing::run(io, [&] { return session::handshake(&stream, kId, &key); });
    if (c.error.empty()) {
      // On failure, the streamed message shows which error broke a row that should have succeeded.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->daemon_id, kId);
      EXPECT_EQ(result->org_id.as_str(), "acme");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(stream.unread(), c.unread);
  }
}

TEST(RelayHandshake, HelloAndProofAreTwoWritesEachAndTheProofVerifies) {
  asio::io_context io;
  ScriptedTransport stream({framed(kChallenge), framed(kAccepted)});
  const enroll::IdentityKey key = test_key();
  auto result = testing::run(io, [&] { return session::handshake(&stream, kId, &key); });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Two writes per message, the length prefix and then the body: hello prefix, hello body, proof
  // prefix, proof body.
  ASSERT_EQ(stream.writes.size(), 4u);
  std::string pubkey;
  // The key is rendered as comma-separated decimals, the JSON array form the hello must carry byte
  // for byte.
  for (auto b : key.public_key_bytes()) pubkey += (pubkey.empty() ? "" : ",") + std::to_string(b);
  const std::string hello = R"({"daemon_id":"0b6f1c2e-5d4a-4c3b-9a8f-112233445566","pubkey_bytes":[)" + pubkey + "]}";
  EXPECT_EQ(stream.writes[0], prefix(static_cast<std::uint32_t>(hello.size())));
  EXPECT_EQ(std::string(stream.writes[1].begin(), stream.writes[1].end()), hello);
  // The signature's decimal text varies in length, so the proof's prefix is only checked against
  // its own body size.
  EXPECT_EQ(stream.writes[2], prefix(static_cast<std::uint32_t>(stream.writes[3].size())));

  const std::string proof(stream.writes[3].begin(), stream.writes[3].end());
  ASSERT_TRUE(proof.starts_with(R"({"signature_bytes":[)"));
  enroll::Signature sig{};
  std::size_t i = 0;
  // Reads the first 64 numbers after '['. stoul reports the characters it consumed in end, and +1
  // skips the comma: for "12,7" it reads 12, end is 2, and at moves to the 7.
  for (std::size_t at = proof.find('[') + 1; i < sig.size(); ++i) {
    std::size_t end = 0;
    sig[i] = static_cast<std::uint8_t>(std::stoul(proof.substr(at), &end));
    at += end + 1;
  }
  std::array<std::uint8_t, 32> nonce;
  // The same 0..31 bytes that kChallenge carries as its nonce.
  for (std::size_t j = 0; j < nonce.size(); ++j) nonce[j] = static_cast<std::uint8_t>(j);
  // Verifies only if the client signed challenge_message over kId and the relay's nonce.
  EXPECT_TRUE(enroll::verify_signature(key.public_key_bytes(), enroll::challenge_message(kId, nonce), sig));
}

TEST(HandshakeFrame, CapAppliesToWritesToo) {
  asio::io_context io;
  ScriptedTransport stream;
  // The encoding with an empty reason gives the fixed overhead, so a reason of 65536 - overhead
  // 'r's makes a body of exactly the cap and one more exceeds it. This holds because each 'r'
  // encodes as one byte.
  const std::size_t overhead = wsproto::encode_handshake({wsproto::Handshake::Rejected{""}}).size();
  const std::string fits(65536 - overhead, 'r'), too_long(65537 - overhead, 'r');
  auto at_cap = testing::run(io, [&] { return handshake::send_rejection(&stream, fits); });
  EXPECT_TRUE(at_cap.has_value());
  ASSERT_EQ(stream.writes.size(), 2u);
  // The at-cap frame's prefix carries exactly 65536.
  EXPECT_EQ(stream.writes[0], prefix(65536));
  auto over = testing::run(io, [&] { return handshake::send_rejection(&stream, too_long); });
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "wsproto error: handshake frame exceeds cap");
  // The refused send must leave the earlier two writes as the only ones, so the cap is checked
  // before anything goes out.
  EXPECT_EQ(stream.writes.size(), 2u) << "a refused frame writes nothing";
}

std::string handshake_json(const wsproto::Handshake& m) { return wsproto::encode_handshake(m); }
// Nonce bytes 200, 201, and so on; even the 48-byte nonce ends at 247 without wrapping.
wsproto::Handshake challenge_of(std::size_t n) {
  Bytes nonce(n);
  for (std::size_t i = 0; i < n; ++i) nonce[i] = static_cast<std::uint8_t>(200 + i);
  return {wsproto::Handshake::Challenge{nonce}};
}
// The in-process acceptance, naming kId.
const wsproto::Handshake kMockAccepted{wsproto::Handshake::Accepted{kId}};

TEST(InProcessHandshake, ClientSide) {
  // In-process rows: a 48-byte nonce is signed whole, the id in the acceptance is not compared,
  // and a nonce under 32 bytes is refused before signing. Unexpected messages are named in their
  // debug form, and an unknown "t" tag fails in the JSON decoder.
  const RelayCase cases[] = {
      {"a 32-byte nonce", {framed(handshake_json(challenge_of(32))), framed(handshake_json(kMockAccepted))}, ""},
      {"a 48-byte nonce is signed whole", {framed(handshake_json(challenge_of(48))), framed(handshake_json(kMockAccepted))},
       ""},
      {"the accepted daemon id is not checked",
       {framed(handshake_json(challenge_of(32))), framed(R"({"daemon":"ffffffff-0000-4000-8000-000000000000","t":"accepted"})")},
       ""},
      {"a 16-byte nonce", {framed(handshake_json(challenge_of(16)))},
       "auth/signature error: challenge nonce too short: 16 < 32"},
      {"rejected at once", {framed(R"({"t":"rejected","reason":"no"})")}, "handshake rejected: no"},
      {"a proof instead of a challenge", {framed(R"({"t":"proof","pubkey":[1],"signature":[2]})")},
       "auth/signature error: expected challenge, got Proof { pubkey: [1], signature: [2] }"},
      {"rejected after the proof", {framed(handshake_json(challenge_of(32))), framed(R"({"reason":"later","t":"rejected"})")},
       "handshake rejected: later"},
      {"a challenge instead of the outcome",
       {framed(handshake_json(challenge_of(32))), framed(R"({"t":"challenge","nonce":[9]})")},
       "auth/signature error: expected accepted/rejected, got Challenge { nonce: [9] }"},
      {"the pipe ends after the challenge", {framed(handshake_json(challenge_of(32)))}, "io error: early eof"},
      {"a length over the cap", {prefix(65537)}, "wsproto error: handshake frame exceeds cap"},
      {"a body that is no message", {framed(R"({"t":"hello"})")},
       "wsproto error: unknown variant `hello`, expected one of `challenge`, `proof`, `accepted`, `rejected` at line 1 "
       "column 12"},
  };
  const enroll::IdentityKey key = test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedTransport stream(c.input);
    auto result = testing::run(io, [&] { return handshake::client_handshake(&stream, &key); });
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The client writes only its proof, as a prefix and a body, so writes[1] is the body to
    // decode.
    ASSERT_EQ(stream.writes.size(), 2u);
    auto proof = handshake::decode_message(stream.writes[1]);
    ASSERT_TRUE(proof.has_value());
    const auto& p = std::get<wsproto::Handshake::Proof>(proof->value);
    // Success rows hold the challenge whole in their first chunk; dropping its 4-byte prefix
    // leaves the body.
    const Bytes first_body(c.input[0].begin() + 4, c.input[0].end());
    const auto challenge = handshake::decode_message(first_body);
    ASSERT_TRUE(challenge.has_value());
    const Bytes& nonce = std::get<wsproto::Handshake::Challenge>(challenge->value).nonce;
    // Checks the proof against the full nonce, which is what makes the 48-byte row meaningful.
    EXPECT_TRUE(handshake::verify_proof(nonce, p.pubkey, p.signature, key.public_key_bytes()).has_value());
  }
}

// Two hex digits per byte: hex("0a1b") gives {10,27}. An odd final digit is ignored, and stoul
// throws on anything that is not hex.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(InProcessHandshake, ProofsAreCheckedStrictly) {
  const enroll::IdentityKey key = test_key();  // seed 1..32
  const enroll::IdentityKey other = test_key(100);
  // The nonce all good proofs sign; other rows vary it to 32 bytes of 8, or 33 bytes of 7.
  const Bytes nonce(32, 7);
  const auto good = handshake::sign_challenge(key, nonce);
  const Bytes pub(good.pubkey.begin(), good.pubkey.end());
  const Bytes sig(good.signature.begin(), good.signature.end());
  const Bytes other_pub(other.public_key_bytes().begin(), other.public_key_bytes().end());
  const Bytes identity = hex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes off_curve = hex("0200000000000000000000000000000000000000000000000000000000000000");
  const Bytes order8 = hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  // R = the neutral point and S = k·a for this key: it passes the cofactorless
  // equation that OpenSSL 3.0 checks, but R has small order.
  const Bytes neutral_r =
      hex("0100000000000000000000000000000000000000000000000000000000000000"
          "9bd6b25d184f236910c35e8cee94c89558311d6ab754b7071fd77698c319dd0d");
  // Pins the public key derived from seed 1..32, so a change in key derivation fails here and not
  // as an unexplained verify failure further on.
  ASSERT_EQ(pub, hex("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"));
  Bytes s_plus_l = sig;  // S + L: the same point, a non-canonical scalar
  {
    const Bytes l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Adds l to bytes 32..63, the signature's second half, as little-endian bytes with carry; a
    // carry out of byte 63 is dropped. The first half is untouched.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned v = s_plus_l[32 + i] + l[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  Bytes r_off_curve = sig;
  // Overwrites the first 32 signature bytes with a key encoding that the "no curve point" row
  // shows cannot be decompressed.
  std::copy(off_curve.begin(), off_curve.end(), r_off_curve.begin());
  Bytes s_high = sig;
  // Every byte of the signature's second half set to 0xFF.
  std::fill(s_high.begin() + 32, s_high.end(), 0xFF);

  const std::optional<enroll::PublicKeyBytes> expect = key.public_key_bytes();
  // Empty means no expected key, so any well-formed key that verifies is accepted.
  const std::optional<enroll::PublicKeyBytes> anyone;
  struct Case {
    const char* name;
    Bytes pubkey, signature;
    std::optional<enroll::PublicKeyBytes> expected;
    Bytes nonce;
    std::string error;
  };
  // Order of checks shown by these rows: key length before signature length, key decoding before
  // comparison with the expected key. Every cryptographic failure, including small-order and
  // non-canonical inputs, reports the one text "signature verify failed".
  const Case cases[] = {
      {"a good proof under the expected key", pub, sig, expect, nonce, ""},
      {"a good proof with no expected key", pub, sig, anyone, nonce, ""},
      {"a 31-byte key is reported before a short signature", Bytes(31, 1), Bytes(10, 0), expect, nonce,
       "pubkey must be 32 bytes"},
      {"a key that is no curve point", off_curve, sig, expect, nonce,
       "bad pubkey: signature error: Cannot decompress Edwards point"},
      {"another valid key", other_pub, sig, expect, nonce, "unexpected pubkey"},
      {"a 63-byte signature", pub, Bytes(sig.begin(), sig.end() - 1), expect, nonce, "signature must be 64 bytes"},
      {"a 65-byte signature", pub, concat({sig, Bytes{0}}), expect, nonce, "signature must be 64 bytes"},
      {"a signature over another nonce", pub, sig, expect, Bytes(32, 8), "signature verify failed"},
      {"a 33-byte nonce is not the signed one", pub, sig, expect, Bytes(33, 7), "signature verify failed"},
      {"the neutral key, neutral R and S = 0", identity, concat({identity, Bytes(32, 0)}), anyone, nonce,
       "signature verify failed"},
      {"a small-order key", order8, sig, anyone, nonce, "signature verify failed"},
      {"a small-order R that satisfies the equation", pub, neutral_r, expect, nonce, "signature verify failed"},
      {"S + L", pub, s_plus_l, expect, nonce, "signature verify failed"},
      {"S with its high bits set", pub, s_high, expect, nonce, "signature verify failed"},
      {"R that is no curve point", pub, r_off_curve, expect, nonce, "signature verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = handshake::verify_proof(c.nonce, c.pubkey, c.signature, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // On success verify_proof hands back the presented key's bytes.
      EXPECT_EQ(Bytes(result->begin(), result->end()), c.pubkey);
    } else {
      ASSERT_FALSE(result.has_value());
      // Every refusal is Kind::Auth, with the "auth/signature error: " prefix before the row's
      // text.
      EXPECT_EQ(result.error().kind(), TunnelError::Kind::Auth);
      EXPECT_EQ(result.error().message(), "auth/signature error: " + c.error);
    }
  }
}

}  // namespace
}  // namespace tunnel
