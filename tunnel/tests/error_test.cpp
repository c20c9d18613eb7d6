/*
 * Checks both text forms of TunnelError against a table of its constructors: message() for
 * display, debug() for a structured dump. It also checks how IoError sorts Boost.Asio completion
 * codes into IoErrorKind values and OS error numbers.
 */
#include "tunnel/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace {

using tunnel::IoError;
using tunnel::IoErrorKind;
using tunnel::TunnelError;

TEST(TunnelError, DisplayAndDebugForms) {
  struct Case {
    TunnelError e;
    const char* display;
    const char* debug;
  };
  // Each row pins both strings of one error, so a change to either formatter fails only that row.
  // The rejection row shows debug() escaping embedded quotes while message() keeps them raw.
  const Case cases[] = {
      {TunnelError::connect("dns failed"), "connect failed: dns failed", "Connect(\"dns failed\")"},
      {TunnelError::tls("bad cert"), "tls error: bad cert", "Tls(\"bad cert\")"},
      {TunnelError::rejected("not \"enrolled\""), "handshake rejected: not \"enrolled\"",
       "Rejected(\"not \\\"enrolled\\\"\")"},
      {TunnelError::auth("unexpected pubkey"), "auth/signature error: unexpected pubkey", "Auth(\"unexpected pubkey\")"},
      {TunnelError::mux("mux driver gone"), "mux error: mux driver gone", "Mux(\"mux driver gone\")"},
      {TunnelError::proto("frame exceeds stream cap"), "wsproto error: frame exceeds stream cap",
       "Proto(\"frame exceeds stream cap\")"},
      {TunnelError::io(IoError::early_eof()), "io error: early eof",
       "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"},
      {TunnelError::io(IoError::os(ECONNRESET)), "io error: Connection reset by peer (os error 104)",
       "Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })"},
      {TunnelError::io(IoError::simple(IoErrorKind::WriteZero)), "io error: write zero", "Io(Kind(WriteZero))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(TunnelError, IoErrorsFromCompletionCodes) {
  EXPECT_EQ(IoError::from(boost::asio::error::eof).kind(), IoErrorKind::UnexpectedEof);
  // Built through error_code so the OS number travels with it; both the kind and raw_os_error()
  // are checked.
  auto reset = IoError::from(boost::system::error_code(boost::asio::error::connection_reset));
  EXPECT_EQ(reset.kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(reset.raw_os_error(), ECONNRESET);
  EXPECT_EQ(IoError::from(boost::system::error_code(boost::asio::error::broken_pipe)).kind(), IoErrorKind::BrokenPipe);
  // write_zero() has a wording of its own, unlike simple(WriteZero), which displays as "write
  // zero".
  EXPECT_EQ(IoError::write_zero().message(), "failed to write whole buffer");
}

}  // namespace
