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
//
// A read may have to send something itself (OpenSSL answers a key update from
// inside SSL_read). A write under way takes such bytes along; otherwise the
// read sends them alone and returns what it decrypted, and a write that comes
// meanwhile waits for that send and then sends its own bytes: write_all
// returns only once its bytes have been handed to the socket, so the caller
// is held back by the socket, never by a buffer here. A failed send by a read
// is reported by the next write; the read still returns its bytes. While a
// write is under way, answers wait behind it, and once 16 KiB of them wait
// the read takes in no more records until that write has ended: a peer that
// asks for key updates and reads nothing stops being read.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"
#include "tunnel/transport.hpp"
#include "write_watch.hpp"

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
  void bound_write_stalls(std::chrono::milliseconds bound) override { watch_.enable(bound); }
  std::optional<Delivery> delivery() const override { return watch_.delivery(); }

  SSL* native_handle() { return ssl_; }
  // Bytes OpenSSL has produced that wait for the socket behind the write
  // under way; diagnostics and tests.
  std::size_t queued_bytes() { return writer_.queued().size(); }

 private:
  friend struct TlsBio;

  // One socket read into in_; eof without the peer's close_notify is
  // reported as a truncated stream.
  asio::awaitable<boost::system::error_code> fill();
  // Decrypts into `to` what is already received (buffered records, a record's
  // rest), without a socket read; an end or failure met on the way is held
  // for the next read. Returns the bytes placed.
  std::size_t take_received(std::uint8_t* to, std::size_t room);
  // SSL_read_ex, with the BIO told that a read is under way.
  int read_records(void* to, std::size_t room, std::size_t* got);
  // Whether the BIO must hold back input: answers produced while reading
  // have filled their room behind a write under way.
  bool answers_full();
  // Sends what OpenSSL has produced: everything, until nothing is left, or
  // (`one_batch`) only what is queued now. The batch writer's run, not a
  // coroutine of its own.
  asio::awaitable<boost::system::error_code> flush(bool one_batch = false);
  // The error for a failed OpenSSL call.
  boost::system::error_code failure(int ssl_error) const;

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  support::ByteBuffer in_;  // received records not yet taken by OpenSSL
  std::size_t in_pos_ = 0;
  BatchWriter<> writer_;  // records waiting to be sent, those being sent, the first failure
  bool read_ended_ = false;
  bool reading_ = false;  // inside SSL_read_ex: only then is input held back
  boost::system::error_code held_error_;  // the end or failure that the next read reports
  WriteWatch watch_{&socket_, this};
};

// Plain TCP under a ws:// connection. A write of data is tried on the socket
// at once and goes through the event loop only for what does not fit, as TLS
// batches are sent above. Used from one strand, like every Transport.
class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket);

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override;
  void close() override;
  void bound_write_stalls(std::chrono::milliseconds bound) override { watch_.enable(bound); }
  std::optional<Delivery> delivery() const override { return watch_.delivery(); }

 private:
  asio::ip::tcp::socket socket_;
  WriteWatch watch_{&socket_, this};
};

}  // namespace tunnel::detail
