/*
 * Tests the host probes against a throwaway directory tree rather than the real /proc and /dev, so
 * results do not depend on the machine running them. FakeHost builds that tree and points
 * HostProbePaths at files inside it. Each test writes, removes or replaces those files through
 * set(), then calls userns_usable or kvm_usable. The kernel release test feeds raw strings to
 * kernel_fact, then compares kernel_release with default paths against what uname reports.
 */
#include "support/host_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::HostProbePaths;

// Owns a unique temporary root laid out like the probed parts of /proc and /dev, and deletes it on
// destruction.
class FakeHost {
 public:
  FakeHost() {
    // mkdtemp rewrites the trailing six X characters in place, so it needs this mutable buffer
    // rather than a temporary.
    std::string templ = (fs::temp_directory_path() / "host_probe_test.XXXXXX").string();
    // A null result means no directory exists; throwing stops the test before any path points into
    // nothing.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::create_directories(root_ / "proc/sys/kernel");
    fs::create_directories(root_ / "proc/sys/user");
    fs::create_directories(root_ / "dev");
    // Only the parent directories exist; each probed file starts missing until set() writes it.
    paths_.kvm_device = root_ / "dev/kvm";
    paths_.userns_clone = root_ / "proc/sys/kernel/unprivileged_userns_clone";
    paths_.max_user_namespaces = root_ / "proc/sys/user/max_user_namespaces";
  }
  ~FakeHost() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }

  // nullopt removes the file.
  void set(const std::string& path, const std::optional<std::string>& text) {
    std::error_code ec;
    // remove_all, not remove, because a test may have turned the path into a directory.
    fs::remove_all(path, ec);
    // Binary mode writes bytes such as \r\n and invalid UTF-8 unchanged.
    if (text) std::ofstream(path, std::ios::binary) << *text;
  }
  HostProbePaths& paths() { return paths_; }

 private:
  fs::path root_;
  HostProbePaths paths_;
};

TEST(HostProbe, UserNamespaceRules) {
  const std::optional<std::string> absent;
  struct Case {
    std::optional<std::string> clone;
    std::optional<std::string> max;
    bool expected;
  };
  const Case cases[] = {
      // The clone switch decides alone whenever it can be read.
      {"0\n", "15000\n", false},
      {"1\n", absent, true},
      {" 1 ", "0", true},
      {"\t1\r\n", absent, true},
      {"\xc2\xa0" "1\xe2\x80\x83", absent, true},  // Unicode blanks around it
      {"01", "5", false},
      {"true", "5", false},
      {"", "5", false},
      {"1 1", "5", false},
      // Only without it: max_user_namespaces, an unsigned 64-bit number > 0.
      {absent, "0\n", false},
      {absent, "15000\n", true},
      {absent, "+5", true},
      {absent, " 7 \n", true},
      {absent, "-1", false},
      {absent, "+", false},
      {absent, "++5", false},
      {absent, "-", false},
      {absent, "", false},
      {absent, "5 5", false},
      {absent, "0x10", false},
      {absent, "18446744073709551615", true},
      {absent, "18446744073709551616", false},
      {absent, "99999999999999999999999", false},
      {absent, absent, false},
      // A clone file that is not UTF-8 counts as unreadable.
      {"\xff\n", "3", true},
      {"\xff\n", "0", false},
  };
  // One host serves every case; both files are rewritten each round, so no case inherits the
  // previous one's files.
  FakeHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "clone=" << c.clone.value_or("<absent>")
                                    << " max=" << c.max.value_or("<absent>"));
    host.set(host.paths().userns_clone, c.clone);
    host.set(host.paths().max_user_namespaces, c.max);
    EXPECT_EQ(support::userns_usable(host.paths()), c.expected);
  }

  // A clone path that cannot be read (here a directory) falls through as well.
  host.set(host.paths().userns_clone, std::nullopt);
  // Reading a directory fails, so max_user_namespaces ("4") must decide, giving true.
  fs::create_directory(host.paths().userns_clone);
  host.set(host.paths().max_user_namespaces, "4\n");
  EXPECT_TRUE(support::userns_usable(host.paths()));
}

TEST(HostProbe, KvmNeedsReadWriteOpen) {
  FakeHost host;
  const std::string kvm = host.paths().kvm_device;
  EXPECT_FALSE(support::kvm_usable(host.paths()));  // missing

  fs::create_directory(kvm);  // exists, but cannot be opened for writing
  EXPECT_FALSE(support::kvm_usable(host.paths()));
  fs::remove(kvm);

  // An empty regular file with owner read-write is enough for the probe's read-write open to
  // succeed.
  host.set(kvm, "");
  ::chmod(kvm.c_str(), 0600);
  EXPECT_TRUE(support::kvm_usable(host.paths()));

  if (::geteuid() != 0) {  // root opens it whatever the mode says
    ::chmod(kvm.c_str(), 0400);
    EXPECT_FALSE(support::kvm_usable(host.paths()));
  }
}

TEST(HostProbe, KernelRelease) {
  EXPECT_EQ(support::kernel_fact("6.1.0-18-amd64"), "6.1.0-18-amd64");
  // The explicit length keeps the embedded NUL and the bytes after it; only the part before the
  // NUL is expected back.
  EXPECT_EQ(support::kernel_fact(std::string_view("6.1.0\0junk", 10)), "6.1.0");
  EXPECT_EQ(support::kernel_fact(""), "linux-unknown");
  EXPECT_EQ(support::kernel_fact(std::string_view("\0x", 2)), "linux-unknown");
  EXPECT_EQ(support::kernel_fact("6.1\xff"), "linux-unknown");

  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(support::kernel_release(HostProbePaths{}), u.release);
}

}  // namespace
