#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/quote.hpp"

namespace {
using support::log::Field;
using support::log::Filter;
using support::log::Level;

// 2026-12-13T20:28:09.123456Z
constexpr long long kMicros = 1797193689123456LL;

TEST(LogLine, PlainAndColouredFormats) {
  EXPECT_EQ(support::log::format_line(kMicros, Level::Info, "corvind::supervisor",
                                      "supervisor shut down cleanly", {}, false),
            "2026-12-13T20:28:09.123456Z  INFO corvind::supervisor: supervisor shut down cleanly\n");
  EXPECT_EQ(support::log::format_line(kMicros, Level::Warn, "corvind::supervisor",
                                      "tunnel down; reconnecting", {Field("backoff_secs", 4)},
                                      false),
            "2026-12-13T20:28:09.123456Z  WARN corvind::supervisor: tunnel down; reconnecting "
            "backoff_secs=4\n");
  EXPECT_EQ(support::log::format_line(std::nullopt, Level::Error, "t", "m",
                                      {Field("a", "1"), Field("b", true)}, false),
            "<unknown time> ERROR t: m a=1 b=true\n");
  EXPECT_EQ(support::log::format_line(kMicros, Level::Debug, "t", "m", {Field("k", "v")}, true),
            "\x1b[2m2026-12-13T20:28:09.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mt:\x1b[0m m "
            "\x1b[3mk\x1b[0m=v\n");
  // Each level's padded word and colour.
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
      {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
      {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [lvl, word] : levels) {
    auto line = support::log::format_line(kMicros, lvl, "t", "m", {}, true);
    EXPECT_NE(line.find(word + "\x1b[0m"), std::string::npos) << line;
  }
}

// Text from outside reaches the log as message or field value; whatever it holds,
// the event stays one line and no control character reaches the terminal raw.
TEST(LogLine, ControlCharactersAreEscapedInEveryPiece) {
  struct Case {
    std::string in;
    std::string shown;
    std::string shown_as_value = {};  // when it differs: a value with a space or quote is quoted
  };
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"esc\x1b[31mred", "esc\\u{1b}[31mred"},
      {"bell\x07", "bell\\u{7}"},
      {"del\x7f", "del\\u{7f}"},
      {"nel\xc2\x85x", "nel\\u{85}x"},
      {"csi\xc2\x9b", "csi\\u{9b}"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      // Invisible and bidirectional formatting characters, as the quoted form shows them.
      {"evil\u202Etxt.exe", "evil\\u{202e}txt.exe"},
      {"zero\u200Bwidth\uFEFF", "zero\\u{200b}width\\u{feff}"},
      {"iso\u2066late\u2069 shy\u00AD", "iso\\u{2066}late\\u{2069} shy\\u{ad}",
       "\"iso\\u{2066}late\\u{2069} shy\\u{ad}\""},
      {"tag\U000E0041", "tag\\u{e0041}"},
      // Ordinary text, non-ASCII letters and quoted values are left as they are.
      {"Grüße, 日本語 🙂", "Grüße, 日本語 🙂", "\"Grüße, 日本語 🙂\""},
      {"\"a\\\"b\\n\"", "\"a\\\"b\\n\"", R"("\"a\\\"b\\n\"")"},
      {"", ""},
      // Bytes that are not UTF-8 (a lone C1 byte among them) become U+FFFD.
      {"bad\x85\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    for (bool colour : {false, true}) {
      const auto as_value = support::log::format_line(std::nullopt, Level::Info, "t", "m",
                                                      {Field("channel", c.in)}, colour);
      const std::string name = colour ? "\x1b[3mchannel\x1b[0m=" : "channel=";
      const std::string& value = c.shown_as_value.empty() ? c.shown : c.shown_as_value;
      EXPECT_TRUE(as_value.ends_with(" m " + name + value + "\n")) << as_value;
      const auto as_message =
          support::log::format_line(std::nullopt, Level::Info, "t", c.in, {}, colour);
      EXPECT_TRUE(as_message.ends_with(" " + c.shown + "\n")) << as_message;
      EXPECT_EQ(std::count(as_value.begin(), as_value.end(), '\n'), 1) << as_value;
      EXPECT_EQ(std::count(as_message.begin(), as_message.end(), '\n'), 1) << as_message;
    }
  }
}

// Text from outside is bounded in every value and the message: a megabyte from
// a peer costs a line of a few hundred bytes that still says how long it was.
TEST(LogLine, LongValuesAreCutWithTheirFullLength) {
  const std::string big(1 << 20, 'r');
  const std::string fits(512, 'f');
  // A cut never splits a character: 511 ASCII bytes, then a two-byte letter.
  const std::string split = std::string(511, 'a') + "\u00fc" + "tail";
  struct Case {
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {fits, fits},
      {big, std::string(512, 'r') + "\u2026(1048576 bytes)"},
      {split, std::string(511, 'a') + "\u2026(517 bytes)"},
      {"\"" + big + "\"", "\"" + std::string(511, 'r') + "\u2026(1048578 bytes)"},
  };
  for (const auto& c : cases) {
    const auto line = support::log::format_line(std::nullopt, Level::Warn, "t", c.in, {Field("reference", c.in)}, false);
    // A cut value is one quoted value, its marker inside the quotes.
    const std::string value = c.shown == c.in ? c.shown : support::quoted(c.shown);
    EXPECT_EQ(line, "<unknown time>  WARN t: " + c.shown + " reference=" + value + "\n")
        << line.substr(0, 80);
  }
  // A value already in the quoted form and too long stays one quoted value.
  const auto line = support::log::format_line(std::nullopt, Level::Warn, "t", "m",
                                              {Field("path", support::quoted(big)), Field("next", "x")}, false);
  EXPECT_EQ(line, "<unknown time>  WARN t: m path=\"" + std::string(511, 'r') + "\u2026(1048578 bytes)\" next=x\n");
}

// The fields of a line as a reader of name=value pairs sees them: a value is
// bare up to the next space, or quoted up to the next unescaped quote.
std::vector<std::pair<std::string, std::string>> read_fields(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!rest.empty()) {
    if (rest.front() == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(rest.substr(0, eq)), value;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      rest.remove_prefix(std::min(i + 1, rest.size()));
    } else {
      const auto end = std::min(rest.find(' '), rest.size());
      value = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

// A value from outside (a relay's channel name) that holds a space, "=" or a
// quote is shown quoted, so it can never add a field to the line; an ordinary
// value is shown as it was. A value quoted by the caller is not quoted again.
TEST(LogLine, ValuesThatWouldSplitAFieldAreQuoted) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"gopher", "gopher"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"", ""},
      {"back\\slash", "back\\slash"},
      {"x workspace=evil error=forged", R"("x workspace=evil error=forged")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"x\\\" error=forged", R"("x\\\" error=forged")"},
      {"\"", R"("\"")"},
      {"connect workspace server on 127.0.0.1:8080", R"("connect workspace server on 127.0.0.1:8080")"},
      // White space beyond ASCII splits for readers that split on white space.
      {"a\u00a0b", "\"a\u00a0b\""},
      {"a\u3000workspace=x", "\"a\u3000workspace=x\""},
  };
  for (const auto& c : cases) {
    const auto line = support::log::format_line(
        std::nullopt, Level::Warn, "t", "unknown data channel; closing",
        {Field("channel", c.in), Field("workspace", "0b6f1c2e-0000-4000-8000-00000000000a")}, false);
    EXPECT_EQ(line, "<unknown time>  WARN t: unknown data channel; closing channel=" + c.shown +
                        " workspace=0b6f1c2e-0000-4000-8000-00000000000a\n");
    const auto fields = read_fields(std::string_view(line).substr(line.find("channel=")));
    ASSERT_EQ(fields.size(), 2u) << line;
    EXPECT_EQ(fields[0].first, "channel") << line;
    EXPECT_EQ(fields[0].second, c.in) << line;
    EXPECT_EQ(fields[1].first, "workspace") << line;
  }
  const auto line = support::log::format_line(
      std::nullopt, Level::Info, "corvind::commands", "single-instance lock acquired",
      {Field("pidfile", support::quoted("/var/lib/daemon/corvind.pid")), Field("path", support::quoted("/tmp/a b"))},
      false);
  EXPECT_EQ(line, "<unknown time>  INFO corvind::commands: single-instance lock acquired "
                  "pidfile=\"/var/lib/daemon/corvind.pid\" path=\"/tmp/a b\"\n");
}

struct FilterCase {
  std::optional<std::string> env;
  Level level;
  std::string target;
  bool passes;
};

TEST(LogFilter, DirectiveRules) {
  const std::vector<FilterCase> cases = {
      // Unset: info and above from every target.
      {std::nullopt, Level::Info, "corvind::supervisor", true},
      {std::nullopt, Level::Error, "daemon_sandbox::oci::runtime", true},
      {std::nullopt, Level::Debug, "corvind::supervisor", false},
      {std::nullopt, Level::Trace, "x", false},
      {"debug", Level::Debug, "corvind::commands", true},
      {"debug", Level::Trace, "corvind::commands", false},
      // One bad directive drops the whole value: "info".
      {"warn,corvind=loud", Level::Info, "corvind::supervisor", true},
      {"warn,corvind=loud", Level::Debug, "corvind::supervisor", false},
      {"not a directive", Level::Info, "x", true},
      {"\xff", Level::Info, "x", true},
      // Set but empty: nothing at all.
      {"", Level::Error, "corvind::supervisor", false},
      // Commas with empty pieces are fine.
      {",warn,,", Level::Warn, "x", true},
      {",warn,,", Level::Info, "x", false},
      // The most specific prefix decides.
      {"warn,corvind=debug", Level::Debug, "corvind::supervisor", true},
      {"warn,corvind=debug", Level::Info, "daemon_sandbox::oci::runtime", false},
      {"corvind=debug,corvind::systemd=error", Level::Warn, "corvind::systemd", false},
      {"corvind=debug,corvind::systemd=error", Level::Debug, "corvind::commands", true},
      {"corvind::systemd=error,corvind=debug", Level::Warn, "corvind::systemd", false},
      {"info,corvind=off", Level::Error, "corvind::supervisor", false},
      {"info,corvind=off", Level::Info, "daemon_sandbox", true},
      {"off", Level::Error, "x", false},
      {"WARN", Level::Warn, "x", true},
      // A target alone enables everything below it, nothing elsewhere.
      {"corvind", Level::Trace, "corvind::update", true},
      {"corvind", Level::Error, "daemon_sandbox", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    auto f = Filter::from_env_value(env);
    EXPECT_EQ(f.allows(c.level, c.target), c.passes)
        << "env=" << (c.env ? *c.env : "<unset>") << " target=" << c.target
        << " level=" << static_cast<int>(c.level);
  }
}

TEST(LogEvent, FieldsInCallOrderThroughInstalledSink) {
  std::vector<std::string> lines;
  support::log::install(*Filter::parse("info"), false,
                        [&](std::string_view l) { lines.emplace_back(l); });
  support::log::debug("corvind::x", "hidden");
  support::log::info("corvind::x", "shown", {Field("z", 1), Field("a", "two")});
  support::log::uninstall_for_tests();
  support::log::error("corvind::x", "after uninstall");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO corvind::x: shown z=1 a=two\n")) << lines[0];
}

}  // namespace
