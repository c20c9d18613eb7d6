// The key file against what a hostile or careless path can hold: FIFOs and
// devices, which would block an open or never end, and files far too large.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvind_test/files.hpp"
#include "enroll/identity.hpp"

namespace {

namespace fs = std::filesystem;
using corvind_test::TempDir;
namespace identity = enroll::identity;

// Fails the test (rather than hanging the run) if a call blocks.
class BlockingGuard {
 public:
  BlockingGuard() { ::alarm(10); }
  ~BlockingGuard() { ::alarm(0); }
};

TEST(IdentityFile, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir / "identity.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "link.pem";
  fs::create_symlink(fifo, link);
  BlockingGuard guard;

  for (const auto& p : {fifo, link}) {
    auto loaded = identity::load(p);
    ASSERT_FALSE(loaded.has_value()) << p;
    EXPECT_EQ(loaded.error().message(), "io error: key file is not a regular file") << p;
  }
  const auto key = identity::generate();
  auto stored = identity::store(key, fifo);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "io error: key file is not a regular file");
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left alone";
}

TEST(IdentityFile, OversizedFileIsRefusedAfterTheCap) {
  TempDir dir;
  const fs::path big = dir / "identity.pem";
  corvind_test::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);  // sparse: no disk used
  ASSERT_EQ(::chmod(big.c_str(), 0600), 0);
  auto loaded = identity::load(big);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "io error: key file is larger than 1 MiB");
}

}  // namespace
