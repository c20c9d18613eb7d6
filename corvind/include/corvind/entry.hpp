// The asynchronous main body: parse the command line, start logging, dispatch,
// and turn an error into the report on standard error and exit status 1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "corvind/error.hpp"

namespace corvind {

boost::asio::awaitable<void> main_async(int argc, char** argv);

// The error report: "corvind: " and the message on standard error, after
// standard output is flushed. Returns the text written (for tests).
std::string error_report(const DaemonError& error);

}  // namespace corvind
