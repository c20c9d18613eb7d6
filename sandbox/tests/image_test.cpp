/*
 * Tests image reference parsing, image error texts and per-backend image resolution.
 * parse_reference splits text into registry, repository and a tag or digest, fills in a default
 * tag and rebuilds a canonical form; the failing cases pin down which check reports first when
 * several would fail. resolve_image is run against a temporary store to show what each sandbox
 * kind accepts.
 */
#include "sandbox/image.hpp"

#include <gtest/gtest.h>

#include "corvind_test/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace daemon_sandbox;
using namespace daemon_sandbox::image;

// 64 lowercase hex characters, the length a sha256 digest needs, reused to build valid and
// corrupted digests.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Converts each pair of hex characters to one byte, filling the 32-byte digest; it does no
// checking and is only fed kHex.
Digest digest_of(const std::string& hex) {
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

TEST(ImageReferenceTest, ParsesValidReferences) {
  struct Case {
    std::string text;
    std::string registry, repository;
    std::variant<std::string, Digest> reference;
    std::string canonical;
  } cases[] = {
      {"alpine", "", "alpine", "latest", "alpine:latest"},
      {"team/app:1.2", "", "team/app", "1.2", "team/app:1.2"},
      {"my_reg/app", "", "my_reg/app", "latest", "my_reg/app:latest"},
      {"localhost/app", "localhost", "app", "latest", "localhost/app:latest"},
      {"localhost:5000/a/b:v1", "localhost:5000", "a/b", "v1", "localhost:5000/a/b:v1"},
      {"registry.example.com/team/app:Tag_1.x-y", "registry.example.com", "team/app", "Tag_1.x-y",
       "registry.example.com/team/app:Tag_1.x-y"},
      {"ghcr.io/o/r@sha256:" + kHex, "ghcr.io", "o/r", digest_of(kHex), "ghcr.io/o/r@sha256:" + kHex},
      // A tag beside a digest is dropped without any test.
      {"app:not a tag!@sha256:" + kHex, "", "app", digest_of(kHex), "app@sha256:" + kHex},
      {"app:" + std::string(128, 'v'), "", "app", std::string(128, 'v'), "app:" + std::string(128, 'v')},
  };
  // Going by these cases, a first component with '.' or ':' or equal to localhost becomes the
  // registry, while team and my_reg stay in the repository; with no tag the canonical form gains
  // ':latest', and a 128-character tag is still accepted.
  for (const auto& c : cases) {
    auto r = parse_reference(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, (ImageRef{c.registry, c.repository, c.reference})) << c.text;
    EXPECT_EQ(r->canonical(), c.canonical) << c.text;
  }
}

TEST(ImageReferenceTest, RefusesWithTheFirstFailedCheck) {
  // Uppercase B at index 10 is still a hex digit, so this case reaches the lowercase rule rather
  // than the non-hex rule.
  std::string upper = kHex;
  upper[10] = 'B';
  // 'g' at index 5 passes the length and case checks but is not hex; the message gives its
  // position.
  std::string non_hex = kHex;
  non_hex[5] = 'g';
  // A quote as the last character checks that the message shows it escaped.
  std::string quote = kHex;
  quote[63] = '\'';
  // 62 hex characters plus one two-byte UTF-8 character keep the byte length at 64, so the length
  // check passes and the failure is reported at byte position 62.
  std::string latin1 = kHex.substr(0, 62) + "\xc3\xa9";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid image reference: empty reference"},
      {"app@sha256", "invalid digest: missing algo separator: sha256"},
      {"app@md5:abc", "invalid digest: unsupported digest algorithm md5 (only sha256)"},
      {"app@SHA256:" + kHex, "invalid digest: unsupported digest algorithm SHA256 (only sha256)"},
      {"app@sha256:abc", "invalid digest: expected 64 hex chars, got 3"},
      {"app@sha256:" + kHex + "@x", "invalid digest: expected 64 hex chars, got 66"},
      {"app@sha256:" + upper, "invalid digest: digest hex must be lowercase"},
      {"app@sha256:" + non_hex, "invalid digest: non-hex digest: Invalid character 'g' at position 5"},
      {"app@sha256:" + quote, "invalid digest: non-hex digest: Invalid character '\\'' at position 63"},
      {"app@sha256:" + latin1, "invalid digest: non-hex digest: Invalid character '\xc3\x83' at position 62"},
      // The digest is checked before the empty name.
      {"@sha256:" + kHex, "invalid image reference: missing repository before @digest"},
      {"@md5:" + kHex, "invalid digest: unsupported digest algorithm md5 (only sha256)"},
      {":tag", "invalid image reference: empty repository"},
      {"localhost/", "invalid image reference: empty repository"},
      {"a/b:c/d", "invalid image reference: unexpected ':' in repository path: a/b:c/d"},
      {"reg.io/foo:bar/baz", "invalid image reference: illegal character in tag bar/baz"},
      // A first component with ":" is a registry.
      {"foo:bar/baz", "invalid image reference: illegal registry port bar"},
      {"/app", "invalid image reference: repository has leading/trailing '/': /app"},
      {"app/", "invalid image reference: repository has leading/trailing '/': app/"},
      {"a//b", "invalid image reference: empty path segment in repository: a//b"},
      {"App", "invalid image reference: illegal character in repository segment App"},
      {"reg.io/Team/app", "invalid image reference: illegal character in repository segment Team"},
      {"a:b:c", "invalid image reference: illegal character in repository segment a:b"},
      // The repository is checked before the registry.
      {":5000/App", "invalid image reference: illegal character in repository segment App"},
      {":5000/app", "invalid image reference: empty registry host"},
      {"local_host.io/app", "invalid image reference: illegal character in registry host local_host.io"},
      {"localhost:/app", "invalid image reference: illegal registry port "},
      {"localhost:50a/app", "invalid image reference: illegal registry port 50a"},
      {"app:", "invalid image reference: tag length out of range: "},
      {"app:" + std::string(129, 'v'), "invalid image reference: tag length out of range: " + std::string(129, 'v')},
      {"app:.x", "invalid image reference: tag must not start with '.' or '-': .x"},
      {"app:-x", "invalid image reference: tag must not start with '.' or '-': -x"},
      {"app:v+1", "invalid image reference: illegal character in tag v+1"},
  };
  // Each case must fail, and its message shows which check ran first: digest checks precede the
  // empty-name check, repository checks precede registry checks, and an empty tag fails the 1 to
  // 128 length range. With a registry, text after ':' is checked as a tag; without one, the same
  // shape is refused as a ':' in the repository path.
  for (const auto& c : cases) {
    auto r = parse_reference(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ImageErrorTest, Messages) {
  struct Case {
    ImageError error;
    std::string message;
  } cases[] = {
      {ImageError::invalid_reference("x"), "invalid image reference: x"},
      {ImageError::invalid_digest("x"), "invalid digest: x"},
      {ImageError::manifest("x"), "malformed manifest: x"},
      {ImageError::digest_mismatch("a", "b"), "digest mismatch: expected a, got b"},
      {ImageError::blob_too_large(42), "blob exceeds declared size 42 bytes"},
      {ImageError::unsafe_path("../x"), "unsafe tar entry path: ../x"},
      {ImageError::registry("x"), "registry error: x"},
      {ImageError::io(std::error_code(EACCES, std::system_category())), "io error: Permission denied (os error 13)"},
      {ImageError::unavailable("x"), "image acquisition needs a Linux host with the registry-pull feature: x"},
  };
  // Each factory prepends a fixed prefix; the io case shows the system error text followed by its
  // number, and blob_too_large reports the size in bytes.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ImageResolveTest, PerBackend) {
  corvind_test::TempDir store("corvind-images");
  const std::string unsupported =
      "operation not supported on this platform/backend: registry pull for team/app needs a Linux host with the "
      "`registry-pull` feature (behavior-tested on Lima, PLAN \u00a78.3)";
  auto tagged = *parse_reference("reg.io:443/team/app:v1");
  // Both references carry registry reg.io:443, yet the unsupported message names only team/app,
  // the repository.
  auto pinned = *parse_reference("reg.io:443/team/app@sha256:" + kHex);

  // The process backend gets the canonical text and touches nothing.
  EXPECT_EQ(resolve_image(tagged, "/nonexistent", SandboxKind::Process), "reg.io:443/team/app:v1");
  EXPECT_EQ(resolve_image(pinned, "/nonexistent", SandboxKind::Process), "reg.io:443/team/app@sha256:" + kHex);

  // OCI: only a digest already in the store, found by the digest alone.
  EXPECT_EQ(resolve_image(tagged, store.path(), SandboxKind::Oci).error().message(), unsupported);
  EXPECT_EQ(resolve_image(pinned, store.path(), SandboxKind::Oci).error().message(), unsupported);
  // rootfs/<hex> is made a symlink to another directory: the lookup accepts it and returns the
  // link path, not the target.
  fs::create_directories(store / "elsewhere");
  fs::create_directories(store / "rootfs");
  fs::create_directory_symlink(store / "elsewhere", store / "rootfs" / kHex);
  EXPECT_EQ(resolve_image(pinned, store.path(), SandboxKind::Oci), (store / "rootfs" / kHex).string());

  // The same rootfs entry that satisfies OCI does not help the micro-VM backend, which still
  // reports unsupported.
  EXPECT_EQ(resolve_image(pinned, store.path(), SandboxKind::MicroVm).error().message(), unsupported);
}

}  // namespace
