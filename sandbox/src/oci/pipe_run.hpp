// Runs a short external program with its standard input fed from a buffer and
// its standard output and error collected, blocking the calling thread. Input is
// written while the outputs are read, so a large input and a chatty program
// cannot wait on each other.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "support/spawn.hpp"

namespace daemon_sandbox::oci {

struct PipeRunOutput {
  support::ExitStatus status = support::ExitStatus::exited(0);
  std::string out;
  std::string err;
};

struct PipeRunFailure {
  enum class Stage { Spawn, Write, Wait } stage;
  std::string text;  // the I/O error's text
};

// A write that ends early because the program closed its input (EPIPE) is a
// Write failure; the program is still waited for. SIGPIPE is never raised.
std::expected<PipeRunOutput, PipeRunFailure> run_with_pipes(const support::SpawnOptions& options,
                                                            std::string_view input);

}  // namespace daemon_sandbox::oci
