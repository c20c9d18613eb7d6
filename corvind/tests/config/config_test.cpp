/*
 * Tests loading a daemon configuration from TOML and saving it back, checking results by exact
 * error texts and file-system effects. Broken fixture files are compared with golden `.expected`
 * texts, and inline strings built around `kMinimal` cover accepted spellings, error order and
 * duplicate keys. The save tests check output line order, round trips, file modes, owners,
 * symlinks and permission messages. They also check that a failed write leaves the old file
 * intact. Tests that need process-wide state (working directory, file-size limits, user id) run it
 * in a forked child and read back only its exit status.
 */
#include "corvind/config/config.hpp"

#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvind {
namespace {

namespace fs = std::filesystem;

// Holds the broken `.toml` fixtures, each beside its `.expected` text; the golden test reads every
// `.toml` file found here.
const fs::path kData = fs::path(CORVIND_TEST_DATA_DIR) / "config";

using corvind_test::read_file;
using corvind_test::TempDir;
using corvind_test::write_file;

// The eight lines that are enough to load. `mode` must stay the first line and `per_ws_mem_bytes`
// the last, because `AcceptedForms` cuts the text at the first newline and at the last `per_ws`.
constexpr std::string_view kMinimal =
    "mode = \"userspace\"\n"
    "relay_url = \"wss://relay.example.net\"\n"
    "data_dir = \"/var/lib/daemon\"\n"
    "identity_path = \"/etc/daemon/identity.pem\"\n"
    "audit_log_path = \"/var/lib/daemon/audit.jsonl\"\n"
    "max_workspaces = 4\n"
    "per_ws_cpus = 2\n"
    "per_ws_mem_bytes = 4294967296\n";

// Every broken file under data/config has the exact error text beside it
// (".expected", with the file's path written as {path}). Set
// CORVIND_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
TEST(ConfigGolden, BrokenFilesFailWithTheirExactText) {
  // Only whether the variable is set matters, so even `CORVIND_UPDATE_GOLDEN=0` rewrites the
  // golden files.
  const bool update = std::getenv("CORVIND_UPDATE_GOLDEN") != nullptr;
  std::size_t checked = 0;
  // Iteration order is unspecified, but each file is checked on its own. Non-`.toml` entries,
  // including the `.expected` files, are skipped.
  for (const auto& entry : fs::directory_iterator(kData)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Each fixture must fail to load, and the failure must be of kind `Config`.
    auto loaded = Config::load(entry.path());
    ASSERT_FALSE(loaded.has_value()) << "loaded without error";
    EXPECT_EQ(loaded.error().kind(), DaemonError::Kind::Config);
    std::string text = loaded.error().message();
    // Replaces every occurrence of the fixture's absolute path, so the golden texts do not depend
    // on where the source tree lives.
    for (std::size_t at; (at = text.find(entry.path().string())) != std::string::npos;)
      text.replace(at, entry.path().string().size(), "{path}");
    fs::path expected_path = entry.path();
    expected_path.replace_extension(".expected");
    // Runs before the existence check, so a new fixture gets its `.expected` file in update mode
    // instead of failing.
    if (update) write_file(expected_path, text);
    ASSERT_TRUE(fs::exists(expected_path)) << "no .expected file";
    EXPECT_EQ(text, read_file(expected_path));
    ++checked;
  }
  // Keeps the test from passing vacuously if `kData` points at an empty or wrong directory and the
  // loop runs zero times.
  EXPECT_GE(checked, 40u);
}

TEST(ConfigLoad, MissingFileIsAReadError) {
  auto r = Config::load("/nonexistent/corvind/config.toml");
  ASSERT_FALSE(r);
  // Read errors carry the OS text and errno: 2 for a missing path, and 21 below for a directory.
  EXPECT_EQ(r.error().message(),
            "config error: read /nonexistent/corvind/config.toml: No such file or directory (os error 2)");
  TempDir dir;
  r = Config::load(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "config error: read " + dir.path().string() + ": Is a directory (os error 21)");
}

TEST(ConfigLoad, MinimalFileGetsTheDefaults) {
  // Parses text directly, with no file involved.
  auto c = Config::from_toml(kMinimal);
  ASSERT_TRUE(c) << c.error();
  // `org` and `daemon_id` are optional and stay empty when absent.
  EXPECT_FALSE(c->org);
  EXPECT_FALSE(c->daemon_id);
  EXPECT_EQ(c->mode, support::IsolationMode::Userspace);
  EXPECT_EQ(c->control_plane_url, kDefaultControlPlaneUrl);
  EXPECT_FALSE(c->dev);
  EXPECT_EQ(c->heartbeat_interval_secs, 15u);
  EXPECT_TRUE(c->auto_update);
  EXPECT_EQ(c->update_manifest_url, kDefaultUpdateManifestUrl);
  EXPECT_EQ(c->update_check_interval_secs, 21600u);
  EXPECT_EQ(c->per_ws_mem_bytes, 4294967296u);
  // Since the whole struct compares equal, `setup_default` must produce the same `data_dir`, paths
  // and limits that `kMinimal` spells out.
  EXPECT_EQ(*c, Config::setup_default(support::IsolationMode::Userspace, "wss://relay.example.net"));
}

struct AcceptedCase {
  std::string_view name;
  std::string text;  // prepended or appended to the minimal file
  // A plain function pointer, so each case's check lambda must capture nothing.
  void (*check)(const Config&);
};

TEST(ConfigLoad, AcceptedForms) {
  const std::string base(kMinimal);
  // Drops the `mode` line, so cases can supply `mode` in another form without a duplicate key.
  const std::string no_mode = base.substr(base.find('\n') + 1);
  const AcceptedCase cases[] = {
      {"mode kernel", "mode = \"kernel\"\n" + no_mode,
       [](const Config& c) { EXPECT_EQ(c.mode, support::IsolationMode::Kernel); }},
      {"mode inline table", "mode = { kernel = {} }\n" + no_mode,
       [](const Config& c) { EXPECT_EQ(c.mode, support::IsolationMode::Kernel); }},
      {"mode section with empty array", no_mode + "[mode]\nkernel = []\n",
       [](const Config& c) { EXPECT_EQ(c.mode, support::IsolationMode::Kernel); }},
      {"mode dotted key", "mode.userspace = {}\n" + no_mode,
       [](const Config& c) { EXPECT_EQ(c.mode, support::IsolationMode::Userspace); }},
      {"number notations", base + "heartbeat_interval_secs = 0x1e\nupdate_check_interval_secs = 21_600\n",
       [](const Config& c) {
         // `0x1e` is hexadecimal 30.
         EXPECT_EQ(c.heartbeat_interval_secs, 30u);
         // `21_600` uses TOML digit separators and reads as 21600.
         EXPECT_EQ(c.update_check_interval_secs, 21600u);
       }},
      {"largest TOML integer", "per_ws_mem_bytes = 9223372036854775807\n" + base.substr(0, base.rfind("per_ws")),
       [](const Config& c) { EXPECT_EQ(c.per_ws_mem_bytes, 9223372036854775807u); }},
      {"byte-order mark", "\xEF\xBB\xBF" + base, [](const Config& c) { EXPECT_EQ(c.max_workspaces, 4u); }},
      {"CRLF line ends", [&] {
         std::string s;
         // Each of the eight newlines becomes `\r\n`, so every line ends in CRLF.
         for (char ch : base) s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return s;
       }(), [](const Config& c) { EXPECT_EQ(c.per_ws_cpus, 2u); }},
      {"org kept untrimmed", "org = \" acme \"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.org->as_str(), " acme "); }},
      {"zero width space is not blank", "org = \"\xE2\x80\x8B\"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.org->as_str(), "\xE2\x80\x8B"); }},
      {"daemon id upper case", "daemon_id = \"67E55044-10B1-426F-9247-BB680E5FE0C8\"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.daemon_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8"); }},
      {"daemon id simple", "daemon_id = \"67e5504410b1426f9247bb680e5fe0c8\"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.daemon_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8"); }},
      {"daemon id braced", "daemon_id = \"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.daemon_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8"); }},
      {"daemon id urn", "daemon_id = \"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"\n" + base,
       [](const Config& c) { EXPECT_EQ(c.daemon_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8"); }},
      {"daemon id bytes", "daemon_id = [0x67,0xe5,0x50,0x44,0x10,0xb1,0x42,0x6f,0x92,0x47,0xbb,0x68,0x0e,0x5f,0xe0,0xc8]\n" + base,
       [](const Config& c) { EXPECT_EQ(c.daemon_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8"); }},
      {"unknown keys and sections skipped", "colour = \"blue\"\n" + base + "[extras]\nx = 1\ny = [1, 2]\n",
       [](const Config& c) { EXPECT_EQ(c.relay_url, "wss://relay.example.net"); }},
      {"dev false and zero interval decode", base + "dev = false\nheartbeat_interval_secs = 0\n",
       [](const Config& c) {
         // An explicit `false` and a zero interval are both accepted at this stage; `validate` is
         // not called here.
         EXPECT_FALSE(c.dev);
         EXPECT_EQ(c.heartbeat_interval_secs, 0u);
       }},
  };
  for (const auto& tc : cases) {
    // Names the failing case, since all cases share one loop.
    SCOPED_TRACE(tc.name);
    auto c = Config::from_toml(tc.text);
    // Every accepted form must load before its check runs, and the error text is printed if it
    // does not.
    ASSERT_TRUE(c) << c.error();
    tc.check(*c);
  }
}

// A bad value is reported even when a missing key or a later value would fail too.
TEST(ConfigLoad, FirstFailureInDocumentOrder) {
  // Every line here is wrong, and a required key such as `relay_url` is missing too, yet the first
  // value is the one reported.
  auto r = Config::from_toml("per_ws_cpus = \"two\"\nmax_workspaces = -1\nmode = 7\n");
  ASSERT_FALSE(r);
  // In `per_ws_cpus = "two"`, the name takes columns 1 to 11 and ` = ` takes 12 to 14. The opening
  // quote therefore sits at column 15, so the position points at the value.
  EXPECT_NE(r.error().find("at line 1, column 15"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("invalid type: string \"two\", expected u32"), std::string::npos);
}

// Duplicates are found by the reader; the message names the key and its table
// and points at the second definition's key.
TEST(ConfigLoad, DuplicateKeysNameTheirTable) {
  const struct {
    std::string_view text;
    std::string_view position;
    std::string_view message;
  } cases[] = {
      {"a = { b = 1, b = 2 }\n", "line 1, column 14", "duplicate key `b` in table `a`"},
      {"x.y = 1\nx.y = 2\n", "line 2, column 1", "duplicate key `y` in table `x`"},
      {"[t]\nk = 1\n[t]\n", "line 3, column", "duplicate key `t` in document root"},
      {"[[arr]]\nk = 1\nk = 2\n", "line 3, column 1", "duplicate key `k` in table `arr`"},
  };
  // Each case is checked by substring for the position and by suffix for the message.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = Config::from_toml(tc.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(tc.position), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with(std::string(tc.message) + "\n")) << r.error();
  }
}

TEST(ConfigSave, SetupDefaultWritesTheThirteenLines) {
  // Only the mode is given, so the relay URL is the default and every other field keeps its
  // default value.
  const Config c = Config::setup_default(support::IsolationMode::Userspace);
  auto text = c.to_toml();
  ASSERT_TRUE(text);
  // Unset `org` and `daemon_id` and a false `dev` produce no line; the remaining thirteen keys
  // appear in this fixed order.
  EXPECT_EQ(*text,
            "mode = \"userspace\"\n"
            "relay_url = \"" + std::string(kDefaultRelayUrl) + "\"\n"
            "control_plane_url = \"" + std::string(kDefaultControlPlaneUrl) + "\"\n"
            "heartbeat_interval_secs = 15\n"
            "auto_update = true\n"
            "update_manifest_url = \"" + std::string(kDefaultUpdateManifestUrl) + "\"\n"
            "update_check_interval_secs = 21600\n"
            "data_dir = \"/var/lib/daemon\"\n"
            "identity_path = \"/etc/daemon/identity.pem\"\n"
            "audit_log_path = \"/var/lib/daemon/audit.jsonl\"\n"
            "max_workspaces = 4\n"
            "per_ws_cpus = 2\n"
            "per_ws_mem_bytes = 4294967296\n");
  // The defaults themselves must pass validation.
  EXPECT_TRUE(c.validate());
  EXPECT_TRUE(kDefaultUpdateManifestUrl.ends_with("/manifest.json"));
  EXPECT_TRUE(kDefaultControlPlaneUrl.starts_with("https://"));
  EXPECT_FALSE(kDefaultControlPlaneUrl.ends_with("/"));
}

TEST(ConfigSave, EnrolledAndDevLinesGoWhereTheyBelong) {
  Config c = Config::setup_default(support::IsolationMode::Kernel, "mock://");
  // `value()` assumes the parse succeeds for this literal.
  c.org = wsproto::OrgId::parse("user:42").value();
  c.daemon_id = wsproto::DaemonId(wsproto::Uuid{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb,
                                0x68, 0x0e, 0x5f, 0xe0, 0xc8}});
  c.dev = true;
  auto text = c.to_toml();
  ASSERT_TRUE(text);
  // `org` and `daemon_id` lead the file, and `dev` sits between `control_plane_url` and the
  // heartbeat. The id is written lower-case and hyphenated.
  EXPECT_TRUE(text->starts_with("org = \"user:42\"\n"
                                "daemon_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
                                "mode = \"kernel\"\n"
                                "relay_url = \"mock://\"\n"
                                "control_plane_url = \"" + std::string(kDefaultControlPlaneUrl) + "\"\n"
                                "dev = true\n"
                                "heartbeat_interval_secs = 15\n"))
      << *text;
}

TEST(ConfigSave, RoundTripIsEqual) {
  // Quotes in the URL exercise string escaping on save.
  Config c = Config::setup_default(support::IsolationMode::Kernel, "wss://relay.example.net/x?y=\"z\"");
  // A tab, backslash, quotes, a multi-byte UTF-8 character, a DEL byte (0x7F) and outer spaces
  // must all survive escaping and unescaping.
  c.org = wsproto::OrgId::parse(" tab\there \\ \"quoted\" \xE6\x97\xA5\x7F ").value();
  c.daemon_id = wsproto::DaemonId(wsproto::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}});
  c.dev = true;
  c.auto_update = false;
  c.data_dir = "/srv/state with spaces";
  c.identity_path = "relative/id.pem";
  // The largest TOML integer, 2^63 - 1.
  c.per_ws_mem_bytes = 9223372036854775807ULL;
  // The largest `u32`.
  c.max_workspaces = 4294967295u;
  ASSERT_TRUE(c.validate());
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(c.save(file));
  auto back = Config::load(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // And a loaded file saved again is byte-identical.
  ASSERT_TRUE(back->save(file));
  const std::string once = read_file(file);
  auto again = Config::load(file);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->save(file));
  EXPECT_EQ(read_file(file), once);
}

TEST(ConfigSave, SerialisationFailures) {
  Config c = Config::setup_default(support::IsolationMode::Userspace);
  // 2^63 is one past the largest TOML integer, so `to_toml` refuses it.
  c.update_check_interval_secs = 9223372036854775808ULL;
  auto r = c.to_toml();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: serialize config: out-of-range value for u64 type");

  c = Config::setup_default(support::IsolationMode::Userspace);
  // The byte `\xff` is not valid UTF-8. Save must fail while serialising, before any file is
  // created.
  c.audit_log_path = "/var/lib/\xff/audit.jsonl";
  TempDir dir;
  auto s = c.save(dir.path() / "config.toml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "config error: serialize config: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(dir.path() / "config.toml"));
}

// The umask can only be read by setting it, so this sets it briefly and then restores the old
// value.
mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(ConfigSave, CreatesDirectoriesAndANewFileWithUmaskModes) {
  TempDir dir;
  const fs::path file = dir.path() / "etc" / "daemon" / "config.toml";
  const Config c = Config::setup_default(support::IsolationMode::Userspace);
  ASSERT_TRUE(c.save(file));
  const mode_t mask = current_umask();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // For example, a umask of 022 gives file mode 0644 here and directory mode 0755 on the next
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // Only the innermost created directory is checked.
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  EXPECT_EQ(read_file(file), *c.to_toml());
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ConfigSave, BareFileNameWritesIntoTheCurrentDirectory) {
  TempDir dir;
  // chdir is process-wide: do it in a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 2 separates a `chdir` failure from a save failure (1). `_exit` keeps the child
    // from running the test framework's teardown.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(2);
    auto r = Config::setup_default(support::IsolationMode::Userspace).save("config.toml");
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have exited normally, with status 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "config.toml"));
}

TEST(ConfigSave, ExistingFileKeepsModeAndOwner) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, "old");
  // 0640 differs from what the umask would give a new file, so seeing it afterwards shows save
  // kept the old mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Changing the owner to arbitrary ids needs root. Otherwise only the mode is checked.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(Config::setup_default(support::IsolationMode::Userspace).save(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_TRUE(Config::load(file));
}

TEST(ConfigSave, SymlinkStaysAndItsTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "config.toml";
  write_file(target, "old");
  const fs::path link = dir.path() / "config.toml";
  // The relative target resolves against the link's own directory.
  fs::create_symlink("real/config.toml", link);
  ASSERT_TRUE(Config::setup_default(support::IsolationMode::Userspace).save(link));
  // The link itself is kept, and the file it points to is the one rewritten.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(Config::load(target));
}

// Runs `body` in a child and returns its wait status.
template <typename F>
int in_child(F body) {
  // The child's return value becomes its exit status, cut to 8 bits by `_exit`.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the raw wait status, which callers decode with `WIFEXITED`, `WIFSIGNALED` and related
  // macros.
  return status;
}

// A disk that fills up part-way through the write (RLIMIT_FSIZE stands in for
// it) must leave the old file as it was, and no temporary file behind.
TEST(ConfigSave, FailedWriteLeavesTheOldFileIntact) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  const std::string old_text(kMinimal);
  write_file(file, old_text);
  Config c = Config::setup_default(support::IsolationMode::Userspace);
  // A 4096-byte org makes the output far larger than the 64-byte limit, so the write fails
  // part-way.
  c.org = wsproto::OrgId::parse(std::string(4096, 'x')).value();

  // The write fails with EFBIG: an io error is returned.
  int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 64 bytes. Because `SIGXFSZ` is ignored in this child, the
    // write fails with `EFBIG` (errno 27) instead of killing it.
    struct rlimit lim {64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    auto r = c.save(file);
    if (r) return 1;
    // Exit codes: 0 is the expected error, 1 means save succeeded, 2 a different message, and 3
    // that `setrlimit` failed.
    return r.error().message() == "io error: File too large (os error 27)" ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), old_text);
  // Only `config.toml` remains in the directory, so no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The process is killed by the signal in the middle of the write.
  status = in_child([&] {
    // Here `SIGXFSZ` keeps its default action, which ends the process in the middle of the write.
    struct rlimit lim {64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    (void)c.save(file);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(file), old_text);
  // The old file must be unchanged and still load.
  EXPECT_TRUE(Config::load(file));
}

TEST(ConfigSave, PermissionRefusedNamesTheDirectoryOrFile) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  // `locked` allows no writes, and `readonly.toml` below is mode 0444.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const fs::path readonly = dir.path() / "readonly.toml";
  write_file(readonly, "old");
  ASSERT_EQ(::chmod(readonly.c_str(), 0444), 0);
  // A link the caller may write, leading into the locked directory: the text
  // names the path the caller gave, not where the link leads.
  const fs::path link = dir.path() / "link.toml";
  fs::create_symlink(locked / "config.toml", link);
  if (::geteuid() == 0) {
    // Root passes permission checks: try as an unprivileged user instead.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  }
  const int status = in_child([&] {
    // 65534 is the usual `nobody` id. The group is dropped first, because `setgid` fails once the
    // user id is no longer root. Exit code 10 means the drop failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const Config c = Config::setup_default(support::IsolationMode::Userspace);
    const std::string tail =
        " - that path needs root. Re-run with sudo (e.g. `sudo corvind setup`), or point "
        "`--config` at a path you own.";
    // `sub` does not exist, so the message names the directory that could not be created, with
    // kind `Other`.
    auto r = c.save(locked / "sub" / "config.toml");
    if (r || r.error().kind() != DaemonError::Kind::Other ||
        r.error().message() != "permission denied writing " + (locked / "sub").string() + tail)
      return 1;
    r = c.save(locked / "config.toml");
    if (r || r.error().message() != "permission denied writing " + (locked / "config.toml").string() + tail)
      return 2;
    r = c.save(readonly);
    if (r || r.error().message() != "permission denied writing " + readonly.string() + tail)
      return 3;
    // The message names the link the caller gave, not its target inside `locked`.
    r = c.save(link);
    if (r || r.error().message() != "permission denied writing " + link.string() + tail)
      return 4;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused save must leave the read-only file's contents untouched.
  EXPECT_EQ(read_file(readonly), "old");
}

TEST(ConfigSave, OtherFileErrorsAreIoErrors) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  // The parent is a regular file, so this is an `Io` error and not the permission message.
  auto r = Config::setup_default(support::IsolationMode::Userspace).save(dir.path() / "plain" / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io);
  fs::create_directory(dir.path() / "adir");
  r = Config::setup_default(support::IsolationMode::Userspace).save(dir.path() / "adir");
  ASSERT_FALSE(r);
  // The target is a directory, reported as errno 21.
  EXPECT_EQ(r.error().message(), "io error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace corvind
