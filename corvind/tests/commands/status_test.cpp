/*
 * Tests the status and uninstall commands, and remove_path_nofollow, which deletes a tree without
 * following symbolic links. Uninstall reads the config to find the key and the data dir, and
 * refuses bad data dirs and swappable directories above them before removing anything. It then
 * skips, previews or removes the three paths according to yes and dry_run. status reports either a
 * not-configured reason or the owner, mode, isolation backend, relay, identity and data dir.
 */
#include "corvind/commands/status.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enroll/identity.hpp"
#include "corvind_test/files.hpp"

namespace corvind::commands {
namespace {

using corvind_test::read_file;
using corvind_test::TempDir;
using corvind_test::write_file;
namespace fs = std::filesystem;

// Appends a default userspace mode unless extra already sets one. data_dir replaces the data path
// so tests can plant bad or foreign locations.
std::string config_text(const fs::path& dir, std::string_view extra,
                        std::string_view data_dir = {}) {
  std::string t(extra);
  if (t.find("mode =") == std::string::npos) t += "mode = \"userspace\"\n";
  t += "relay_url = \"wss://relay.example.test\"\n";
  const std::string data = data_dir.empty() ? (dir / "data").string() : std::string(data_dir);
  t += "data_dir = \"" + data + "\"\n";
  t += "identity_path = \"" + (dir / "identity.pem").string() + "\"\n";
  t += "audit_log_path = \"" + (dir / "audit.jsonl").string() + "\"\n";
  t += "max_workspaces = 4\nper_ws_cpus = 2\nper_ws_mem_bytes = 4294967296\n";
  return t;
}

// A file outside the tree, a directory outside it with a file in it, and a tree
// that links to both.
struct PlantedTree {
  // Plants a real file deep in the tree, a link to the outside directory, a link to the outside
  // file and a dangling link. A removal that followed any of these would delete a keep file or
  // trip over the missing target.
  explicit PlantedTree(const TempDir& dir) : root(dir / "data"), outside(dir / "outside") {
    fs::create_directories(root / "workspaces" / "a" / "deep");
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    write_file(dir / "keep-file", "keep");
    write_file(root / "workspaces" / "a" / "deep" / "f", "x");
    fs::create_directory_symlink(outside, root / "workspaces" / "a" / "to-dir");
    fs::create_symlink(dir / "keep-file", root / "workspaces" / "to-file");
    fs::create_symlink(dir / "missing", root / "dangling");
  }
  fs::path root, outside;
};

// The whole tree goes, dangling link included, while both link targets keep their contents.
TEST(RemovePath, UnlinksLinksInsideTheTreeNeverTheirTargets) {
  TempDir dir;
  PlantedTree t(dir);
  ASSERT_TRUE(remove_path_nofollow(t.root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
  EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "keep-file"), "keep");
}

// A link passed as the path is removed as a link, and the directory it names keeps its file. A
// missing path is reported as ENOENT, not treated as already removed.
TEST(RemovePath, ALinkAsThePathIsUnlinkedAlone) {
  TempDir dir;
  PlantedTree t(dir);
  fs::create_directory_symlink(t.outside, dir / "link");
  ASSERT_TRUE(remove_path_nofollow(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
  // A trailing separator names the same entry.
  ASSERT_TRUE(remove_path_nofollow(t.root.string() + "/"));
  EXPECT_FALSE(fs::exists(t.root));
  auto gone = remove_path_nofollow(dir / "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "io error: No such file or directory (os error 2)");
}

// Each case rebuilds the config, key and data dir first. Without yes every path is skipped.
// dry_run wins over yes and only previews. yes alone removes all three and adds the done line. The
// systemd line appears in every mode.
TEST(Uninstall, ThreeModes) {
  TempDir dir;
  const fs::path cfg = dir / "c.toml";
  const std::string c = cfg.string(), key = (dir / "identity.pem").string(),
                    data = (dir / "data").string();
  auto prepare = [&] {
    write_file(cfg, config_text(dir.path(), ""));
    write_file(key, "k");
    fs::create_directories(dir / "data" / "workspaces");
  };
  const struct {
    UninstallArgs args;
    std::string text;
    bool removed;
  } cases[] = {
      {{}, "uninstalling daemon:\n"
           "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n"
           "  • skipped " + c + " (pass --yes to remove, or --dry-run to preview)\n"
           "  • skipped " + key + " (pass --yes to remove, or --dry-run to preview)\n"
           "  • skipped " + data + " (pass --yes to remove, or --dry-run to preview)\n",
       false},
      {{.yes = true, .dry_run = true},
       "uninstall plan (dry-run — nothing will change):\n"
       "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n"
       "  • would remove " + c + "\n  • would remove " + key + "\n  • would remove " + data +
           "\n",
       false},
      {{.yes = true},
       "uninstalling daemon:\n"
       "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n"
       "  • removed " + c + "\n  • removed " + key + "\n  • removed " + data + "\n"
       "  done. re-run `corvind setup` to reinstall.\n",
       true},
  };
  for (const auto& tc : cases) {
    prepare();
    auto r = uninstall(cfg, tc.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.text);
    EXPECT_EQ(fs::exists(cfg), !tc.removed);
    EXPECT_EQ(fs::exists(key), !tc.removed);
    EXPECT_EQ(fs::exists(dir / "data"), !tc.removed);
  }
  // Everything already gone: no path lines, still done.
  auto r = uninstall(cfg, {.yes = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "uninstalling daemon:\n"
                "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n"
                "  done. re-run `corvind setup` to reinstall.\n");
}

TEST(Uninstall, KernelModeNotes) {
  TempDir dir;
  write_file(dir / "c.toml", config_text(dir.path(), "mode = \"kernel\"\n"));
  auto r = uninstall(dir / "c.toml", {.dry_run = true});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("  • kernel mode detected:\n"
                    "      - unload qz_guard.ko (rmmod) and remove the DKMS source package\n"
                    "      - remove the MOK key enrolled for module signing (mokutil --delete)\n"
                    "      (these are described in M0; performed by the packaged uninstaller in M4)\n"
                    "  • would remove "),
            std::string::npos)
      << *r;
}

// Lexically root paths such as // and /var/.. are refused, and so are relative ones. Because the
// check runs first, nothing is removed, not even the config or the key.
TEST(Uninstall, RefusesARootOrRelativeDataDir) {
  for (std::string_view bad : {"/", "//", "/var/..", "data", "./data"}) {
    TempDir dir;
    write_file(dir / "c.toml", config_text(dir.path(), "", bad));
    write_file(dir / "identity.pem", "k");
    auto r = uninstall(dir / "c.toml", {.yes = true});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "refusing to remove data_dir \"" + std::string(bad) +
                                       "\": it must be an absolute path other than /");
    EXPECT_TRUE(fs::exists(dir / "c.toml"));
    EXPECT_TRUE(fs::exists(dir / "identity.pem"));
  }
}

// A user who owns a directory above data_dir can swap it for a link to a tree
// of their choosing between the look and the removal (here before it): the
// removal is refused before anything goes, naming the directory and what to
// change, and the same layout owned by root is removed whole.
TEST(Uninstall, RefusesADirectoryAboveThatAnotherUserCanSwap) {
  // Needs root, since handing home to another uid requires chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "u" / "data" / "workspaces");
  fs::create_directories(dir / "victim" / "data");
  write_file(dir / "victim" / "data" / "keep", "keep");
  write_file(dir / "c.toml", config_text(dir.path(), "", (home / "u" / "data").string()));
  write_file(dir / "identity.pem", "k");

  // Two ways home becomes swappable: owned by uid 65534, or owned by root but writable by others
  // without the sticky bit. The error names the directory above data_dir, what is wrong with it
  // and how to change it.
  const struct {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string why;
  } refused[] = {
      {"owned by another user", 65534, 0755,
       "owned by uid 65534, not by root; chown it to root, or remove " + (home / "u" / "data").string() +
           " as that directory's owner"},
      {"writable by others", 0, 0777,
       "writable by group or others and not sticky (mode 0777); chmod go-w it, or remove " +
           (home / "u" / "data").string() + " as that directory's owner"},
  };
  // Each case swaps u for a link to victim, runs uninstall, and then puts u back, so the next case
  // starts from the same layout.
  for (const auto& tc : refused) {
    ASSERT_EQ(::chown(home.c_str(), tc.owner, tc.owner), 0);
    ASSERT_EQ(::chmod(home.c_str(), tc.mode), 0);
    // The owner's swap: "u" renamed away, a link to the victim in its place.
    fs::rename(home / "u", home / "u.old");
    fs::create_directory_symlink(dir / "victim", home / "u");
    auto r = uninstall(dir / "c.toml", {.yes = true});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(),
              "refusing to remove " + (home / "u" / "data").string() + ": " + home.string() + ": " + tc.why)
        << tc.name;
    EXPECT_EQ(read_file(dir / "victim" / "data" / "keep"), "keep") << tc.name;
    EXPECT_TRUE(fs::exists(dir / "c.toml")) << tc.name;
    EXPECT_TRUE(fs::exists(dir / "identity.pem")) << tc.name;
    fs::remove(home / "u");
    fs::rename(home / "u.old", home / "u");
  }

  // A link on the way that another user made (in a directory of root's that
  // is sticky, where anyone may add one) is not followed.
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  // Mode 01777 is sticky and world-writable, so home passes the directory check and only the
  // link's owner is left to decide the outcome.
  ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
  fs::rename(home / "u", home / "u.old");
  fs::create_directory_symlink(dir / "victim", home / "u");
  // lchown changes the owner of the link itself, not of victim.
  ASSERT_EQ(::lchown((home / "u").c_str(), 65534, 65534), 0);
  auto r = uninstall(dir / "c.toml", {.yes = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to remove " + (home / "u" / "data").string() + ": " +
                                     (home / "u").string() +
                                     ": a symbolic link owned by uid 65534, not by root; replace it with the "
                                     "directory it names, or remove " + (home / "u" / "data").string() +
                                     " as that directory's owner");
  EXPECT_EQ(read_file(dir / "victim" / "data" / "keep"), "keep");
  fs::remove(home / "u");
  fs::rename(home / "u.old", home / "u");

  // Root's own layout, the sticky directory on the way included, goes whole.
  auto removed = uninstall(dir / "c.toml", {.yes = true});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(home / "u" / "data"));
  EXPECT_FALSE(fs::exists(dir / "c.toml"));
  EXPECT_FALSE(fs::exists(dir / "identity.pem"));
  // The victim file survives because home/u is the real directory again, so the removal never
  // reaches victim.
  EXPECT_EQ(read_file(dir / "victim" / "data" / "keep"), "keep");
}

// The variable is set for this test and unset at its end, and every configured case expects the
// process-backend isolation line.
TEST(Status, Lines) {
  ::setenv("DAEMON_FORCE_PROCESS_BACKEND", "", 1);
  TempDir dir;
  const fs::path cfg = dir / "c.toml";
  const std::string head = "daemon daemon status\n  config:   " + cfg.string() + "\n";
  EXPECT_EQ(commands::status(cfg),
            head + "  state:    not configured\n  reason:   config error: read " +
                             cfg.string() +
                             ": No such file or directory (os error 2)\n"
                             "  fix:      run `corvind setup`\n");

  const std::string key = (dir / "identity.pem").string();
  const auto lines = [&](std::string_view owner, std::string_view identity) {
    return head + "  state:    configured\n  owner:    " + std::string(owner) +
           "\n  mode:     Userspace\n"
           "  isolation: process backend - workspaces are NOT sandbox-isolated on this host\n"
           "  relay:    wss://relay.example.test\n  identity: " +
           std::string(identity) + "\n  data dir: " + (dir / "data").string() + "\n";
  };
  // An owner of "user:" with an empty id reads as an org. Being the last row, it also leaves org =
  // "user:" in the file, which the identity checks below expect.
  const struct {
    const char* org;
    const char* owner;
  } owners[] = {{nullptr, "not enrolled"},
                {"user:alice", "personal (alice)"},
                {"acme", "org acme"},
                {"user:", "org user:"}};
  for (const auto& o : owners) {
    std::string extra = o.org ? "org = \"" + std::string(o.org) + "\"\n" : "";
    write_file(cfg, config_text(dir.path(), extra));
    EXPECT_EQ(commands::status(cfg), lines(o.owner, "absent (" + key + ")")) << o.owner;
  }

  const auto k = enroll::identity::generate();
  ASSERT_TRUE(enroll::identity::store(k, key));
  // The identity line shows the first 16 characters of the key's fingerprint.
  const std::string fp = enroll::key_fingerprint(k).substr(0, 16);
  EXPECT_EQ(commands::status(cfg), lines("org user:", "present (fp " + fp + ")"));
  ::chmod(key.c_str(), 0644);
  EXPECT_EQ(commands::status(cfg), lines("org user:",
                               "present but unreadable: key file permissions too open "
                               "(want 0600): 644"));
  ::unsetenv("DAEMON_FORCE_PROCESS_BACKEND");
}

}  // namespace
}  // namespace corvind::commands
