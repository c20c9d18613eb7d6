// TLS over a TCP socket, with OpenSSL reading and writing through a BIO of our
// own instead of a fixed-size BIO pair: a read takes up to 64 KiB of records
// from the socket in one system call, and a write encrypts everything it is
// given (the multiplexer's whole batch) before sending it with one call. A
// stream layer that moves one 16 KiB record per system call would make 8 to 16
// times as many calls for the same bytes.
//
// Like every Transport it is used from one strand: at most one read and one
// write in flight. OpenSSL is only ever called between awaits, so the two never
// touch the SSL object at once.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "support/byte_buffer.hpp"
#include "tunnel/transport.hpp"

namespace tunnel::detail {

class TlsTransport final : public Transport {
 public:
  // Takes `ssl` (configured for the client side: verification, server name)
  // and the connected socket.
  TlsTransport(asio::ip::tcp::socket socket, SSL* ssl);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // The client handshake. Errors carry Asio's SSL category, so their text is
  // OpenSSL's reason ("certificate verify failed (SSL routines)").
  asio::awaitable<boost::system::error_code> handshake();

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override;
  void close() override;

  SSL* native_handle() { return ssl_; }

 private:
  friend struct TlsBio;

  // One socket read into in_; eof without the peer's close_notify is
  // reported as a truncated stream.
  asio::awaitable<boost::system::error_code> fill();
  // Sends what OpenSSL has produced, until nothing is left.
  asio::awaitable<boost::system::error_code> flush();
  // The error for a failed OpenSSL call.
  boost::system::error_code failure(int ssl_error) const;

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  support::ByteBuffer in_;  // received records not yet taken by OpenSSL
  std::size_t in_pos_ = 0;
  support::ByteBuffer out_;       // records waiting to be sent
  support::ByteBuffer inflight_;  // records being sent
  bool writing_ = false;
  bool read_ended_ = false;
  boost::system::error_code write_error_;
};

}  // namespace tunnel::detail
