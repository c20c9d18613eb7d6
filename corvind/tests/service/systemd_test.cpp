/*
 * Checks Systemd's rendering of corvind.service and its install, uninstall and restart commands
 * against a fake systemctl found first on PATH. The fixture writes that script into a scratch
 * directory; each run appends its arguments to "calls" and then sources "on-<subcommand>" if a
 * test wrote one, which lets a test choose an exit status or a signal. Tests then compare
 * summaries, exact error messages, the order of systemctl calls and the unit file's content and
 * mode.
 */
#include "corvind/service/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include <sstream>

namespace {

namespace fs = std::filesystem;
using corvind::systemd::Systemd;
using corvind_test::read_file;
using corvind_test::write_file;



// A scratch directory with a fake `systemctl` that appends its arguments to
// "calls" and then runs "on-<first argument>" (if present) as shell code, so a
// test chooses an exit status or a signal per subcommand.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "empty-bin");
    // The scratch path is embedded in single quotes, ulimit -c 0 keeps a signal from leaving a
    // core dump, and the hook is sourced so its exit or kill $$ acts on the script itself.
    write_file(root_ / "bin" / "systemctl",
               "#!/bin/sh\n"
               "d='" + root_.string() + "'\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "ulimit -c 0\n"
               "if [ -f \"$d/on-$1\" ]; then . \"$d/on-$1\"; fi\n"
               "exit 0\n");
    // owner_all gives 0700, enough for the script to be executed.
    fs::permissions(root_ / "bin" / "systemctl", fs::perms::owner_all);
    // Left uncreated: some tests check that nothing makes it, others that install does.
    unit_dir_ = root_ / "etc" / "systemd" / "system";

    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    use_fake_systemctl();
  }

  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // The saved PATH stays after the fake directory, so other programs are still found.
  void use_fake_systemctl() { ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1); }
  // Only the empty directory, so starting systemctl fails with "No such file or directory".
  void use_no_systemctl() { ::setenv("PATH", (root_ / "empty-bin").c_str(), 1); }
  void on(const std::string& subcommand, const std::string& shell) { write_file(root_ / ("on-" + subcommand), shell); }
  std::string calls() { return read_file(root_ / "calls"); }
  fs::path unit_path() const { return unit_dir_ / "corvind.service"; }

  corvind_test::TempDir tmp_{"corvind-systemd"};
  const fs::path root_ = tmp_.path();
  fs::path unit_dir_;
  std::string saved_path_;
};

// Fixed paths that pass the path rules, used wherever a test needs a valid executable or
// configuration.
const fs::path kExe = "/usr/local/bin/corvind";
const fs::path kConfig = "/etc/daemon/config.toml";

TEST_F(SystemdTest, RenderedUnitMatchesCheckedInFile) {
  Systemd sd(unit_dir_);
  auto unit = sd.render_unit(kExe, kConfig);
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  // The expected unit is a file under CORVIND_TEST_DATA_DIR; a change to the rendered text must
  // change that file too.
  EXPECT_EQ(*unit, read_file(fs::path(CORVIND_TEST_DATA_DIR) / "systemd" / "corvind.service"));
  EXPECT_EQ(sd.name(), "systemd");
  EXPECT_EQ(Systemd().unit_path(), "/etc/systemd/system/corvind.service");
}

TEST_F(SystemdTest, OrdinaryPathsAreWrittenVerbatim) {
  // Hyphen, dot, underscore, colon, plus, at sign, comma and non-ASCII UTF-8 pass unchanged, and a
  // relative configuration path is kept as given.
  const std::string exe = "/opt/corvind-1.2_x/b:i+n@,ü/corvind";
  auto unit = Systemd(unit_dir_).render_unit(exe, "relative/config.toml");
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  EXPECT_NE(unit->find("\nExecStart=" + exe + " --config relative/config.toml run\n"), std::string::npos);
}

TEST_F(SystemdTest, PathsSystemdWouldMisreadAreRefusedBeforeAnythingIsWritten) {
  const std::string bad[] = {
      "/opt/my corvind",
      "/opt/x\nExecStartPre=/bin/sh -c id",
      "/opt/%h",
      "/opt/$HOME",
      "/opt/${HOME}",
      "/opt/\"q\"",
      "/opt/'q'",
      "/opt/back\\slash",
      "/opt/tab\there",
      "/opt/nbsp\xc2\xa0x",
      "/opt/del\x7f",
      "/opt/not-utf8-\xff",
      "",
  };
  Systemd sd(unit_dir_);
  for (const auto& path : bad) {
    // Each path is tried as the executable and as the configuration; the checks after the loop
    // show that no unit directory and no systemctl call came before the refusal.
    auto as_exe = sd.install(path, kConfig);
    auto as_config = sd.install(kExe, path);
    ASSERT_FALSE(as_exe.has_value()) << path;
    ASSERT_FALSE(as_config.has_value()) << path;
    EXPECT_EQ(as_exe.error().kind(), corvind::DaemonError::Kind::Other);
    EXPECT_TRUE(as_exe.error().message().starts_with("refusing to write the executable path \""))
        << as_exe.error().message();
    EXPECT_TRUE(as_config.error().message().starts_with("refusing to write the configuration path \""))
        << as_config.error().message();
  }
  // The full text, with the path quoted and its newline escaped as \n.
  EXPECT_EQ(Systemd(unit_dir_).render_unit(kExe, "/etc/a b\n").error().message(),
            "refusing to write the configuration path \"/etc/a b\\n\" into the service unit: systemd "
            "would split, expand or misread a path that is empty, is not UTF-8, or holds whitespace, "
            "quotes, backslashes, '%', '$' or control characters");
  EXPECT_FALSE(fs::exists(unit_dir_));
  EXPECT_FALSE(fs::exists(root_ / "calls"));
}

TEST_F(SystemdTest, InstallWritesUnitWithMode0644ThenReloadsAndEnables) {
  // A loose file left behind must be tightened, and the umask must not matter.
  fs::create_directories(unit_dir_);
  // Longer old content and mode 0666: the install must replace all of it and tighten the mode.
  write_file(unit_path(), "old content that is longer than nothing at all\n");
  ::chmod(unit_path().c_str(), 0666);
  // Under umask 0 a mode taken from the umask would come out 0666, so 0644 shows the mode is set
  // explicitly.
  mode_t old_umask = ::umask(0);
  auto summary = Systemd(unit_dir_).install(kExe, kConfig);
  ::umask(old_umask);

  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(*summary, "wrote " + unit_path().string() + " and ran `systemctl enable --now corvind.service`");
  EXPECT_EQ(calls(), "daemon-reload\nenable --now corvind.service\n");
  EXPECT_EQ(read_file(unit_path()), *Systemd(unit_dir_).render_unit(kExe, kConfig));
  struct stat st;
  ASSERT_EQ(::stat(unit_path().c_str(), &st), 0);
  // 07777 also covers the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A fresh file under a zero umask, with missing parent directories.
  fs::remove_all(root_ / "etc");
  ::umask(0);
  summary = Systemd(unit_dir_).install(kExe, kConfig);
  ::umask(old_umask);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  ASSERT_EQ(::stat(unit_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SystemdTest, InstallFailuresKeepWhatWasDone) {
  Systemd sd(unit_dir_);

  use_no_systemctl();
  // systemctl cannot start, yet the unit file written before it stays.
  auto missing = sd.install(kExe, kConfig);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), corvind::DaemonError::Kind::Other);
  EXPECT_EQ(missing.error().message(),
            "failed to run systemctl [\"daemon-reload\"]: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(unit_path()));

  // Removed so that this install must write it again.
  fs::remove(unit_path());
  use_fake_systemctl();
  on("enable", "exit 1");
  auto enable_fails = sd.install(kExe, kConfig);
  ASSERT_FALSE(enable_fails.has_value());
  EXPECT_EQ(enable_fails.error().message(),
            "systemctl [\"enable\", \"--now\", \"corvind.service\"] exited with exit status: 1");
  EXPECT_TRUE(fs::exists(unit_path()));
  // daemon-reload succeeded before enable failed; calls holds only this install's runs, as the
  // previous attempt never started the script.
  EXPECT_EQ(calls(), "daemon-reload\nenable --now corvind.service\n");

  // The reload hook kills its own shell with SIGTERM, and the message names the signal.
  on("daemon-reload", "kill -TERM $$");
  auto reload_killed = sd.install(kExe, kConfig);
  ASSERT_FALSE(reload_killed.has_value());
  EXPECT_EQ(reload_killed.error().message(),
            "systemctl [\"daemon-reload\"] exited with signal: 15 (SIGTERM)");
}

TEST_F(SystemdTest, InstallReportsUnitDirectoryErrorsAsIo) {
  // The unit directory's parent is a regular file.
  fs::create_directories(root_ / "etc");
  write_file(root_ / "etc" / "systemd", "");
  // The parent being a regular file fails with ENOTDIR before any systemctl call.
  auto r = Systemd(unit_dir_).install(kExe, kConfig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(root_ / "calls"));
}

TEST_F(SystemdTest, UninstallIgnoresSystemctlFailuresAndRemovesTheFile) {
  Systemd sd(unit_dir_);
  on("disable", "exit 1");
  on("daemon-reload", "exit 5");

  // disable --now, then daemon-reload, both failing; the failures are ignored and, with no file to
  // remove, the summary reports only the disable.
  auto nothing_there = sd.uninstall();
  ASSERT_TRUE(nothing_there.has_value()) << nothing_there.error().message();
  EXPECT_EQ(*nothing_there, "disabled corvind.service");
  EXPECT_EQ(calls(), "disable --now corvind.service\ndaemon-reload\n");

  fs::create_directories(unit_dir_);
  write_file(unit_path(), "unit");
  auto removed = sd.uninstall();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, "removed " + unit_path().string() + "; disabled corvind.service");
  EXPECT_FALSE(fs::exists(unit_path()));

  // Even without systemctl, uninstall succeeds.
  use_no_systemctl();
  EXPECT_EQ(sd.uninstall().value_or("error"), "disabled corvind.service");
}

TEST_F(SystemdTest, UninstallStopsWhenTheFileCannotBeRemoved) {
  // A directory in the unit file's place cannot be unlinked.
  fs::create_directories(unit_path() / "sub");
  // Unlinking fails after disable ran, so daemon-reload never runs and the error is of kind Io.
  auto r = Systemd(unit_dir_).uninstall();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), corvind::DaemonError::Kind::Io);
  EXPECT_EQ(r.error().message(), "io error: Is a directory (os error 21)");
  EXPECT_EQ(calls(), "disable --now corvind.service\n");
}

TEST_F(SystemdTest, RestartSummaryAndErrors) {
  Systemd sd(unit_dir_);
  EXPECT_EQ(sd.restart().value_or("error"), "ran `systemctl restart corvind.service`");
  EXPECT_EQ(calls(), "restart corvind.service\n");

  // SIGKILL, reported with its number and name.
  on("restart", "kill -KILL $$");
  auto killed = sd.restart();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "systemctl [\"restart\", \"corvind.service\"] exited with signal: 9 (SIGKILL)");

  use_no_systemctl();
  auto missing = sd.restart();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to run systemctl [\"restart\", \"corvind.service\"]: No such file or directory (os error 2)");
}

TEST(SystemdArgListTest, QuotesAndEscapesEachArgument) {
  using corvind::systemd::render_arg_list;
  EXPECT_EQ(render_arg_list({}), "[]");
  EXPECT_EQ(render_arg_list({"enable", "--now", "corvind.service"}), "[\"enable\", \"--now\", \"corvind.service\"]");
  EXPECT_EQ(render_arg_list({"a\"b", "c\\d", "e\nf\tg", "\x01", "it's"}),
            "[\"a\\\"b\", \"c\\\\d\", \"e\\nf\\tg\", \"\\u{1}\", \"it's\"]");
}

}  // namespace
