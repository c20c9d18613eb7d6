/*
 * Exercises parse_command_line through a small helper and tables of cases. A parse that succeeds
 * fills o.cli with the config path and a command variant. A parse that stops (help, version or an
 * error) leaves o.cli empty and sets an exit status, with text on o.out for status 0 and on o.err
 * for status 2.
 */
#include "corvind/cli/cli.hpp"

#include <gtest/gtest.h>

namespace corvind {
namespace {

// env is the DAEMON_CONFIG value the parser sees; nullopt means the variable is not set.
ParseOutcome parse(std::vector<std::string> args, std::optional<std::string> env = std::nullopt) {
  return parse_command_line("corvind", args, std::move(env));
}

// The config path comes from --config (either form) first, then DAEMON_CONFIG, then the default
// /etc/daemon/config.toml.
TEST(Cli, ConfigPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string config;
  };
  const std::vector<Case> cases = {
      {{"status"}, std::nullopt, "/etc/daemon/config.toml"},
      {{"--config", "/tmp/c.toml", "status"}, std::nullopt, "/tmp/c.toml"},
      {{"--config=/tmp/c.toml", "status"}, std::nullopt, "/tmp/c.toml"},
      {{"status"}, "/x/y.toml", "/x/y.toml"},
      {{"--config", "/a.toml", "status"}, "/x/y.toml", "/a.toml"},
      // An empty DAEMON_CONFIG does not matter when --config is given.
      {{"--config", "/a.toml", "status"}, "", "/a.toml"},
      // Not necessarily UTF-8.
      {{"--config", "/tmp/\xff.toml", "status"}, std::nullopt, "/tmp/\xff.toml"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args, c.env);
    // The first argument and the parser's stderr are printed to identify a failing case.
    ASSERT_TRUE(o.cli) << c.args[0] << o.err;
    EXPECT_EQ(o.cli->config.string(), c.config);
    EXPECT_TRUE(std::holds_alternative<StatusArgs>(o.cli->command));
  }
}

TEST(Cli, SubcommandRecords) {
  // With no flags, every optional field of SetupArgs is empty or false.
  auto o = parse({"setup"});
  ASSERT_TRUE(o.cli);
  {
    const auto& s = std::get<SetupArgs>(o.cli->command);
    EXPECT_FALSE(s.yes || s.plain || s.json || s.mode || s.token || s.relay_url ||
                 s.control_plane_url);
  }

  // "--token=" must produce a token that is present but empty, which differs from leaving the flag
  // out. "KERNEL" must parse as Kernel.
  o = parse({"setup", "--yes", "--mode", "KERNEL", "--token=", "--relay-url", "mock://x",
             "--control-plane-url=http://127.0.0.1:1", "--plain", "--json"});
  ASSERT_TRUE(o.cli) << o.err;
  {
    const auto& s = std::get<SetupArgs>(o.cli->command);
    EXPECT_TRUE(s.yes && s.plain && s.json);
    EXPECT_EQ(s.mode, IsolationMode::Kernel);
    ASSERT_TRUE(s.token);
    EXPECT_EQ(s.token->view(), "");
    EXPECT_EQ(s.relay_url, "mock://x");
    EXPECT_EQ(s.control_plane_url, "http://127.0.0.1:1");
  }

  o = parse({"enroll", "--token", "vl_enroll_abc"});
  ASSERT_TRUE(std::get<EnrollArgs>(o.cli->command).token);
  EXPECT_EQ(std::get<EnrollArgs>(o.cli->command).token->view(), "vl_enroll_abc");
  o = parse({"run", "--dev", "--relay-url", "mock://"});
  auto r = std::get<RunArgs>(o.cli->command);
  EXPECT_TRUE(r.dev);
  EXPECT_EQ(r.relay_url, "mock://");
  o = parse({"uninstall", "--dry-run"});
  auto u = std::get<UninstallArgs>(o.cli->command);
  EXPECT_TRUE(u.dry_run && !u.yes);
  o = parse({"update", "--force", "--check"});
  auto up = std::get<UpdateArgs>(o.cli->command);
  EXPECT_TRUE(up.check && up.force);
  EXPECT_TRUE(std::holds_alternative<DoctorArgs>(parse({"doctor"}).cli->command));
}

TEST(Cli, ParseMode) {
  for (auto v : {"kernel", "KERNEL", "Kernel"}) EXPECT_EQ(parse_mode(v), IsolationMode::Kernel);
  EXPECT_EQ(parse_mode("UserSpace"), IsolationMode::Userspace);
  // Leading white space is not trimmed, and the error echoes the input after lowering.
  EXPECT_EQ(parse_mode(" kernel").error(),
            "unknown mode  kernel (expected 'userspace' or 'kernel')");
  EXPECT_EQ(parse_mode("").error(), "unknown mode  (expected 'userspace' or 'kernel')");
  // Only ASCII letters are lowered.
  EXPECT_EQ(parse_mode("KÉRNEL").error(), "unknown mode kÉrnel (expected 'userspace' or 'kernel')");
}

// Each case must stop the parse (o.cli empty), return the given status, put the needle on the
// matching stream and leave the other stream empty.
TEST(Cli, RefusalsAndRequests) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int status;
    std::string needle;  // in stdout for 0, stderr for 2
  };
  // An empty DAEMON_CONFIG with no --config is refused just like an empty --config value. A \xff
  // byte is accepted in a config path but refused in --relay-url.
  const std::vector<Case> cases = {
      {{"-V"}, std::nullopt, 0, "corvind 0.1.0\n"},
      {{"--version"}, "", 0, "corvind 0.1.0\n"},
      {{"--help"}, "", 0, "Usage: corvind [OPTIONS] <COMMAND>"},
      {{"help"}, std::nullopt, 0, "Commands:"},
      {{"help", "update"}, std::nullopt, 0, "--force"},
      {{"status", "-h"}, std::nullopt, 0, "Usage: corvind status\n"},
      {{"help", "nope"}, std::nullopt, 2, "unrecognized subcommand 'nope'"},
      {{"run", "-V"}, std::nullopt, 2, "unexpected argument '-V' found"},
      {{"run", "--config", "x"}, std::nullopt, 2, "unexpected argument '--config' found"},
      {{"run", "--dev", "--dev"}, std::nullopt, 2, "'--dev' cannot be used multiple times"},
      {{"enroll", "--token", "a", "--token", "b"}, std::nullopt, 2, "cannot be used multiple times"},
      {{"status"}, "", 2, "a value is required for '--config <CONFIG>'"},
      {{"--config", "", "status"}, std::nullopt, 2, "a value is required for '--config <CONFIG>'"},
      {{"--config", "x"}, std::nullopt, 2, "requires a subcommand"},
      {{"setup", "--relay-url", "\xff"}, std::nullopt, 2, "invalid UTF-8"},
      {{"setup", "--mode", "Fast"}, std::nullopt, 2,
       "invalid value 'Fast' for '--mode <MODE>': unknown mode fast (expected 'userspace' or "
       "'kernel')"},
      {{"setup", "--token"}, std::nullopt, 2, "a value is required for '--token <TOKEN>'"},
      {{"status", "extra"}, std::nullopt, 2, "unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args, c.env);
    EXPECT_FALSE(o.cli);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    const std::string& text = c.status == 0 ? o.out : o.err;
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    EXPECT_TRUE(c.status == 0 ? o.err.empty() : o.out.empty());
  }
}

}  // namespace
}  // namespace corvind
