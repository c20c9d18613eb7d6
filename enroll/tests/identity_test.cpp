#include "enroll/identity.hpp"

#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/secret.hpp"

namespace {

namespace fs = std::filesystem;
using enroll::IdentityError;
using enroll::IdentityKey;
namespace identity = enroll::identity;

using ByteVec = std::vector<std::uint8_t>;

ByteVec from_hex(std::string_view hex) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) { return support::to_hex(b); }

// RFC 8032 section 7.1, TEST 1.
constexpr std::string_view kTest1Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kTest1Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kTest1EmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
    "46bd25bf5f0595bbe24655141438e7a100b";

IdentityKey test1_key() {
  const ByteVec seed = from_hex(kTest1Seed);
  return IdentityKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

using corvind_test::read_file;
using corvind_test::TempDir;

void write_file(const fs::path& p, std::string_view text, mode_t mode) {
  corvind_test::write_file(p, text);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t file_mode(const fs::path& p) {
  int mode = corvind_test::file_mode(p);
  EXPECT_GE(mode, 0) << p;
  return static_cast<mode_t>(mode);
}

fs::path fixture(std::string_view name) {
  return fs::path(CORVIND_TEST_DATA_DIR) / "identity" / name;
}

// A PEM block around `der`, wrapped at 64 columns, built with OpenSSL's encoder so
// the tests do not lean on the code under test.
std::string pem_of(std::span<const std::uint8_t> der, std::string_view label = "PRIVATE KEY",
                   std::string_view eol = "\n") {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + std::string(eol);
  out += "-----END " + std::string(label) + "-----" + std::string(eol);
  return out;
}

// Assembles a PrivateKeyInfo from parts (each part is an encoded element).
ByteVec tlv(std::uint8_t tag, const ByteVec& content) {
  ByteVec out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const ByteVec kVersion1 = {0x02, 0x01, 0x00};
const ByteVec kVersion2 = {0x02, 0x01, 0x01};
const ByteVec kEd25519Alg = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
ByteVec seed_octets() { return tlv(0x04, tlv(0x04, from_hex(kTest1Seed))); }
ByteVec public_bits(const ByteVec& key, std::uint8_t unused = 0) {
  ByteVec content{unused};
  content.insert(content.end(), key.begin(), key.end());
  return tlv(0x81, content);
}

constexpr std::string_view kAsn1Prefix = "key encode/decode error: PKCS#8 ASN.1 error: ";
constexpr std::string_view kPemPrefix = "key encode/decode error: PKCS#8 ASN.1 error: PEM error: ";
constexpr std::string_view kMalformed =
    "key encode/decode error: PKCS#8 cryptographic key data malformed";

// ---------------------------------------------------------------------------

TEST(IdentityKey, Rfc8032Test1PublicKeyFingerprintTextAndSignature) {
  const IdentityKey key = test1_key();
  EXPECT_EQ(to_hex(key.public_key_bytes()), kTest1Public);
  EXPECT_EQ(enroll::key_fingerprint(key),
            "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(key.public_key_b64(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(to_hex(key.sign({})), kTest1EmptySignature);
  const auto sig = key.sign({});
  EXPECT_TRUE(enroll::verify_signature(key.public_key_bytes(), {}, sig).has_value());
}

TEST(IdentityKey, EncodesTheExactKeyFileAndReadsItBack) {
  const IdentityKey key = test1_key();
  const support::SecretBytes pem = identity::encode_pem(key);
  // The fixture was assembled by the openssl command, independently of our encoder.
  const std::string expected = read_file(fixture("rfc8032_test1_v2.pem"));
  ASSERT_EQ(expected.size(), 168u);
  EXPECT_EQ(pem.size(), 168u);
  EXPECT_EQ(pem.view(), expected);
  EXPECT_TRUE(pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto back = identity::identity_from_pem(pem.view());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(to_hex(back->seed()), kTest1Seed);
  EXPECT_EQ(back->public_key_bytes(), key.public_key_bytes());
}

TEST(IdentityKey, GeneratedKeysAreFreshAndTheirTextIs44CharactersWithOnePad) {
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const IdentityKey key = identity::generate();
    const std::string text = key.public_key_b64();
    EXPECT_EQ(text.size(), 44u);
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("==")) << text;
    EXPECT_EQ(enroll::key_fingerprint(key).size(), 64u);
    for (const auto& s : seen) EXPECT_NE(s, text);
    seen.push_back(text);
    auto round = identity::identity_from_pem(identity::encode_pem(key).view());
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(round->public_key_bytes(), key.public_key_bytes());
  }
}

TEST(IdentityKey, MovingWipesTheSourceSeed) {
  IdentityKey a = test1_key();
  IdentityKey b = std::move(a);
  EXPECT_EQ(to_hex(b.seed()), kTest1Seed);
  for (auto byte : a.seed()) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
}

TEST(IdentityKey, VerifyRejectsATamperedSignatureOrMessage) {
  const IdentityKey key = test1_key();
  const ByteVec msg = {1, 2, 3};
  auto sig = key.sign(msg);
  EXPECT_TRUE(enroll::verify_signature(key.public_key_bytes(), msg, sig).has_value());
  const ByteVec other = {1, 2, 4};
  auto bad = enroll::verify_signature(key.public_key_bytes(), other, sig);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "signature verification failed");
  sig[5] ^= 1;
  EXPECT_FALSE(enroll::verify_signature(key.public_key_bytes(), msg, sig).has_value());
}

TEST(IdentityError, Texts) {
  EXPECT_EQ(IdentityError::key_generation().message(), "key generation failed");
  EXPECT_EQ(IdentityError::verification().message(), "signature verification failed");
  EXPECT_EQ(IdentityError::io(2).message(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(IdentityError::permissions(0100644).message(),
            "key file permissions too open (want 0600): 644");
  EXPECT_EQ(IdentityError::permissions(04007).message(),
            "key file permissions too open (want 0600): 7");
  EXPECT_EQ(IdentityError::encoding("x").message(), "key encode/decode error: x");
}

// Files made by the openssl command.
TEST(IdentityPem, OpensslFixtures) {
  struct Case {
    const char* file;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"openssl_v1_ed25519.pem", nullptr},
      {"rfc8032_test1_v2.pem", nullptr},
      {"openssl_ec_p256_pkcs8.pem",
       "key encode/decode error: public key error: unknown/unsupported algorithm OID: "
       "1.2.840.10045.2.1"},
      {"openssl_ec_p256_traditional.pem",
       "key encode/decode error: PKCS#8 ASN.1 error: PEM error: unexpected PEM type label: "
       "expecting \"PRIVATE KEY\""},
      {"v2_wrong_public_key.pem", kMalformed.data()},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Checked-in files carry whatever mode the checkout gave them.
    const fs::path path = dir / c.file;
    write_file(path, read_file(fixture(c.file)), 0600);
    auto key = identity::load(path);
    if (c.error == nullptr) {
      EXPECT_TRUE(key.has_value()) << key.error().message();
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), IdentityError::Kind::Encoding);
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
  // The openssl-made v1 key: its public key as `openssl pkey -pubout` gives it.
  auto v1 = identity::identity_from_pem(read_file(fixture("openssl_v1_ed25519.pem")));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(to_hex(v1->public_key_bytes()),
            "e4db6f612b1a1107075d82037950cf53ddd57720f2bfe234076456c2cee5b1b7");
}

TEST(IdentityPem, DerStructureCases) {
  const ByteVec pub = from_hex(kTest1Public);
  ByteVec short_pub(pub.begin(), pub.end() - 1);
  ByteVec seed31 = from_hex(kTest1Seed);
  seed31.pop_back();
  const ByteVec good_v2 = tlv(0x30, cat({kVersion2, kEd25519Alg, seed_octets(), public_bits(pub)}));
  ByteVec trailing = good_v2;
  trailing.push_back(0);
  ByteVec truncated = good_v2;
  truncated.pop_back();
  ByteVec long_form = good_v2;  // 30 51 -> 30 81 51: a length that is not minimal
  long_form.insert(long_form.begin() + 1, 0x81);
  const ByteVec attrs = tlv(0xA0, tlv(0x30, {0x06, 0x01, 0x00}));

  struct Case {
    const char* name;
    ByteVec der;
    std::string_view error_prefix;  // empty: loads the test-1 key
  };
  const std::vector<Case> cases = {
      {"v2", good_v2, {}},
      {"v1", tlv(0x30, cat({kVersion1, kEd25519Alg, seed_octets()})), {}},
      {"v2 without public key", tlv(0x30, cat({kVersion2, kEd25519Alg, seed_octets()})), {}},
      {"v1 with attributes", tlv(0x30, cat({kVersion1, kEd25519Alg, seed_octets(), attrs})), {}},
      {"version 3", tlv(0x30, cat({{0x02, 0x01, 0x02}, kEd25519Alg, seed_octets()})), kAsn1Prefix},
      {"v1 carrying a public key",
       tlv(0x30, cat({kVersion1, kEd25519Alg, seed_octets(), public_bits(pub)})), kAsn1Prefix},
      {"trailing byte", trailing, kAsn1Prefix},
      {"truncated", truncated, kAsn1Prefix},
      {"non-minimal length", long_form, kAsn1Prefix},
      {"empty", {}, kAsn1Prefix},
      {"NULL parameters",
       tlv(0x30, cat({kVersion2, {0x30, 0x07, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x05, 0x00},
                      seed_octets(), public_bits(pub)})),
       "key encode/decode error: PKCS#8 algorithm parameters malformed"},
      {"X25519",
       tlv(0x30, cat({kVersion1, {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x6E}, seed_octets()})),
       "key encode/decode error: public key error: unknown/unsupported algorithm OID: 1.3.101.110"},
      {"31-byte seed", tlv(0x30, cat({kVersion1, kEd25519Alg, tlv(0x04, tlv(0x04, seed31))})),
       kMalformed},
      {"seed not wrapped",
       tlv(0x30, cat({kVersion1, kEd25519Alg, tlv(0x04, from_hex(kTest1Seed))})), kMalformed},
      {"31-byte public key",
       tlv(0x30, cat({kVersion2, kEd25519Alg, seed_octets(), public_bits(short_pub)})),
       kMalformed},
      {"public key with unused bits",
       tlv(0x30, cat({kVersion2, kEd25519Alg, seed_octets(), public_bits(pub, 1)})), kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = identity::identity_from_pem(pem_of(c.der));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(to_hex(key->public_key_bytes()), kTest1Public);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().message().starts_with(c.error_prefix)) << key.error().message();
      // A fixed text must be the whole message, not just its start.
      if (c.error_prefix != kAsn1Prefix) {
        EXPECT_EQ(key.error().message(), c.error_prefix);
      }
    }
  }
}

TEST(IdentityPem, TextLayerCases) {
  const std::string good = read_file(fixture("rfc8032_test1_v2.pem"));
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string one_line = good;  // the two Base64 lines joined
  one_line.erase(28 + 64, 1);
  std::string bad_char = good;
  bad_char[30] = '*';
  std::string end_label = good;
  end_label.replace(end_label.find("END PRIVATE"), 11, "END PUBLICX");

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"CRLF line endings", crlf, true},
      {"no final line feed", good.substr(0, good.size() - 1), true},
      {"text before", "key:\n" + good, false},
      {"blank line before", "\n" + good, false},
      {"text after", good + "junk\n", false},
      {"second block after", good + good, false},
      {"header line", "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + good.substr(28),
       false},
      {"unwrapped Base64", one_line, false},
      {"bad Base64 character", bad_char, false},
      {"end label differs", end_label, false},
      {"no end line", good.substr(0, good.find("-----END")), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = identity::identity_from_pem(c.text);
    if (c.ok) {
      EXPECT_TRUE(key.has_value()) << key.error().message();
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().message().starts_with(kPemPrefix)) << key.error().message();
    }
  }
}

TEST(IdentityLoad, PermissionTable) {
  TempDir dir;
  const std::string pem = read_file(fixture("rfc8032_test1_v2.pem"));
  struct Case {
    mode_t mode;
    const char* error;
  };
  const Case cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0640, "key file permissions too open (want 0600): 640"},
      {0644, "key file permissions too open (want 0600): 644"},
      {0700, "key file permissions too open (want 0600): 700"},
      {0601, "key file permissions too open (want 0600): 601"},
      {04600, nullptr},  // set-user-id is not a permission to read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path path = dir / "identity.pem";
    write_file(path, pem, c.mode);
    auto key = identity::load(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(to_hex(key->public_key_bytes()), kTest1Public);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), IdentityError::Kind::Permissions);
      EXPECT_EQ(key.error().message(), c.error);
    }
    fs::remove(path);
  }
}

TEST(IdentityLoad, IoFailures) {
  TempDir dir;
  auto missing = identity::load(dir / "absent.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");

  const fs::path latin1 = dir / "latin1.pem";
  write_file(latin1, "-----BEGIN PRIVATE KEY-----\n\xe9\n", 0600);
  auto not_utf8 = identity::load(latin1);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), "io error: key file is not valid UTF-8");

  // A too-open file is refused before it is read: even a directory gets the
  // permissions error, not a read error.
  const fs::path subdir = dir / "sub";
  fs::create_directory(subdir);
  ::chmod(subdir.c_str(), 0755);
  auto open_dir = identity::load(subdir);
  ASSERT_FALSE(open_dir.has_value());
  EXPECT_EQ(open_dir.error().kind(), IdentityError::Kind::Permissions);
}

TEST(IdentityStore, WritesTheKeyFileWithMode0600AndLoadsBack) {
  TempDir dir;
  const fs::path path = dir / "identity.pem";
  ASSERT_TRUE(identity::store(test1_key(), path).has_value());
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_file(path), read_file(fixture("rfc8032_test1_v2.pem")));
  auto key = identity::load(path);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(to_hex(key->public_key_bytes()), kTest1Public);

  // Over an existing longer 0600 file: only the new bytes remain.
  write_file(path, std::string(400, 'x'), 0600);
  const IdentityKey fresh = identity::generate();
  ASSERT_TRUE(identity::store(fresh, path).has_value());
  EXPECT_EQ(read_file(path), identity::encode_pem(fresh).view());
  // 0700 grants nothing to others, so it is overwritten and tightened.
  ::chmod(path.c_str(), 0700);
  ASSERT_TRUE(identity::store(fresh, path).has_value());
  EXPECT_EQ(file_mode(path), 0600u);
}

TEST(IdentityStore, RefusesAnExistingFileOpenToOthersAndLeavesItAlone) {
  TempDir dir;
  for (mode_t mode : {0644u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    const fs::path path = dir / "identity.pem";
    write_file(path, "old contents\n", mode);
    auto r = identity::store(test1_key(), path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::Permissions);
    EXPECT_EQ(file_mode(path), mode);
    EXPECT_EQ(read_file(path), "old contents\n");
  }
  auto r = identity::store(test1_key(), dir / "identity.pem");
  EXPECT_EQ(r.error().message(), "key file permissions too open (want 0600): 604");
}

TEST(WritePrivateFile, ResetsModeOfAnExistingFileAndTruncates) {
  TempDir dir;
  const fs::path path = dir / "key";
  write_file(path, std::string(500, 'o'), 0644);
  const std::string_view text = "new\n";
  auto r = identity::write_private_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_file(path), "new\n");

  // Nothing to write still creates (and truncates) the file.
  ASSERT_TRUE(identity::write_private_file(dir / "empty", {}).has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_EQ(file_mode(dir / "empty"), 0600u);

  auto no_dir = identity::write_private_file(dir / "missing" / "key", {});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(WritePrivateFile, NeverFollowsASymbolicLink) {
  TempDir dir;
  const fs::path target = dir / "target";
  write_file(target, "victim\n", 0644);
  const fs::path link = dir / "identity.pem";
  fs::create_symlink(target, link);
  const fs::path dangling = dir / "dangling.pem";
  fs::create_symlink(dir / "would-be-created", dangling);

  const IdentityKey key = test1_key();
  for (const auto& p : {link, dangling}) {
    SCOPED_TRACE(p);
    auto r = identity::write_private_file(p, identity::encode_pem(key).span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "io error: Too many levels of symbolic links (os error 40)");
  }
  EXPECT_EQ(read_file(target), "victim\n");
  EXPECT_EQ(file_mode(target), 0644u);
  EXPECT_FALSE(fs::exists(dir / "would-be-created"));
}

TEST(ChallengeMessage, LayoutAndIndependentVerification) {
  // 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 as 16 bytes in written order.
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const ByteVec id = from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  ByteVec nonce(32);
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto msg = enroll::challenge_message(std::span<const std::uint8_t, 16>(id.data(), 16),
                                             std::span<const std::uint8_t, 32>(nonce.data(), 32));
  ASSERT_EQ(msg.size(), 76u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(msg.data()), 27),
            enroll::SESSION_CHALLENGE_LABEL);
  for (char ch : enroll::SESSION_CHALLENGE_LABEL) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E);
  EXPECT_EQ(msg[27], 0);
  EXPECT_EQ(ByteVec(msg.begin() + 28, msg.begin() + 44), id);
  EXPECT_EQ(ByteVec(msg.begin() + 44, msg.end()), nonce);
  wsproto::Uuid raw;
  std::copy(id.begin(), id.end(), raw.bytes.begin());
  EXPECT_EQ(enroll::challenge_message(wsproto::DaemonId(raw),
                                      std::span<const std::uint8_t, 32>(nonce.data(), 32)),
            msg);

  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const IdentityKey key = identity::generate();
  const auto sig = key.sign(msg);
  // The verifier builds the message itself from the daemon id's text form.
  auto verify = [&](std::string_view sig_hex) {
    const std::string cmd =
        "/usr/bin/python3 -c '"
        "import sys, uuid\n"
        "try:\n"
        "    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "label, uid, nonce, pub, sig = sys.argv[1:]\n"
        "msg = label.encode() + bytes(1) + uuid.UUID(uid).bytes + bytes.fromhex(nonce)\n"
        "try:\n"
        "    Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub)).verify(bytes.fromhex(sig), msg)\n"
        "except Exception:\n"
        "    sys.exit(1)\n"
        "' '" + std::string(enroll::SESSION_CHALLENGE_LABEL) + "' " + uuid + " " + to_hex(nonce) +
        " " + to_hex(key.public_key_bytes()) + " " + std::string(sig_hex);
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int good = verify(to_hex(sig));
  if (good == 77) GTEST_SKIP() << "python3-cryptography is not installed";
  EXPECT_EQ(good, 0);
  auto flipped = sig;
  flipped[0] ^= 0x80;
  EXPECT_EQ(verify(to_hex(flipped)), 1);
}

TEST(SecretBytes, GrowsKeepsContentsAndEmptiesOnMove) {
  support::SecretBytes b;
  std::string expect;
  for (int i = 0; i < 300; ++i) {
    b.push_back(static_cast<std::uint8_t>('a' + i % 26));
    expect.push_back(static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(b.view(), expect);
  b.resize(10);
  b.resize(12);
  EXPECT_EQ(b.view(), expect.substr(0, 10) + std::string(2, '\0'));
  support::SecretBytes moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(moved.size(), 12u);
  auto copy = moved.clone();
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy.view().substr(0, 10), expect.substr(0, 10));
}

}  // namespace
