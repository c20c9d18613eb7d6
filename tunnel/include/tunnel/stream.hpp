// Stream framing: every multiplexed stream carries frames of the wire codec,
// each behind a 4-byte big-endian length, capped at 16 MiB on both sides.
// The in-process session's control stream also begins with one priming byte.
//
// The functions work on any Asio async byte stream: a MuxStream, either half
// of a split one, or a socket in tests. They keep no state between calls and
// take no lock: callers serialize writers on one stream (two writers would
// interleave their records). An operation that fails or is abandoned half
// way leaves the stream off a record boundary; the caller then stops using it.
//
// Reading never trusts the declared length for memory: the body buffer grows
// as bytes arrive, so a peer that declares 16 MiB and sends 4 bytes costs a
// few KiB. A write encodes prefix and body into one buffer and writes it once.
// Readers and writers that do their own I/O in large pieces (the data-stream
// fast paths) lay out and take records with data_frame_head and scan_records.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_buffer.hpp"
#include "support/endian.hpp"
#include "tunnel/error.hpp"
#include "tunnel/mux.hpp"
#include "wsproto/frame.hpp"

namespace tunnel::stream {

namespace asio = boost::asio;

inline constexpr std::uint32_t STREAM_FRAME_CAP = 16 * 1024 * 1024;
inline constexpr std::uint8_t PRIMING_BYTE = 0xA5;

// A record: this many bytes of big-endian body length, then the body.
inline constexpr std::size_t kRecordPrefix = 4;
inline std::uint32_t record_length(const std::uint8_t* prefix) { return support::load_be32(prefix); }
inline void put_record_length(std::uint8_t* prefix, std::uint32_t length) { support::store_be32(prefix, length); }

inline constexpr std::string_view kTooLargeToPrefix = "frame too large to length-prefix";
inline constexpr std::string_view kExceedsCap = "frame exceeds stream cap";
inline constexpr std::string_view kOverBound = "record exceeds the reader's bound";
inline constexpr std::string_view kBadPrimingByte = "unexpected stream priming byte";

namespace detail {
// The first body bytes are read into this much room; it then doubles.
inline constexpr std::size_t kInitialBodyRoom = 16 * 1024;

inline std::expected<void, TunnelError> check_encoded_size(std::uint64_t size) {
  if (size >= (std::uint64_t{1} << 32)) return std::unexpected(TunnelError::proto(std::string(kTooLargeToPrefix)));
  if (size > STREAM_FRAME_CAP) return std::unexpected(TunnelError::proto(std::string(kExceedsCap)));
  return {};
}

// Prefix and body in one buffer; the refusal when over the cap.
std::expected<std::vector<std::uint8_t>, TunnelError> encode_record(const wsproto::Frame& frame);

std::expected<wsproto::Frame, TunnelError> decode_body(std::span<const std::uint8_t> body);

// The coroutines below take the stream (and any output) by pointer and
// everything else by value: their bodies start only at the caller's co_await,
// when a temporary argument would be gone. The public functions that call
// them are ordinary functions, so a frame passed as a temporary is encoded
// while it still exists.

template <class S>
asio::awaitable<boost::system::error_code> maybe_flush(S* s) {
  if constexpr (requires { s->flush(); }) {
    co_return co_await s->flush();
  } else {
    co_return boost::system::error_code{};
  }
}

template <class AsyncWriteStream>
asio::awaitable<std::expected<void, TunnelError>> write_bytes(AsyncWriteStream* w,
                                                              std::expected<std::vector<std::uint8_t>, TunnelError> record) {
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto buf = asio::buffer(*record);
  auto [ec, n] = co_await asio::async_write(*w, buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TunnelError::io(ec));
  if (n != record->size()) co_return std::unexpected(TunnelError::io(IoError::write_zero()));
  if (auto fec = co_await maybe_flush(w); fec) co_return std::unexpected(TunnelError::io(fec));
  co_return std::expected<void, TunnelError>{};
}

template <class AsyncReadStream, class Buffer>
asio::awaitable<std::expected<bool, TunnelError>> read_record_into(AsyncReadStream* r, Buffer* body,
                                                                   std::uint32_t cap) {
  using Result = std::expected<bool, TunnelError>;
  std::uint8_t prefix[kRecordPrefix];
  auto pbuf = asio::buffer(prefix);
  auto [ec, n] = co_await asio::async_read(*r, pbuf, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return Result(false);
  if (ec) co_return std::unexpected(TunnelError::io(ec));
  const std::uint32_t len = record_length(prefix);
  if (len > STREAM_FRAME_CAP) co_return std::unexpected(TunnelError::proto(std::string(kExceedsCap)));
  if (len > cap) co_return std::unexpected(TunnelError::proto(std::string(kOverBound)));
  body->clear();
  std::size_t have = 0;
  while (have < len) {
    const std::size_t room = std::min<std::size_t>(len, std::max(kInitialBodyRoom, have * 2));
    body->resize(room);
    auto chunk = asio::buffer(body->data() + have, room - have);
    auto [rec, got] = co_await asio::async_read(*r, chunk, asio::as_tuple(asio::use_awaitable));
    have += got;
    if (rec == asio::error::eof) co_return std::unexpected(TunnelError::io(IoError::early_eof()));
    if (rec) co_return std::unexpected(TunnelError::io(rec));
  }
  co_return Result(true);
}

template <class AsyncReadStream>
asio::awaitable<std::expected<std::optional<wsproto::Frame>, TunnelError>> read_frame_from(AsyncReadStream* r,
                                                                                           std::uint32_t cap) {
  using Result = std::expected<std::optional<wsproto::Frame>, TunnelError>;
  support::ByteBuffer body;
  auto reading = read_record_into(r, &body, cap);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return Result(std::nullopt);
  auto frame = decode_body(std::span<const std::uint8_t>(body.data(), body.size()));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return Result(std::move(*frame));
}

template <class AsyncWriteStream>
asio::awaitable<std::expected<void, TunnelError>> write_priming(AsyncWriteStream* s) {
  static constexpr std::uint8_t byte = PRIMING_BYTE;
  auto buf = asio::buffer(&byte, 1);
  auto [ec, n] = co_await asio::async_write(*s, buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TunnelError::io(ec));
  if (n != 1) co_return std::unexpected(TunnelError::io(IoError::write_zero()));
  if (auto fec = co_await maybe_flush(s); fec) co_return std::unexpected(TunnelError::io(fec));
  co_return std::expected<void, TunnelError>{};
}

template <class AsyncReadStream>
asio::awaitable<std::expected<void, TunnelError>> expect_priming(AsyncReadStream* s) {
  std::uint8_t byte = 0;
  auto buf = asio::buffer(&byte, 1);
  auto [ec, n] = co_await asio::async_read(*s, buf, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::unexpected(TunnelError::io(IoError::early_eof()));
  if (ec) co_return std::unexpected(TunnelError::io(ec));
  (void)n;
  if (byte != PRIMING_BYTE) co_return std::unexpected(TunnelError::mux(std::string(kBadPrimingByte)));
  co_return std::expected<void, TunnelError>{};
}
}  // namespace detail

// Writes one record: prefix, then the encoded frame. Refusals (over the cap,
// or not length-prefixable) write nothing. A write that makes no progress is
// an Io error of kind WriteZero. The frame is encoded at the call; `w` must
// outlive the operation.
template <class AsyncWriteStream>
asio::awaitable<std::expected<void, TunnelError>> write_frame(AsyncWriteStream& w, wsproto::Frame frame) {
  return detail::write_bytes(&w, detail::encode_record(frame));
}

// Reads one record's body into `body`, which ends up exactly the body's size;
// it grows as bytes arrive, never to the declared length up front. false when
// the stream ends before the 4th prefix byte (a clean end); "early eof" when it
// ends inside the body; "frame exceeds stream cap" when the prefix declares
// more than the 16 MiB cap, and "record exceeds the reader's bound" when it
// declares more than a lower `cap` the reader has set, in both cases before
// any body byte is read. `r` and `body` must outlive the operation.
template <class AsyncReadStream, class Buffer>
asio::awaitable<std::expected<bool, TunnelError>> read_record(AsyncReadStream& r, Buffer& body,
                                                              std::uint32_t cap = STREAM_FRAME_CAP) {
  return detail::read_record_into(&r, &body, cap);
}

// Reads one record. nullopt when the stream ends before the 4th prefix byte
// (a clean end); "early eof" when it ends inside the body; a record declared
// longer than `cap` is refused as read_record() refuses it.
template <class AsyncReadStream>
asio::awaitable<std::expected<std::optional<wsproto::Frame>, TunnelError>> read_frame(
    AsyncReadStream& r, std::uint32_t cap = STREAM_FRAME_CAP) {
  return detail::read_frame_from(&r, cap);
}

// ---- Records laid out or taken in a caller's buffer --------------------------
// The fast paths of a data stream do their own I/O in large pieces; these
// give them the same records as the functions above.

// The frame bytes in front of a data payload on `stream` (the frame header's
// length and the header): a writer that lays records out itself puts the
// record length (put_record_length, of these bytes and the payload) and then
// these before each payload.
std::vector<std::uint8_t> data_frame_head(std::uint32_t stream);

// What the records at the front of `in` hold for their reader: the payloads
// of their data frames are appended to `payloads` (pointing into `in`), in
// order; open, event and ping frames are skipped.
struct RecordScan {
  std::size_t used = 0;  // bytes of the records taken
  bool end = false;      // a close frame, an unreadable frame or an oversized record: nothing after it counts
  std::size_t need = 0;  // when not ended: the whole size of the next record, as far as known (4 before its prefix)
};
// What a stream's scan keeps from call to call.
struct RecordScanState {
  // The header of the stream's last data frame, whose records are then taken
  // without parsing it.
  std::string data_header;
  // The rest of a record too large to hold whole, still to come: passed on as
  // it arrives (a data frame's payload) or dropped (any other kind's).
  std::size_t passing = 0;
  bool dropping = false;
};
// Without a state, only whole records are taken. With one, a record whose
// whole size exceeds `hold` (what the caller can keep) is taken as it
// arrives, once its frame header is whole; a header longer than half of
// `hold` ends the stream as unreadable.
RecordScan scan_records(std::span<const std::uint8_t> in, std::vector<asio::const_buffer>& payloads,
                        RecordScanState* state = nullptr, std::size_t hold = SIZE_MAX);

// The same operations on a whole, unsplit stream.
inline asio::awaitable<std::expected<void, TunnelError>> send_frame(MuxStream& s, wsproto::Frame frame) {
  return write_frame(s, std::move(frame));
}
inline asio::awaitable<std::expected<std::optional<wsproto::Frame>, TunnelError>> recv_frame(
    MuxStream& s, std::uint32_t cap = STREAM_FRAME_CAP) {
  return read_frame(s, cap);
}

// Writes the single byte 0xA5 (in-process control stream only).
template <class AsyncWriteStream>
asio::awaitable<std::expected<void, TunnelError>> write_priming_byte(AsyncWriteStream& s) {
  return detail::write_priming(&s);
}

// Consumes the priming byte: "early eof" when the stream ends first,
// TunnelError::Mux "unexpected stream priming byte" for any other byte.
template <class AsyncReadStream>
asio::awaitable<std::expected<void, TunnelError>> expect_priming_byte(AsyncReadStream& s) {
  return detail::expect_priming(&s);
}

}  // namespace tunnel::stream
