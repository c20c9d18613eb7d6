// The asynchronous main body: parse the command line, start logging, dispatch,
// and turn an error into the report on standard error and exit status 1.
// It sits above the command line and the commands, which never include it;
// only the process entry (main.cpp) and tests call it, on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "corvind/error.hpp"

namespace support {
class Runtime;
}

namespace corvind {

boost::asio::awaitable<void> main_async(int argc, char** argv);

// Runs `body` on the runtime's main context, the calling thread driving it until
// it finishes. An exception that escapes the body is an internal fault: it ends
// the process with a diagnostic on standard error and an abort, never with the
// status of a success.
void block_on_main(support::Runtime& runtime, boost::asio::awaitable<void> body);

// The error report: "corvind: " and the message on standard error, after
// standard output is flushed. Returns the text written (for tests).
std::string error_report(const DaemonError& error);

}  // namespace corvind
