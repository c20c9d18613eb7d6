/*
 * Tests the self-update pieces one at a time: version comparison, manifest parsing, checking
 * downloaded bytes against a manifest target's size and SHA-256, the error and outcome texts, and
 * apply_update, which replaces an executable through a hidden temp file in its directory. Results
 * come back as std::expected, and most cases compare the whole error message or its leading text,
 * so changes to the wording break these tests.
 */
#include "corvind/update/update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvind_test/files.hpp"

namespace corvind::update {
namespace {

TEST(UpdateVersion, Comparison) {
  struct Case {
    std::string_view latest, current;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.0", true},       {"0.1.1", "0.1.0", true},
      {"0.1.0", "0.1.0", false},      {"0.1.0\n", "0.1.0", false},
      {"0.0.9", "0.1.0", false},      {"0.10.0", "0.9.0", true},
      {"010.0.0", "9.0.0", true},     {"0.1.0.0", "0.1.0", true},
      {"0.1", "0.1.0", false},        {"v0.2.0", "0.1.0", false},
      {"0.2.x", "0.1.0", false},      {"0.2.0-rc1", "0.1.0", true},
      {"0.1.0-rc1", "0.1.0", false},  {"0.1.0", "0.1.0-rc1", true},
      {"0.1.0-rc2", "0.1.0-rc1", false}, {"0.1.0+build7", "0.1.0", false},
      {"0.1.0", "0.1.0-", true},      {"1..0", "0.1.0", false},
      {"", "0.1.0", false},           {"0.1 .0", "0.1.0", false},
      {"18446744073709551615.0", "0.1.0", true},
      {"18446744073709551616.0", "0.1.0", false},
      {"\u00a00.2.0\u2003", "0.1.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
  // The suffix starts at the first '-' here, ahead of the '+'; the bool only says that one was
  // present.
  EXPECT_EQ(split_version_suffix("1.2-rc+b"), (std::pair<std::string_view, bool>{"1.2", true}));
  EXPECT_EQ(split_version_suffix("1.2"), (std::pair<std::string_view, bool>{"1.2", false}));
  // Leading zeros are accepted in each part; an empty part, like the one before ".1", rejects the
  // whole text.
  EXPECT_EQ(parse_version_numbers("1.02.3"), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(parse_version_numbers(".1"), std::nullopt);
}

std::string manifest_with(std::string_view members) {
  return R"({"schema":1,"latest":"0.2.0",)" + std::string(members) + "}";
}

TEST(UpdateManifest, ParseOutcomes) {
  struct Case {
    std::string body;
    std::string error;  // "" when it parses
  };
  // Unknown members are ignored, but schema must be the number 1: a string, a negative value or
  // one past the 32-bit range is a JSON error. In addition, latest must not be blank, channel
  // cannot be null, nothing may follow the object, and a repeated top-level member is refused.
  const Case cases[] = {
      {manifest_with(R"("targets":{})"), ""},
      {manifest_with(R"("targets":{},"extra":[1,{"a":null}],"channel":"stable")"), ""},
      {R"({"schema":2,"latest":"0.2.0","targets":{}})",
       "manifest: unsupported schema 2 (this daemon understands schema 1); refusing to act on it"},
      {R"({"schema":1,"latest":"   ","targets":{}})", "manifest: manifest.latest is empty"},
      {R"({"schema":"1","latest":"0.2.0","targets":{}})", "manifest: parse json: "},
      {R"({"schema":-1,"latest":"0.2.0","targets":{}})", "manifest: parse json: "},
      {R"({"schema":4294967296,"latest":"0.2.0","targets":{}})", "manifest: parse json: "},
      {manifest_with(R"("targets":{},"channel":null)"), "manifest: parse json: "},
      {manifest_with(R"("targets":{}} x)"), "manifest: parse json: "},
      {R"({"schema":1,"latest":"0.2.0"})", "manifest: parse json: missing field `targets`"},
      {manifest_with(R"("targets":{},"latest":"0.3.0")"),
       "manifest: parse json: duplicate field `latest`"},
      {manifest_with(R"("targets":{"t":{"url":"u","sha256":"s"}})"),
       "manifest: parse json: missing field `size`"},
      {manifest_with(R"("targets":[])"), "manifest: parse json: "},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.body << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m.has_value()) << c.body;
      EXPECT_EQ(m.error().message().substr(0, c.error.size()), c.error) << m.error().message();
    }
  }
}

// Unlike a repeated top-level member, a repeated key inside targets is accepted and the later
// entry replaces the earlier one. latest keeps its spaces although the blank check ignores them,
// and an absent channel reads as empty.
TEST(UpdateManifest, KeepsLatestAsWrittenAndLaterTargetWins) {
  auto m = parse_manifest(
      R"({"schema":1,"latest":" 0.2.0 ","targets":{"a":{"url":"u1","sha256":"s","size":1},)"
      R"("a":{"url":"u2","sha256":"s","size":2},"b":{"url":"u3","sha256":"s","size":3,"x":0}}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->latest, " 0.2.0 ");
  EXPECT_EQ(m->channel, "");
  ASSERT_EQ(m->targets.size(), 2u);
  EXPECT_EQ(m->targets.at("a").url, "u2");
  EXPECT_EQ(m->targets.at("a").size, 2u);
}

TEST(UpdateVerify, SizeAndDigest) {
  // SHA-256 of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string bytes, sha;
    std::uint64_t size;
    std::string error;
  };
  // The digest matches regardless of letter case and surrounding whitespace, but a "sha256:"
  // prefix or a missing character fails. With two bytes both checks would fail, and the size error
  // is the one reported.
  const Case cases[] = {
      {"abc", digest, 3, ""},
      {"abc", upper, 3, ""},
      {"abc", " " + digest + "\n", 3, ""},
      {"ab", digest, 3, "integrity check failed: size 2 != manifest size 3"},
      {"abc", "sha256:" + digest, 3, "integrity check failed: sha256 " + digest + " != manifest sha256 sha256:" + digest},
      {"abc", digest.substr(1), 3, "integrity check failed: sha256 " + digest + " != manifest sha256 " + digest.substr(1)},
  };
  for (const auto& c : cases) {
    auto r = verify_artifact(c.bytes, TargetEntry{"u", c.sha, c.size});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sha;
    } else {
      ASSERT_FALSE(r.has_value()) << c.sha;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(UpdateErrorText, QuotesTheTriple) {
  EXPECT_EQ(UpdateError(UpdateError::Kind::NoArtifact, "x86_64-unknown-linux-musl").message(),
            "no artifact for target triple \"x86_64-unknown-linux-musl\" in manifest");
  EXPECT_EQ(UpdateError(UpdateError::Kind::Restart, "x").message(), "restart service after update: x");
}

// The new file ends at mode 0755 although the old one was 0700. The count of ".corvind-update-"
// names stays at the two planted ones: the swap neither removes them nor leaves its own temp file
// behind.
TEST(UpdateApply, SwapsDurablyAndDrawsAFreshName) {
  corvind_test::TempDir dir("corvind-update");
  const auto exe = dir / "corvind";
  corvind_test::write_file(exe, "old");
  ::chmod(exe.c_str(), 0700);
  // Names already taken do not stop the swap.
  for (const char* taken : {".corvind-update-AAAAAA", ".corvind-update-zzzzzz"}) {
    corvind_test::write_file(dir / taken, "x");
  }
  ASSERT_TRUE(apply_update(exe, "new bytes").has_value());
  EXPECT_EQ(corvind_test::read_file(exe), "new bytes");
  EXPECT_EQ(corvind_test::file_mode(exe), 0755);
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with(".corvind-update-")) ++leftovers;
  }
  EXPECT_EQ(leftovers, 2u);
}

TEST(UpdateApply, ReadOnlyDirectoryLeavesTheOldExecutable) {
  // Either way the failing step is creating the temp file beside the executable, and the old file
  // must stay as it was.
  if (::geteuid() == 0) {
    // root writes into a read-only directory; a directory that does not exist
    // fails the same step.
    corvind_test::TempDir dir("corvind-update");
    auto r = apply_update(dir / "missing" / "corvind", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("apply update: create temp file in " + (dir / "missing").string() + ": "))
        << r.error().message();
    return;
  }
  corvind_test::TempDir dir("corvind-update");
  const auto exe = dir / "corvind";
  // The directory is read-only just for the apply_update call; its permissions are restored before
  // any assertion can return early and leave it locked.
  corvind_test::write_file(exe, "old");
  ::chmod(dir.path().c_str(), 0555);
  auto r = apply_update(exe, "new");
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("apply update: create temp file in " + dir.path().string() + ": "));
  EXPECT_EQ(corvind_test::read_file(exe), "old");
}

// render appends to the same string. The new version is printed exactly as passed, so " 0.2.0"
// yields two spaces after the arrow.
TEST(UpdateOutcomeText, Renders) {
  std::string out;
  UpdateOutcome{UpdateOutcome::Kind::UpToDate, "0.1.0", {}}.render(out);
  UpdateOutcome{UpdateOutcome::Kind::Available, "0.1.0", "0.2.0"}.render(out);
  UpdateOutcome{UpdateOutcome::Kind::Updated, "0.1.0", " 0.2.0"}.render(out);
  EXPECT_EQ(out,
            "up to date (running 0.1.0); nothing to do\n"
            "update available: 0.1.0 -> 0.2.0\n  run `corvind update` to install it\n"
            "updated 0.1.0 ->  0.2.0\n  binary verified (sha256 over TLS) + swapped; service restart issued\n");
}

}  // namespace
}  // namespace corvind::update
