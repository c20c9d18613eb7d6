// WsBytes: the client side of an upgraded WebSocket as a plain byte stream.
// Reads yield the payload bytes of the Binary messages that arrive, in order
// and without boundaries (a read never spans two messages); every write_all is
// exactly one Binary message (one frame, FIN set, masked as a client must).
// Text, Ping and Pong messages are invisible to the reader; Pings are answered
// (while a write is under way, only the latest one).
// A Close from the relay is answered with a Close and ends the stream at once:
// nothing waits for the relay to finish its side, so a relay that closes and
// then stalls cannot hang the reader.
//
// WsBytes runs over a lower Transport (TCP, or TLS over TCP) that it owns. It
// is a Transport itself: owned by one user at a time (the handshake, then the
// multiplexer) and driven from one strand, with at most one read and one write
// in flight. A Pong or a Close reply written while reading never waits behind a
// write; a write waits for such a reply to leave first.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/byte_buffer.hpp"
#include "tunnel/batch_writer.hpp"
#include "tunnel/transport.hpp"

namespace tunnel {

// Failures of the WebSocket layer; IoError::from gives them the kind Other and
// their message.
enum class WsError {
  ReservedBits = 1,      // a frame with an extension bit set
  MaskedFrame,           // a server frame with the mask bit set
  UnknownOpcode,         // opcode 3-7 or 11-15
  BadControlFrame,       // a fragmented control frame, or one over 125 bytes
  BadLength,             // a 64-bit length with its top bit set
  UnexpectedContinuation,
  ExpectedContinuation,
  BadClosePayload,       // a Close payload of one byte
  FrameTooLarge,         // a frame over 16 MiB
  MessageTooLarge,       // a message over 64 MiB
  TruncatedFrame,        // the connection ended inside a frame
  ConnectionClosed,      // a write after the connection ended
  CloseSent,             // a write after our own Close
};
const boost::system::error_category& ws_category();
boost::system::error_code make_error_code(WsError e);

class WsBytes final : public Transport {
 public:
  static constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
  static constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

  // `lower` carries the upgraded connection; `buffered` holds bytes that arrived
  // behind the upgrade response and are the start of the frame stream.
  WsBytes(asio::any_io_executor ex, std::unique_ptr<Transport> lower,
          std::span<const std::uint8_t> buffered = {});
  ~WsBytes() override;

  // Payload bytes of Binary messages, at least one; asio::error::eof after a
  // Close, the end of the connection at a frame boundary, or an earlier failure.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  // One Binary message holding all of `bufs` (possibly empty), written out.
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<boost::system::error_code> write_all(asio::const_buffer buf);
  // Writes complete on the socket, so this only waits for a Pong or Close
  // reply in flight and reports an earlier write failure.
  asio::awaitable<boost::system::error_code> flush();
  // Sends a Close without a status code; a connection already closed counts as
  // shut down. A second call sends nothing.
  asio::awaitable<boost::system::error_code> shutdown();
  // Drops the connection without a closing handshake.
  void close() override;
  // Passed to the layer below, which owns the socket.
  void bound_write_stalls(std::chrono::milliseconds bound) override;
  // The layer below's: it carries every byte of the frames.
  std::optional<Delivery> delivery() const override { return lower_->delivery(); }

  // Bytes queued for the relay behind the write under way (a Pong or a
  // Close reply); diagnostics and tests.
  std::size_t queued_bytes() { return writer_.queued().size(); }

 private:
  struct Head;
  asio::awaitable<boost::system::error_code> fill();
  // Writes the queued frames; the batch writer's run, not a coroutine of
  // its own.
  asio::awaitable<boost::system::error_code> send_queued();
  void queue_frame(std::uint8_t opcode, std::span<const asio::const_buffer> payload);
  void queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  std::pair<boost::system::error_code, std::size_t> end_reading(boost::system::error_code ec);

  std::unique_ptr<Transport> lower_;
  // Received bytes not yet parsed: [rpos_, rend_) of rbuf_.
  support::ByteBuffer rbuf_;  // uninitialised: only the pages reads wrote are touched
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::uint64_t frame_left_ = 0;  // payload bytes of the current data frame still to come
  bool deliver_ = false;          // the current data frame belongs to a Binary message
  bool in_message_ = false;       // a fragmented message awaits continuation frames
  std::uint8_t message_opcode_ = 0;
  std::uint64_t message_size_ = 0;
  bool read_ended_ = false;

  // Frames waiting to be written, the batch being written, the first write
  // failure.
  BatchWriter<> writer_;
  // The Pong at [pong_at_, pong_end_) of the queued bytes, while it is
  // their last frame and not yet taken for writing (the queue's size then
  // still equals pong_end_).
  std::size_t pong_at_ = 0;
  std::size_t pong_end_ = 0;
  bool close_sent_ = false;
  bool closed_ = false;
  std::array<std::uint8_t, 256> mask_pool_{};
  std::size_t mask_used_ = 256;
};

}  // namespace tunnel

template <>
struct boost::system::is_error_code_enum<tunnel::WsError> : std::true_type {};
