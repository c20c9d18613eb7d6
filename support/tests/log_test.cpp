#include "support/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
