// Checks the writer and the reader against a JSON implementation we did not
// write: Python's json module (see data/json_python_check.py).
// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for `"x" + std::string`
// (its bug 105329), which this file builds its token lines with.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/text.hpp"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "wsproto/json.hpp"

namespace wsproto::json {
namespace {

namespace fs = std::filesystem;

std::string hex(std::string_view s) { return support::to_hex(s); }

// Builds a value twice at once: through our writer, and as neutral tokens that
// the Python side turns into the same value.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  void value(Writer& w, std::string& tokens, int depth) {
    const int pick = depth > 3 ? static_cast<int>(rng_() % 6) : static_cast<int>(rng_() % 8);
    switch (pick) {
      case 0: w.null(); tokens += "n "; break;
      case 1: {
        const bool b = rng_() & 1;
        w.boolean(b);
        tokens += b ? "b1 " : "b0 ";
        break;
      }
      case 2: {
        const std::int64_t v = static_cast<std::int64_t>(rng_() | (std::uint64_t{rng_()} << 32));
        w.i64(v);
        tokens += "i" + std::to_string(v) + " ";
        break;
      }
      case 3: {
        const std::uint64_t v = rng_() % 3 == 0 ? ~std::uint64_t{0} - rng_() % 5 : rng_();
        w.u64(v);
        tokens += "u" + std::to_string(v) + " ";
        break;
      }
      case 4: {
        // Values whose shortest f32 and f64 forms agree, in plain notation.
        static constexpr float kFloats[] = {0.0f, -0.0f, 12.5f, 100.0f, 0.5f, -2.25f, 1048576.0f, 0.125f, 3.0f};
        const float f = kFloats[rng_() % std::size(kFloats)];
        w.f32(f);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        std::string le(reinterpret_cast<const char*>(&bits), 4);
        tokens += "f" + hex(le) + " ";
        break;
      }
      case 5: {
        const std::string s = text();
        w.string(s);
        tokens += "s" + hex(s) + " ";
        break;
      }
      case 6: {
        const int n = static_cast<int>(rng_() % 4);
        w.begin_array();
        tokens += "a" + std::to_string(n) + " ";
        for (int i = 0; i < n; ++i) value(w, tokens, depth + 1);
        w.end_array();
        break;
      }
      default: {
        // Distinct keys: Python's dict would fold repeated ones.
        const int n = static_cast<int>(rng_() % 4);
        w.begin_object();
        tokens += "o" + std::to_string(n) + " ";
        for (int i = 0; i < n; ++i) {
          const std::string k = text() + static_cast<char>('a' + i);
          w.key(k);
          tokens += "s" + hex(k) + " ";
          value(w, tokens, depth + 1);
        }
        w.end_object();
        break;
      }
    }
  }

  // Every ASCII byte (controls, quote, backslash, solidus, DEL) and code points
  // from each UTF-8 length, surrogates excluded.
  std::string text() {
    std::string s;
    const int n = static_cast<int>(rng_() % 12);
    for (int i = 0; i < n; ++i) {
      std::uint32_t cp;
      switch (rng_() % 4) {
        case 0:
        case 1: cp = rng_() % 0x80; break;
        case 2: cp = 0x80 + rng_() % 0x780; break;
        default:
          cp = rng_() % 2 ? 0x800 + rng_() % 0xF000 : 0x10000 + rng_() % 0x100000;
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
          if (cp >= 0xFFFF && cp < 0x10000) cp = 0xFFFD;
          break;
      }
      support::append_utf8(s, static_cast<char32_t>(cp));
    }
    return s;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Variations of a valid document that keep it valid for any JSON reader:
// whitespace between tokens and escaped forms of its strings' characters.
std::string respell(std::string_view doc, std::mt19937& rng) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        out += c;
        out += doc[++i];
        continue;
      }
      if (c == '"') in_string = false;
      if (c >= 'a' && c <= 'z' && rng() % 4 == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, rng() % 2 ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(c));
        out += buf;
        continue;
      }
      out += c;
      continue;
    }
    if (c == '"') in_string = true;
    const bool structural = c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
    if (structural && rng() % 3 == 0) out += " \t\r\n"[rng() % 4];
    out += c;
  }
  return out;
}

TEST(JsonAgainstPython, WriterMatchesDumpsAndLoadsAcceptsWhatWeAccept) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 on this machine";
  const fs::path dir = fs::path(::testing::TempDir()) / ("json_python_" + std::to_string(getpid()));
  fs::create_directories(dir);

  Gen gen(20240611);
  std::ofstream values(dir / "values.txt");
  std::ofstream accepted(dir / "accepted.txt");
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) {
    std::string out;
    std::string tokens;
    Writer w(out);
    gen.value(w, tokens, 0);
    tokens.pop_back();
    values << tokens << '\t' << hex(out) << '\n';
    EXPECT_TRUE(validate(out)) << out;
    docs.push_back(out);
    docs.push_back(respell(out, gen.rng()));
  }
  for (const auto& e : fs::directory_iterator(fs::path(CORVIND_TEST_DATA_DIR) / "json_valid")) {
    std::ifstream in(e.path(), std::ios::binary);
    docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& e : fs::directory_iterator(fs::path(CORVIND_SOURCE_DIR) / "wsproto/fuzz/corpus")) {
    if (!e.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(e.path())) {
      std::ifstream in(f.path(), std::ios::binary);
      docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::size_t ours = 0;
  for (const auto& d : docs) {
    if (!validate(d)) continue;
    accepted << hex(d) << '\n';
    ++ours;
  }
  values.close();
  accepted.close();
  ASSERT_GT(ours, 800u);  // the generated documents themselves must all pass

  const std::string cmd = std::string(python) + " " + CORVIND_TEST_DATA_DIR + "/json_python_check.py " +
                          (dir / "values.txt").string() + " " + (dir / "accepted.txt").string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) report.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("0 failures"), std::string::npos) << report;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wsproto::json
