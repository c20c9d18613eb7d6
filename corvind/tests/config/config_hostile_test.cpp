// The configuration reader against hostile files: paths that are not regular
// files, files far too large, inputs that once cost the TOML library minutes
// or tripped undefined behaviour in it, and a cost that must grow linearly with
// the number of keys.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "corvind/config/config.hpp"
#include "corvind_test/files.hpp"

namespace corvind {
namespace {

namespace fs = std::filesystem;
using corvind_test::TempDir;

// Fails the test (rather than hanging the run) if a call blocks.
class BlockingGuard {
 public:
  BlockingGuard() { ::alarm(10); }
  ~BlockingGuard() { ::alarm(0); }
};

TEST(ConfigHostile, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir / "config.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "link.toml";
  fs::create_symlink(fifo, link);
  BlockingGuard guard;
  for (const fs::path& p : {fifo, link, fs::path("/dev/zero"), fs::path("/dev/urandom")}) {
    auto r = Config::load(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message(), "config error: read " + p.string() + ": not a regular file");
  }
}

TEST(ConfigHostile, FileOverOneMebibyteIsRefused) {
  TempDir dir;
  const fs::path big = dir / "config.toml";
  corvind_test::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 1 << 30), 0);  // sparse: no disk used
  auto r = Config::load(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "config error: read " + big.string() + ": configuration file is larger than 1 MiB");
}

// Each text is refused by the pre-scan with this message, before the TOML
// library could spend minutes on it or overflow.
TEST(ConfigHostile, InputsTheLibraryMishandlesAreRefusedFirst) {
  const std::string dotted = "a" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += ".a";
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"dotted key without =", dotted + "\\\n", "keys nested more than 100 levels deep"},
      {"dotted key at end of file", dotted, "keys nested more than 100 levels deep"},
      {"dotted key in an inline table", "x = {" + dotted + "}\n", "keys nested more than 100 levels deep"},
      {"binary digits then junk", "x = 0b1" + std::string(63, '0') + "z\n",
       "binary integer longer than 62 digits"},
      {"dotted key through an empty array", "a = []\na.b = 1\n",
       "cannot define keys inside `a`: it is an empty array, not a table"},
      {"table header through an empty array", "[t]\na = [ # none\n]\n[t.a.b]\n",
       "cannot define keys inside `t.a`: it is an empty array, not a table"},
      {"array of tables through an escaped empty array's name", "\"\\u0061\" = []\n[[a.b]]\n",
       "cannot define keys inside `a`: it is an empty array, not a table"},
      {"through an empty array inside an array", "x = [{b = []}]\n[x.b.c]\n",
       "cannot define keys inside `x.b`: it is an empty array, not a table"},
      {"binary digits with underscores then junk", "x = [0b1_" + std::string(62, '1') + "_z]\n",
       "binary integer longer than 62 digits"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Config::from_toml(c.text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().ends_with("\n" + c.message + "\n")) << c.name << ":\n" << r.error().substr(0, 300);
    // Refused at once: seconds even under the sanitizers on a loaded machine,
    // where a runaway reader takes minutes or never ends.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
  // 62 binary digits are still a number.
  auto ok = Config::from_toml("x = 0b1" + std::string(61, '0') + "\n");
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().ends_with("missing field `mode`\n")) << ok.error();
}

// The cost of reading grows with the number of keys, not with its square:
// sixteen times the keys may cost at most about sixteen times the time (a
// quadratic reader takes 256 times).
TEST(ConfigHostile, ReadingCostIsLinearInTheNumberOfKeys) {
  auto text_with = [](int keys) {
    std::string s;
    for (int i = 0; i < keys; ++i) s += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    return s;
  };
  auto best_time = [](const std::string& text, int runs) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = Config::from_toml(text);
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_FALSE(r.has_value());  // no required field: decoded, then refused
    }
    return best;
  };
  const std::string small = text_with(500);
  const std::string large = text_with(8000);
  const auto t_small = best_time(small, 5);
  // The best of a few runs each, so one preemption on a busy machine cannot decide.
  const auto t_large = best_time(large, 3);
  EXPECT_LT(t_large, 64 * t_small) << "500 keys: " << t_small.count() << " ns, 8000 keys: "
                                   << t_large.count() << " ns";
}

// libFuzzer refuses a whole dictionary over one bad entry, AFL++ drops it:
// every entry is a quoted string of printable ASCII whose only escapes are
// \\, \" and \xNN.
TEST(FuzzDictionary, EveryEntryIsWellFormed) {
  const fs::path dict = fs::path(CORVIND_SOURCE_DIR) / "corvind" / "fuzz" / "config_toml.dict";
  std::ifstream in(dict);
  ASSERT_TRUE(in) << dict;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string line;
  int number = 0;
  int entries = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::string_view v = line;
    if (const auto quote = v.find('"'); quote != std::string_view::npos && quote > 0) {
      const std::string_view name = v.substr(0, quote);
      EXPECT_TRUE(name.ends_with("=")) << "line " << number;
      v.remove_prefix(quote);
    }
    ASSERT_TRUE(v.size() >= 2 && v.front() == '"' && v.back() == '"') << "line " << number << ": " << line;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "line " << number << ": byte " << int(c);
      if (c != '\\') continue;
      const bool ok = i + 1 < v.size() &&
                      (v[i + 1] == '\\' || v[i + 1] == '"' ||
                       (v[i + 1] == 'x' && i + 3 < v.size() && hex(v[i + 2]) && hex(v[i + 3])));
      EXPECT_TRUE(ok) << "line " << number << ": " << line;
      i += ok && v[i + 1] == 'x' ? 3 : 1;
    }
    ++entries;
  }
  EXPECT_GT(entries, 10);
}

}  // namespace
}  // namespace corvind
