/*
 * Checks the text each DaemonError factory produces and how error_report frames it. An io error
 * shows the system message and then the errno in parentheses, whether it was built from a raw
 * errno or a std::error_code. An error built with other carries its text with no prefix.
 */
#include "corvind/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "corvind/entry.hpp"

namespace corvind {
namespace {

TEST(DaemonError, DisplayTexts) {
  EXPECT_EQ(DaemonError::config("parse x: bad").message(), "config error: parse x: bad");
  EXPECT_EQ(DaemonError::already_running().message(), "another instance is already running");
  EXPECT_EQ(DaemonError::io(EACCES).message(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(DaemonError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(DaemonError::io_text("failed to fill whole buffer").message(),
            "io error: failed to fill whole buffer");
  EXPECT_EQ(DaemonError::other("update failed: boom").message(), "update failed: boom");
}

// error_report puts the program name in front and adds one trailing newline. Embedded newlines and
// the indentation of continuation lines pass through untouched.
TEST(DaemonError, ReportKeepsContinuationLines) {
  auto e = DaemonError::other("preflight has blocking failures:\n  fix this\n  and that");
  EXPECT_EQ(error_report(e), "corvind: preflight has blocking failures:\n  fix this\n  and that\n");
}

}  // namespace
}  // namespace corvind
