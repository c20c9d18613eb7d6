#include "corvind/supervisor/audit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "corvind_test/files.hpp"
#include "wsproto/json.hpp"
#include "wsproto/json_value.hpp"

namespace corvind::audit {
namespace {

using wsproto::JsonArray;
using wsproto::JsonObject;
using wsproto::JsonValue;

std::string masked(JsonValue v) {
  redact_audit_value(v, 0);
  return wsproto::to_json(v);
}

TEST(AuditMasking, KeysAndStrings) {
  struct Case {
    const char* name;
    JsonValue detail;
    std::string want;
  };
  const Case cases[] = {
      {"secret-looking keys in any case, any value type",
       JsonValue::object({{"Authorization", "x"},
                          {"apiKey", JsonValue::object({{"a", 1}})},
                          {"monkey", 7},
                          {"user", "alice"},
                          {"PassWord", JsonValue::array({1, 2})},
                          {"client_secret", nullptr},
                          {"refresh_TOKEN", true}}),
       R"({"Authorization":"[REDACTED]","PassWord":"[REDACTED]","apiKey":"[REDACTED]",)"
       R"("client_secret":"[REDACTED]","monkey":"[REDACTED]","refresh_TOKEN":"[REDACTED]","user":"alice"})"},
      {"token prefix and bearer strings anywhere",
       JsonValue::object({{"a", JsonValue::array({"vl_enroll_abc", "vl_", "vl", "Bearer abc", "Bearer ",
                                                  "bearer abc", "Bearer", "BEARER x"})}}),
       R"({"a":["[REDACTED]","[REDACTED]","vl","[REDACTED]","[REDACTED]","bearer abc","Bearer","BEARER x"]})"},
      {"a bare string detail", JsonValue("Bearer zzz"), R"("[REDACTED]")"},
      {"numbers, booleans and null stay", JsonValue::array({1, -2, 1.5, false, nullptr}),
       R"([1,-2,1.5,false,null])"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.detail), c.want) << c.name;
}

TEST(AuditMasking, DepthLimit) {
  // 130 nested arrays around a string: the array at depth 128 is replaced whole.
  JsonValue v("leaf");
  for (int i = 0; i < 130; ++i) v = JsonValue(JsonArray{std::move(v)});
  const std::string out = masked(std::move(v));
  EXPECT_EQ(out, std::string(128, '[') + "\"[REDACTED]\"" + std::string(128, ']'));

  // Below the limit nothing changes.
  JsonValue shallow(7);
  for (int i = 0; i < 127; ++i) shallow = JsonValue(JsonObject{{"k" + std::to_string(i % 2), std::move(shallow)}});
  EXPECT_EQ(masked(shallow), wsproto::to_json(shallow));
}

TEST(AuditLine, ExactFormAndCallerUntouched) {
  AuditRecord r{
      .ts = -5,
      .action = "tunnel.auth",
      .workspace = std::nullopt,
      .ok = true,
      .detail = JsonValue::object({{"transport", "wss"}, {"daemon", "d"}, {"token", "t"}}),
  };
  const JsonValue before = r.detail;
  EXPECT_EQ(format_audit_line(r),
            R"({"ts":-5,"action":"tunnel.auth","workspace":null,"ok":true,)"
            R"("detail":{"daemon":"d","token":"[REDACTED]","transport":"wss"}})"
            "\n");
  EXPECT_EQ(r.detail, before);

  r.workspace = *wsproto::Uuid::parse("0B6F1C2E-0000-4000-8000-00000000000A");
  r.ok = false;
  r.action = "workspace.open";
  r.detail = JsonValue::object({{"reason", "a \"quoted\"\nreason"}});
  EXPECT_EQ(format_audit_line(r),
            R"({"ts":-5,"action":"workspace.open","workspace":"0b6f1c2e-0000-4000-8000-00000000000a",)"
            R"("ok":false,"detail":{"reason":"a \"quoted\"\nreason"}})"
            "\n");
}

TEST(AuditLog, AppendsWithoutTruncatingAndCreatesMode0644) {
  corvind_test::TempDir dir;
  const auto path = dir.path() / "audit.jsonl";
  corvind_test::write_file(path, "old\n");
  const mode_t old_mask = ::umask(022);
  {
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.has_value());
    AuditRecord r{.ts = 1, .action = "a", .detail = nullptr};
    ASSERT_TRUE(write_audit_record(*log, r).has_value());
    ASSERT_TRUE(write_audit_record(*log, r).has_value());
  }
  EXPECT_EQ(corvind_test::read_file(path),
            "old\n" + std::string(R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})") + "\n" +
                R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})" + "\n");
  auto fresh = AuditLog::open(dir.path() / "new.jsonl");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(corvind_test::file_mode(dir.path() / "new.jsonl"), 0644);
  ::umask(old_mask);

  auto missing = AuditLog::open(dir.path() / "nope" / "audit.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
}

// A file someone else owns could be rewritten by them after every sync: it is
// refused as the pid file is, and nothing is appended. The daemon's own file,
// made under a umask that leaves group write, is made without it and reopened
// on the next start; a file root owns is fine too.
TEST(AuditLog, FileOfAnotherUserIsRefusedOwnFileReopens) {
  corvind_test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const auto path = dir.path() / "audit.jsonl";
  const std::string line = R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})" "\n";

  const mode_t old_mask = ::umask(002);
  for (int start = 1; start <= 2; ++start) {
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.has_value()) << "start " << start << ": " << log.error().message();
    ASSERT_TRUE(write_audit_record(*log, AuditRecord{.ts = 1, .action = "a", .detail = nullptr}).has_value());
  }
  ::umask(old_mask);
  EXPECT_EQ(corvind_test::file_mode(path), 0644);
  EXPECT_EQ(corvind_test::read_file(path), line + line);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  for (const uid_t other : {65534u, 1u}) {
    corvind_test::write_file(path, "planted\n");
    ASSERT_EQ(::chown(path.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto log = AuditLog::open(path);
    ASSERT_FALSE(log.has_value()) << other;
    EXPECT_EQ(log.error().kind(), AuditError::Kind::Io);
    EXPECT_EQ(log.error().message(), "io error: " + path.string() + ": is owned by another user");
    EXPECT_EQ(corvind_test::read_file(path), "planted\n");
  }
  // The same file given back to root is the operator's and is appended to.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_TRUE(write_audit_record(*log, AuditRecord{.ts = 1, .action = "a", .detail = nullptr}).has_value());
  EXPECT_EQ(corvind_test::read_file(path), "planted\n" + line);
}

// A link or FIFO planted at the path by someone who can write its directory is
// refused at open, and nothing is appended through it.
TEST(AuditLog, PlantedLinkOrFifoIsRefused) {
  corvind_test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // anyone may have made what is there
  const auto path = dir.path() / "audit.jsonl";
  const auto precious = dir.path() / "precious";
  corvind_test::write_file(precious, "root only\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string text;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(precious, path); }, "is a symbolic link (not followed)"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir.path() / "absent", path); },
       "is a symbolic link (not followed)"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    c.plant();
    auto log = AuditLog::open(path);
    ASSERT_FALSE(log.has_value()) << c.name;
    EXPECT_EQ(log.error().kind(), AuditError::Kind::Io) << c.name;
    EXPECT_EQ(log.error().message(), "io error: " + path.string() + ": " + c.text) << c.name;
    EXPECT_EQ(corvind_test::read_file(precious), "root only\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent")) << c.name;
  }
}

// Whether a link or a second hard link at the path is the operator's: only in a
// directory no one else can write, and (for a link) made by us or root.
TEST(AuditLog, LinksAreFollowedOnlyWhereNoOneElseCouldHaveMadeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 65534;
  const std::string line = R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})" "\n";
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& path)> make;
    std::string refusal;  // empty: opened, and the record lands in "target"
  };
  namespace fs = std::filesystem;
  auto link_to_target = [](uid_t owner) {
    return [owner](const fs::path& dir, const fs::path& path) {
      fs::create_symlink(dir / "target", path);
      ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
  };
  auto hard_link = [](const fs::path& dir, const fs::path& path) { fs::create_hard_link(dir / "target", path); };
  const Case cases[] = {
      {"operator's link in a private directory", 0755, 0, link_to_target(0), ""},
      {"hard link in a private directory", 0700, 0, hard_link, ""},
      {"link made by another user", 0755, 0, link_to_target(kOther), "is a symbolic link (not followed)"},
      {"root's link in a world-writable directory", 0777, 0, link_to_target(0), "is a symbolic link (not followed)"},
      {"root's link in a group-writable directory", 0775, 0, link_to_target(0), "is a symbolic link (not followed)"},
      {"root's link in another user's directory", 0755, kOther, link_to_target(0),
       "is a symbolic link (not followed)"},
      {"hard link in a world-writable directory", 0777, 0, hard_link,
       "has more than one hard link (not written through)"},
      {"hard link in a sticky shared directory", 01777, 0, hard_link,
       "has more than one hard link (not written through)"},
  };
  for (const auto& c : cases) {
    corvind_test::TempDir dir;
    const auto path = dir.path() / "audit.jsonl";
    corvind_test::write_file(dir.path() / "target", "old\n");
    c.make(dir.path(), path);
    ASSERT_EQ(::chown(dir.path().c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
    auto log = AuditLog::open(path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(log.has_value()) << c.name << ": " << log.error().message();
      ASSERT_TRUE(write_audit_record(*log, AuditRecord{.ts = 1, .action = "a", .detail = nullptr}).has_value());
      EXPECT_EQ(corvind_test::read_file(dir.path() / "target"), "old\n" + line) << c.name;
    } else {
      ASSERT_FALSE(log.has_value()) << c.name;
      EXPECT_EQ(log.error().message(), "io error: " + path.string() + ": " + c.refusal) << c.name;
      EXPECT_EQ(corvind_test::read_file(dir.path() / "target"), "old\n") << c.name;
    }
  }

  // The operator points the audit log at the null device.
  corvind_test::TempDir dir;
  fs::create_symlink("/dev/null", dir.path() / "audit.jsonl");
  auto log = AuditLog::open(dir.path() / "audit.jsonl");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  auto written = write_audit_record(*log, AuditRecord{.ts = 1, .action = "a", .detail = nullptr});
  EXPECT_TRUE(written.has_value()) << written.error().message();
}

// A detail carrying what a relay sent is cut to a bound in every string and
// key, and the record stays one line of valid JSON that says how long the
// value was; short values are written as they were.
TEST(AuditLine, LongTextFromOutsideIsBounded) {
  const std::string huge = std::string(1 << 20, 'x') + "\"\n";
  const std::string fits(512, 'y');
  AuditRecord r{.ts = 1,
                .action = "workspace.open",
                .ok = false,
                .detail = JsonValue::object({{"reason", huge},
                                             {"short", fits},
                                             {std::string(600, 'k'), JsonValue::array({huge})}})};
  const std::string line = format_audit_line(r);
  ASSERT_LT(line.size(), 2500u);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(wsproto::json::validate(std::string_view(line).substr(0, line.size() - 1)).has_value()) << line;
  const std::string cut = std::string(512, 'x') + "\u2026(1048578 bytes)";
  EXPECT_NE(line.find(R"("reason":")" + cut + "\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("short":")" + fits + "\""), std::string::npos);
  EXPECT_NE(line.find("\"" + std::string(512, 'k') + "\u2026(600 bytes)\":[\"" + cut + "\"]"), std::string::npos);
}

// The detail strings of a record, read back with the JSON reader.
std::map<std::string, std::string> read_detail_strings(std::string_view line) {
  std::map<std::string, std::string> out;
  auto read = wsproto::json::decode(line, [&](wsproto::json::Value& root) {
    return root.read_map([&](std::string key, wsproto::json::Value& v) -> wsproto::json::Result<void> {
      if (key != "detail") return v.skip();
      return v.read_map([&](std::string k, wsproto::json::Value& member) {
        return member.read_string(out[std::move(k)]);
      });
    });
  });
  EXPECT_TRUE(read.has_value()) << line;
  return out;
}

// A line separator sent by a relay (in an image reference, say) would let a
// reader that splits lines on it read one record as two; DEL, C1 controls and
// invisible or bidirectional characters would hide text. They are written as
// \u escapes, and the record reads back to the same strings. Other text beyond
// ASCII is written as it is, and the wire JSON is not touched.
TEST(AuditLine, LineSeparatorsAndInvisiblesAreEscapedToTheSameValue) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\u2028b", R"(a\u2028b)"},
      {"\u2029", R"(\u2029)"},
      {"nel\u0085", R"(nel\u0085)"},
      {"del\x7f", R"(del\u007f)"},
      {"\u202egpj.exe", R"(\u202egpj.exe)"},
      {"zw\u200bj\ufeff", R"(zw\u200bj\ufeff)"},
      {"tag\U000E0041", R"(tag\udb40\udc41)"},
      {"ctl\x01\n", R"(ctl\u0001\n)"},
      {"Grüße 日本語 🙂 \u3000", "Grüße 日本語 🙂 \u3000"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    AuditRecord r{.ts = 1,
                  .action = "workspace.open",
                  .ok = false,
                  .detail = JsonValue::object({{"reason", c.text}, {"name\u2028" + c.text, "v"}})};
    const std::string line = format_audit_line(r);
    EXPECT_EQ(line, R"({"ts":1,"action":"workspace.open","workspace":null,"ok":false,"detail":{"name\u2028)" +
                        c.written + R"(":"v","reason":")" + c.written + "\"}}\n");
    for (std::string_view raw : {"\u2028", "\u2029", "\u0085", "\x7f", "\u202e", "\ufeff"})
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    const auto detail = read_detail_strings(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_EQ(detail.at("reason"), c.text);
    EXPECT_EQ(detail.at("name\u2028" + c.text), "v");
  }
  // Bytes that are not UTF-8 would make the line invalid JSON.
  AuditRecord bad{.ts = 1, .action = "a", .detail = JsonValue("x\xff\xc3")};
  EXPECT_EQ(format_audit_line(bad), R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":"x)"
                                    "\ufffd\ufffd\"}\n");
  // What goes to the relay keeps its bytes.
  EXPECT_EQ(wsproto::to_json(JsonValue("a\u2028b\x7f")), "\"a\u2028b\x7f\"");
}

TEST(AuditLog, FullDiskFailsTheRecord) {
  auto log = AuditLog::open("/dev/full");
  if (!log) GTEST_SKIP() << "/dev/full cannot be opened here";
  AuditRecord r{.ts = 1, .action = "a", .detail = nullptr};
  auto w = write_audit_record(*log, r);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "io error: No space left on device (os error 28)");
}

// A write that stops part way (here: the file size limit cuts the line) leaves
// no torn line behind, so the next record starts at a line boundary.
TEST(AuditLog, PartialWriteIsCutBack) {
  corvind_test::TempDir dir;
  const auto path = dir.path() / "audit.jsonl";
  corvind_test::write_file(path, std::string(100, 'x') + "\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 130, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto log = AuditLog::open(path);
    if (!log) ::_exit(4);
    AuditRecord r{.ts = 1, .action = "a", .detail = nullptr};
    auto w = write_audit_record(*log, r);
    ::_exit(w.has_value() ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(corvind_test::read_file(path), std::string(100, 'x') + "\n");
}

}  // namespace
}  // namespace corvind::audit
