/*
 * Tests the descriptor and file helpers: UniqueFd ownership and explicit close, close-on-exec from
 * open_fd, capped reads through read_file and read_to_end, replace_file, sync_directory,
 * create_private_directories and the refusals of open_trusted_directory. Each test works inside
 * its own TempDir. After replace_file, a count of the directory's entries shows that no other file
 * is left beside the target. BlockingGuard arms a 10 s alarm whose default action ends the
 * process, so a call that blocks fails the run instead of hanging it.
 */
#include "support/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include <thread>

#include "corvind_test/files.hpp"
#include "support/os_error.hpp"
#include "support/secret.hpp"

namespace {

namespace fs = std::filesystem;
using corvind_test::TempDir;
using support::FileErrc;

// Fails the test (rather than hanging the run) if a call blocks.
class BlockingGuard {
 public:
  BlockingGuard() { ::alarm(10); }
  ~BlockingGuard() { ::alarm(0); }
};

// F_GETFD fails with EBADF once the descriptor number is closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, OwnsAndHandsOverItsDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    support::UniqueFd a(raw);
    support::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    support::UniqueFd c;
    c = std::move(b);
    // Still open after two moves: neither the move constructor nor the move assignment closed it,
    // and only c closes it when the block ends.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  support::UniqueFd d(raw);
  // After an explicit close the owner is empty, so its destructor has nothing left to close.
  EXPECT_TRUE(d.close().has_value());
  EXPECT_FALSE(d.valid());
  EXPECT_FALSE(is_open(raw));
  // A descriptor closed behind the owner's back: close says so.
  support::UniqueFd e(raw);
  auto closed = e.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST(UniqueFdTest, OpenedDescriptorsAreCloseOnExec) {
  auto fd = support::open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  // open_fd sets FD_CLOEXEC even though the flags passed do not ask for it.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto missing = support::open_fd("/nonexistent/corvind", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(support::error_code_text(missing.error()), "No such file or directory (os error 2)");
}

TEST(ReadFileTest, ReadsRegularFilesUpToTheCap) {
  TempDir dir;
  corvind_test::write_file(dir / "small", "hello\n");
  corvind_test::write_file(dir / "at-cap", std::string(100, 'x'));
  corvind_test::write_file(dir / "over-cap", std::string(101, 'x'));
  corvind_test::write_file(dir / "empty", "");
  fs::create_symlink(dir / "small", dir / "link");

  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::error_code error;
  } cases[] = {
      {"small", "hello\n", {}},
      {"link", "hello\n", {}},
      {"empty", "", {}},
      {"at-cap", std::string(100, 'x'), {}},
      {"over-cap", std::nullopt, make_error_code(FileErrc::too_large)},
      {"missing", std::nullopt, support::errno_code(ENOENT)},
      {".", std::nullopt, support::errno_code(EISDIR)},
  };
  for (const auto& c : cases) {
    // With a cap of 100, the 100-byte file is read whole and the 101-byte one fails with
    // too_large; the symlink is followed, and "." fails with EISDIR.
    auto text = support::read_file(dir / c.name, 100);
    if (c.content) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << support::error_code_text(text.error());
      EXPECT_EQ(*text, *c.content) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error(), c.error) << c.name << ": " << support::error_code_text(text.error());
    }
  }
}

TEST(ReadFileTest, RefusesFifosAndDevicesWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  BlockingGuard guard;
  // Opening a FIFO for reading would wait for a writer and /dev/zero never ends, so the refusal
  // has to come before any read; /dev/null is refused too, as a character device, and so is a
  // symlink to the FIFO.
  for (const fs::path& p : {dir / "fifo", dir / "link-to-fifo", fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto text = support::read_file(p, 1 << 20);
    ASSERT_FALSE(text.has_value()) << p;
    EXPECT_EQ(text.error(), FileErrc::not_regular_file) << p;
    EXPECT_EQ(support::error_code_text(text.error()), "not a regular file");
  }
}

TEST(ReadFileTest, ReadsIntoASecretBufferAndStopsJustPastTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  support::UniqueFd rd(fds[0]), wr(fds[1]);
  ASSERT_TRUE(support::write_all(wr.get(), std::string(5000, 'k')).has_value());
  ASSERT_TRUE(wr.close().has_value());
  support::SecretBytes secret;
  // 5000 bytes are waiting and the cap is 1000: the read stops at 1001 bytes, the one extra byte
  // being how the overflow is seen.
  auto r = support::read_to_end(rd.get(), secret, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FileErrc::too_large);
  EXPECT_EQ(secret.size(), 1001u);  // never more than one byte past the cap

  ASSERT_EQ(::pipe(fds), 0);
  rd.reset(fds[0]);
  wr.reset(fds[1]);
  const std::string big(100000, 'z');
  ASSERT_TRUE(support::write_all(wr.get(), "prefix:").has_value());
  // read_to_end appends, so "kept|" must survive in front of what is read.
  std::string out = "kept|";
  // The writer runs on its own thread because 100000 bytes exceed the buffer of a default Linux
  // pipe; closing the write end gives the reader its end of file.
  std::thread writer([&] {
    (void)support::write_all(wr.get(), big);
    wr.reset();
  });
  auto whole = support::read_to_end(rd.get(), out, 200000);
  writer.join();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(out, "kept|prefix:" + big);

  // No cap at all (SIZE_MAX): the room past the cap saturates instead of wrapping to none.
  ASSERT_EQ(::pipe(fds), 0);
  rd.reset(fds[0]);
  wr.reset(fds[1]);
  ASSERT_TRUE(support::write_all(wr.get(), "all of it").has_value());
  wr.reset();
  std::string uncapped;
  ASSERT_TRUE(support::read_to_end(rd.get(), uncapped, std::numeric_limits<std::size_t>::max()).has_value());
  EXPECT_EQ(uncapped, "all of it");
}

TEST(ReplaceFileTest, ReplacesWholeAndKeepsTheOldModeAndNoLeftovers) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(support::replace_file(target, "first\n", 0600).has_value());
  EXPECT_EQ(corvind_test::read_file(target), "first\n");
  // umask(0) returns the current mask, which is put straight back; a new file's mode 0600 is
  // filtered through it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(corvind_test::file_mode(target), static_cast<int>(0600 & ~mask));

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Without a mode the replacement takes the existing file's 0640, which was set by chmod and so
  // is not filtered through the umask.
  ASSERT_TRUE(support::replace_file(target, "second\n").has_value());
  EXPECT_EQ(corvind_test::read_file(target), "second\n");
  EXPECT_EQ(corvind_test::file_mode(target), 0640);

  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReplaceFileTest, FailuresLeaveNothingBehind) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    fs::path target;
    std::errc error;
  } cases[] = {
      {dir / "sub", std::errc::is_a_directory},
      {dir / "missing" / "file", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto r = support::replace_file(c.target, "x");
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(SyncDirectoryTest, SyncsOrReportsTheError) {
  TempDir dir;
  EXPECT_TRUE(support::sync_directory(dir.path()).has_value());
  auto missing = support::sync_directory(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace

namespace {

// What a root daemon makes for itself passes its own checks under any umask;
// what was there before keeps its mode, and a file in the way is an error.
TEST(PrivateDirectoriesTest, MadeWithoutGroupOrOtherWriteWhateverTheUmask) {
  TempDir dir("corvind-fd");
  fs::create_directories(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0775), 0);
  // Even under umask 0 the new directories come out 0755, without group or other write, while the
  // existing shared keeps its 0775.
  const mode_t old = ::umask(0);
  auto made = support::create_private_directories(dir / "shared" / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(corvind_test::file_mode(dir / "shared"), 0775);
  EXPECT_EQ(corvind_test::file_mode(dir / "shared" / "a"), 0755);
  EXPECT_EQ(corvind_test::file_mode(dir / "shared" / "a" / "b"), 0755);
  EXPECT_TRUE(support::create_private_directories(dir / "shared" / "a" / "b").has_value());  // present: fine
  corvind_test::write_file(dir / "file", "x");
  // A file in the way fails with ENOTDIR, both as the target itself and as a parent of it.
  EXPECT_EQ(support::create_private_directories(dir / "file").error(), std::errc::not_a_directory);
  EXPECT_EQ(support::create_private_directories(dir / "file" / "c").error(), std::errc::not_a_directory);
}

// A relative path is walked from "/" through the working directory, so every
// directory above it is checked too, and the refusal names the real path.
TEST(TrustedDirectoryTest, RelativePathsAreWalkedFromTheRoot) {
  TempDir dir("corvind-fd");
  fs::create_directories(dir / "open" / "data");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  const fs::path before = fs::current_path();
  // The working directory is process-wide, so it is restored at 798 before any assertion can
  // return early from the test.
  fs::current_path(dir.path());
  // The second argument lets missing directories be made, here mine/data as 0755; with false, the
  // missing "none" is refused with Io and ENOENT.
  auto made = support::open_trusted_directory("mine/data", true);
  auto refused = support::open_trusted_directory("open/data", false);
  auto missing = support::open_trusted_directory("none", false);
  fs::current_path(before);
  ASSERT_TRUE(made.has_value()) << made.error().dir;
  EXPECT_EQ(corvind_test::file_mode(dir / "mine" / "data"), 0755);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, support::DirectoryRefusal::Reason::Writable);
  // The refusal names the canonical absolute path of the offending ancestor "open", not of data,
  // and target is false because an ancestor and not the target was refused.
  EXPECT_EQ(refused.error().dir, fs::canonical(dir.path()) / "open");
  EXPECT_EQ(refused.error().mode, 0777u);
  EXPECT_FALSE(refused.error().target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason, support::DirectoryRefusal::Reason::Io);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().dir, fs::canonical(dir.path()) / "none");
}

// A sticky directory that others may write is fine to pass through and to
// remove one entry of (TrustedTarget::Passage), not to work in; one that is not
// sticky is refused either way.
TEST(TrustedDirectoryTest, ASharedStickyDirectoryIsAPassageOnly) {
  TempDir dir("corvind-fd");
  fs::create_directories(dir / "sticky");
  fs::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  using support::TrustedTarget;
  // The sticky 01777 directory passes as a Passage but is refused as Private, with target true
  // because the refused directory is the target itself.
  EXPECT_TRUE(support::open_trusted_directory(dir / "sticky", false, TrustedTarget::Passage).has_value());
  auto worked_in = support::open_trusted_directory(dir / "sticky", false, TrustedTarget::Private);
  ASSERT_FALSE(worked_in.has_value());
  EXPECT_EQ(worked_in.error().reason, support::DirectoryRefusal::Reason::Writable);
  EXPECT_TRUE(worked_in.error().target);
  auto open = support::open_trusted_directory(dir / "open", false, TrustedTarget::Passage);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().reason, support::DirectoryRefusal::Reason::Writable);
  // Without the sticky bit, 0777 is refused even as a Passage.
  EXPECT_EQ(open.error().mode, 0777u);
}

}  // namespace
