#include "tunnel/wsbytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "support/check.hpp"
#include "support/endian.hpp"
#include "support/secret.hpp"

namespace tunnel {
namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// Received bytes are parsed from a buffer this large. Relay ends that send
// each multiplexer header and body as messages of their own leave many small
// messages in a row: one system call takes several bodies and their headers,
// and a body is rarely cut at the buffer's end. Left uninitialised, so an idle
// connection costs only the pages its reads touched.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxHeader = 14;
constexpr std::size_t kKeptOutputCapacity = 4 * 1024 * 1024;
// Replies (a Pong, a Close) that may wait behind a write under way before
// reading waits too: one Pong and one Close, as a Pong replaces the one
// before it.
constexpr std::size_t kMaxQueuedReplies = 2 * (kMaxHeader + kMaxControlPayload);

class WsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<WsError>(ev)) {
      case WsError::ReservedBits: return "WebSocket protocol error: reserved bits are non-zero";
      case WsError::MaskedFrame: return "WebSocket protocol error: received a masked frame from the server";
      case WsError::UnknownOpcode: return "WebSocket protocol error: unknown opcode";
      case WsError::BadControlFrame: return "WebSocket protocol error: fragmented or oversized control frame";
      case WsError::BadLength: return "WebSocket protocol error: invalid frame length";
      case WsError::UnexpectedContinuation:
        return "WebSocket protocol error: continuation frame but nothing to continue";
      case WsError::ExpectedContinuation:
        return "WebSocket protocol error: new data frame while a fragmented message is incomplete";
      case WsError::BadClosePayload: return "WebSocket protocol error: invalid close frame payload";
      case WsError::FrameTooLarge: return "WebSocket frame exceeds 16777216 bytes";
      case WsError::MessageTooLarge: return "WebSocket message exceeds 67108864 bytes";
      case WsError::TruncatedFrame: return "WebSocket connection ended inside a frame";
      case WsError::ConnectionClosed: return "WebSocket connection is closed";
      case WsError::CloseSent: return "WebSocket close handshake already started";
    }
    return "WebSocket error";
  }
};

std::size_t total_size(std::span<const asio::const_buffer> bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

// Sixteen bytes as one SSE2 register (any x86-64, and NEON elsewhere); GCC
// and Clang spell it the same way. Loads and stores go through memcpy, so
// neither end needs to be aligned.
typedef std::uint8_t Block __attribute__((vector_size(16)));

// Copies `n` bytes from `src` to `dst`, XOR-ing with the 4-byte key starting at
// key position `phase`; returns the phase after the last byte. Every payload
// byte a client sends passes through here: 64 bytes a step, then 16, then
// the tail one by one.
std::size_t mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                      const std::uint8_t key[4], std::size_t phase) {
  std::uint8_t pattern[sizeof(Block)];
  for (std::size_t j = 0; j < sizeof pattern; ++j) pattern[j] = key[(phase + j) & 3];
  Block m;
  std::memcpy(&m, pattern, sizeof m);
  std::size_t i = 0;
  for (; i + 4 * sizeof(Block) <= n; i += 4 * sizeof(Block)) {
    Block w[4];
    std::memcpy(w, src + i, sizeof w);
    for (auto& b : w) b ^= m;
    std::memcpy(dst + i, w, sizeof w);
  }
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block w;
    std::memcpy(&w, src + i, sizeof w);
    w ^= m;
    std::memcpy(dst + i, &w, sizeof w);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ pattern[i % sizeof pattern];
  return (phase + n) & 3;
}

}  // namespace

const boost::system::error_category& ws_category() {
  static const WsCategory category;
  return category;
}

boost::system::error_code make_error_code(WsError e) { return {static_cast<int>(e), ws_category()}; }

// A parsed frame header.
struct WsBytes::Head {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::size_t size = 0;  // header bytes
};

namespace {

// The layer below takes each batch of frames.
struct LowerWrite {
  Transport* lower;
  asio::awaitable<boost::system::error_code> operator()(std::span<const asio::const_buffer> batch) const {
    return lower->write_all(batch);
  }
};

// Parses the header at the front of `bytes`: nullopt-size (0) when more bytes
// are needed, an error for a header no server may send.
boost::system::error_code parse_head(std::span<const std::uint8_t> bytes, std::uint64_t& length,
                                     std::uint8_t& opcode, bool& fin, std::size_t& size) {
  size = 0;
  if (bytes.size() < 2) return {};
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  if ((b0 & 0x70) != 0) return WsError::ReservedBits;
  if ((b1 & 0x80) != 0) return WsError::MaskedFrame;
  fin = (b0 & 0x80) != 0;
  opcode = b0 & 0x0F;
  const bool control = (opcode & 0x8) != 0;
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
      opcode != kPing && opcode != kPong) {
    return WsError::UnknownOpcode;
  }
  std::size_t need = 2;
  const std::uint8_t code = b1 & 0x7F;
  if (code == 126) need = 4;
  if (code == 127) need = 10;
  if (control && (!fin || code > kMaxControlPayload)) return WsError::BadControlFrame;
  if (bytes.size() < need) return {};
  if (code < 126) {
    length = code;
  } else if (code == 126) {
    length = support::load_be16(bytes.data() + 2);
  } else {
    length = support::load_be64(bytes.data() + 2);
    if ((length >> 63) != 0) return WsError::BadLength;
  }
  size = need;
  return {};
}

}  // namespace

WsBytes::WsBytes(asio::any_io_executor ex, std::unique_ptr<Transport> lower,
                 std::span<const std::uint8_t> buffered)
    : lower_(std::move(lower)),
      rbuf_(std::max(kReadBuffer, buffered.size())),
      writer_(ex, kKeptOutputCapacity) {
  if (!buffered.empty()) std::memcpy(rbuf_.data(), buffered.data(), buffered.size());
  rend_ = buffered.size();
}

WsBytes::~WsBytes() = default;

std::pair<boost::system::error_code, std::size_t> WsBytes::end_reading(boost::system::error_code ec) {
  read_ended_ = true;
  return {ec ? ec : asio::error::eof, 0};
}

asio::awaitable<boost::system::error_code> WsBytes::fill() {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rpos_ > 0 && rbuf_.size() - rend_ < kMaxHeader + kMaxControlPayload) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto [ec, n] = co_await lower_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
  rend_ += n;
  co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> WsBytes::read_some(
    asio::mutable_buffer buf) {
  if (read_ended_) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
  // Nothing fits: return at once, as Asio's streams do, rather than walking a
  // frame that can never be delivered.
  if (buf.size() == 0) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
  auto* dst = static_cast<std::uint8_t*>(buf.data());
  for (;;) {
    if (frame_left_ > 0) {
      const std::size_t avail = rend_ - rpos_;
      if (avail == 0) {
        if (deliver_) {
          // Nothing buffered: the payload goes straight into the caller's buffer.
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frame_left_));
          auto [ec, n] = co_await lower_->read_some(asio::buffer(dst, want));
          if (n > 0) {
            frame_left_ -= n;
            co_return std::pair{boost::system::error_code{}, n};
          }
          co_return end_reading(ec == asio::error::eof ? make_error_code(WsError::TruncatedFrame) : ec);
        }
        if (auto ec = co_await fill(); ec) {
          co_return end_reading(ec == asio::error::eof ? make_error_code(WsError::TruncatedFrame) : ec);
        }
        continue;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left_));
      if (deliver_) {
        n = std::min(n, buf.size());
        std::memcpy(dst, rbuf_.data() + rpos_, n);
        rpos_ += n;
        frame_left_ -= n;
        if (n > 0) co_return std::pair{boost::system::error_code{}, n};
      }
      rpos_ += n;
      frame_left_ -= n;
      continue;
    }

    Head h;
    const std::span<const std::uint8_t> pending(rbuf_.data() + rpos_, rend_ - rpos_);
    if (auto ec = parse_head(pending, h.length, h.opcode, h.fin, h.size); ec) co_return end_reading(ec);
    const bool control = (h.opcode & 0x8) != 0;
    const bool complete = h.size > 0 && (!control || pending.size() >= h.size + h.length);
    if (!complete) {
      const bool at_boundary = pending.empty();
      if (auto ec = co_await fill(); ec) {
        if (ec == asio::error::eof && !at_boundary) ec = WsError::TruncatedFrame;
        co_return end_reading(ec);
      }
      continue;
    }

    if (control) {
      // Replies queue behind a write under way while reading goes on; above
      // the bound the read waits for that write to end first, so a relay
      // that reads nothing cannot make them pile up.
      if (writer_.busy() && writer_.queued().size() >= kMaxQueuedReplies) {
        auto waiting = writer_.wait_idle();
        if (auto ec = co_await std::move(waiting); ec) co_return end_reading(ec);
        continue;  // the buffer may have moved meanwhile: parse the frame again
      }
      const std::span<const std::uint8_t> payload = pending.subspan(h.size, h.length);
      rpos_ += h.size + h.length;
      if (h.opcode == kPing) {
        // A Pong still waiting behind that write gives way to this one: only
        // the latest Ping needs an answer (RFC 6455, 5.5.3).
        support::ByteBuffer& out = writer_.queued();
        if (pong_end_ == out.size() && pong_at_ < pong_end_) out.resize(pong_at_);
        pong_at_ = out.size();
        queue_frame(kPong, payload);
        pong_end_ = out.size();
        if (!writer_.busy()) {
          auto sending = send_queued();
          (void)co_await std::move(sending);
        }
        continue;
      }
      if (h.opcode == kPong) continue;
      // Close: answer once with the relay's status code, and end the stream
      // without waiting for the relay to close the connection.
      if (payload.size() == 1) co_return end_reading(WsError::BadClosePayload);
      if (!close_sent_) {
        close_sent_ = true;
        queue_frame(kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
        if (!writer_.busy()) {
          auto sending = send_queued();
          (void)co_await std::move(sending);
        }
      }
      co_return end_reading({});
    }

    if (h.opcode == kContinuation) {
      if (!in_message_) co_return end_reading(WsError::UnexpectedContinuation);
      message_size_ += h.length;
    } else {
      if (in_message_) co_return end_reading(WsError::ExpectedContinuation);
      message_opcode_ = h.opcode;
      message_size_ = h.length;
    }
    if (h.length > kMaxFrame) co_return end_reading(WsError::FrameTooLarge);
    if (message_size_ > kMaxMessage) co_return end_reading(WsError::MessageTooLarge);
    in_message_ = !h.fin;
    deliver_ = message_opcode_ == kBinary;
    rpos_ += h.size;
    frame_left_ = h.length;
  }
}

void WsBytes::queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  const asio::const_buffer b(payload.data(), payload.size());
  queue_frame(opcode, std::span<const asio::const_buffer>(&b, 1));
}

void WsBytes::queue_frame(std::uint8_t opcode, std::span<const asio::const_buffer> payload) {
  pong_end_ = 0;  // whatever follows a Pong keeps it where it is
  const std::size_t len = total_size(payload);
  if (mask_used_ + 4 > mask_pool_.size()) {
    support::fill_random(mask_pool_);
    mask_used_ = 0;
  }
  const std::uint8_t* key = mask_pool_.data() + mask_used_;
  mask_used_ += 4;

  std::uint8_t head[kMaxHeader];
  std::size_t hn = 0;
  head[hn++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (len < 126) {
    head[hn++] = static_cast<std::uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    head[hn++] = 0x80 | 126;
    support::store_be16(head + hn, static_cast<std::uint16_t>(len));
    hn += 2;
  } else {
    head[hn++] = 0x80 | 127;
    support::store_be64(head + hn, std::uint64_t{len});
    hn += 8;
  }
  std::memcpy(head + hn, key, 4);
  hn += 4;

  support::ByteBuffer& out = writer_.queued();
  const std::size_t at = out.size();
  out.resize(at + hn + len);
  std::memcpy(out.data() + at, head, hn);
  std::uint8_t* dst = out.data() + at + hn;
  std::size_t phase = 0;
  for (const auto& b : payload) {
    phase = mask_copy(dst, static_cast<const std::uint8_t*>(b.data()), b.size(), key, phase);
    dst += b.size();
  }
}

asio::awaitable<boost::system::error_code> WsBytes::send_queued() {
  return writer_.run(LowerWrite{lower_.get()});
}

asio::awaitable<boost::system::error_code> WsBytes::write_all(std::span<const asio::const_buffer> bufs) {
  // A Pong or Close reply may be leaving: this message goes after it.
  if (writer_.busy()) {
    auto waiting = writer_.wait_idle();
    if (auto ec = co_await std::move(waiting); ec) co_return ec;
  }
  if (closed_ || (read_ended_ && !close_sent_)) co_return make_error_code(WsError::ConnectionClosed);
  if (close_sent_) co_return make_error_code(WsError::CloseSent);
  if (writer_.error()) co_return writer_.error();
  queue_frame(kBinary, bufs);
  auto sending = send_queued();
  co_return co_await std::move(sending);
}

asio::awaitable<boost::system::error_code> WsBytes::write_all(asio::const_buffer buf) {
  const std::array<asio::const_buffer, 1> one{buf};
  co_return co_await write_all(std::span<const asio::const_buffer>(one));
}

asio::awaitable<boost::system::error_code> WsBytes::flush() {
  if (writer_.busy()) {
    auto waiting = writer_.wait_idle();
    if (auto ec = co_await std::move(waiting); ec) co_return ec;
  }
  co_return writer_.error();
}

asio::awaitable<boost::system::error_code> WsBytes::shutdown() {
  if (writer_.busy()) {
    auto waiting = writer_.wait_idle();
    if (auto ec = co_await std::move(waiting); ec) co_return ec;
  }
  if (close_sent_ || closed_ || read_ended_) co_return boost::system::error_code{};
  close_sent_ = true;
  queue_frame(kClose, std::span<const std::uint8_t>{});
  auto sending = send_queued();
  co_return co_await std::move(sending);
}

void WsBytes::bound_write_stalls(std::chrono::milliseconds bound) { lower_->bound_write_stalls(bound); }

void WsBytes::close() {
  closed_ = true;
  lower_->close();
  writer_.wake();
}

}  // namespace tunnel
