// `corvind setup`: pre-flight checks, a plan of steps shown as text or as one
// JSON document, confirmation, a fresh configuration file and identity key, and
// enrollment when a token is given.
//
// The plan is a plain value built from the check report; rendering and writing
// are plain functions. `commands::setup` runs the whole command on the
// dispatcher's task: the checks, the terminal dialogue and the file writes block
// it; only the enrollment exchange is awaited.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvind/cli/cli.hpp"
#include "corvind/commands/doctor.hpp"
#include "corvind/error.hpp"
#include "enroll/identity.hpp"
#include "support/secret.hpp"
#include "wsproto/control.hpp"

namespace corvind::setup {

enum class StepVerdict : std::uint8_t { Ok = 0, Skipped = 1, Blocked = 2 };

struct SetupStep {
  std::string id;
  std::string label;
  std::string detail;
  StepVerdict verdict = StepVerdict::Ok;
};

struct SetupOutcome {
  enum class Kind { Completed, DryRun, Blocked };
  Kind kind = Kind::DryRun;
  std::string reason;  // Blocked only
};

// What the plan shows about workspace capacity; the configuration file keeps its
// own fixed figures.
struct WorkspaceResources {
  std::filesystem::path data_dir = "/var/lib/daemon";
  std::uint32_t workspaces = 1;
  std::uint32_t cpus_per_workspace = 1;
  std::uint64_t memory_per_workspace = 1;
};

struct SetupPlan {
  std::vector<SetupStep> steps;
  SetupOutcome outcome;
  IsolationMode mode = IsolationMode::Userspace;
  bool token_supplied = false;
  wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
  std::vector<doctor::Check> report;  // empty for a blocked plan
  WorkspaceResources resources;
};

// The processors this process may use, at most 8; 1 when unknown.
std::uint32_t capacity();

SetupPlan build_plan(const SetupArgs& args, const doctor::PreflightReport& report,
                     std::uint32_t capacity);

// The pretty-printed JSON document, with no line feed after the closing brace.
std::string render_json(const SetupPlan& plan);

// The header and the plan lines of the text rendering.
std::string render_plan_lines(const SetupPlan& plan, bool plain);

// Writes a fresh configuration to `config_path` and, when nothing exists at its
// identity path, a new identity key; appends its messages to `out`.
std::expected<void, DaemonError> write_initial_config(const std::filesystem::path& config_path,
                                                      const SetupArgs& args, IsolationMode mode,
                                                      std::string& out);

// Creates the key file at `path`, mode 0600, failing when anything (a dangling
// symbolic link included) is already there.
std::expected<void, enroll::IdentityError> create_key_file(const std::string& path);

// Asks for an enrollment token on the terminal; none for an empty line or end of input.
std::expected<std::optional<support::SecretBytes>, DaemonError> prompt_token(bool plain);

// Prints `out` on standard output and empties it.
void flush_output(std::string& out);

}  // namespace corvind::setup

namespace corvind::commands {

// `plain` is the dispatcher's rendering decision (`--plain`, or plain output wanted).
boost::asio::awaitable<std::expected<std::string, DaemonError>> setup(
    SetupArgs args, std::filesystem::path config_path, bool plain);

}  // namespace corvind::commands
