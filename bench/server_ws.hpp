// The server end of a WebSocket for the benchmarks' relay ends: client frames
// are masked, ours are not. Only what a benchmark needs: Binary and
// continuation frames, and Close as the end of the stream.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <array>
#include <cctype>
#include <string_view>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel/transport.hpp"

namespace bench {

namespace asio = boost::asio;
using boost::system::error_code;

// Server end of a WebSocket over `lower`. read_some returns unmasked payload bytes of Binary and
// continuation frames, never frame headers. write_all sends each call as one unmasked Binary
// frame. The constructor copies `early` into the front of buf_, so `early` must fit in 64 KiB;
// accept_websocket passes at most 16 KiB.
class ServerWs final : public tunnel::Transport {
 public:
  ServerWs(std::unique_ptr<tunnel::Transport> lower, std::vector<std::uint8_t> early)
      : lower_(std::move(lower)), buf_(64 * 1024) {
    if (!early.empty()) std::memcpy(buf_.data(), early.data(), early.size());
    end_ = early.size();
  }

  // Each call returns bytes from at most one frame. A frame of length 0 yields nothing and the
  // loop reads the next header.
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer out) override {
    auto* dst = static_cast<std::uint8_t*>(out.data());
    for (;;) {
      if (left_ > 0) {
        std::size_t n;
        if (pos_ < end_) {
          // Limited by left_ as well as the buffered bytes, so the next frame's header stays in
          // buf_ for the header step below.
          n = std::min<std::uint64_t>({out.size(), left_, end_ - pos_});
          std::memcpy(dst, buf_.data() + pos_, n);
          pos_ += n;
        } else {
          // Reads straight into the caller's buffer once buf_ is empty. It asks for at most left_
          // bytes, so it never takes bytes past the current frame.
          auto [ec, got] = co_await lower_->read_some(asio::buffer(dst, std::min<std::uint64_t>(out.size(), left_)));
          if (ec) co_return std::pair{ec, std::size_t{0}};
          n = got;
        }
        unmask(dst, n);
        // phase_ is the key offset of the next payload byte. For example, after 5 bytes phase_ is
        // 1, and the next byte is XORed with key_[1].
        phase_ = (phase_ + n) & 3;
        left_ -= n;
        co_return std::pair{error_code{}, n};
      }
      const std::size_t have = end_ - pos_;
      // Client frames are always taken as masked, so a header is 2 bytes, plus 2 or 8 bytes of
      // extended length, plus a 4-byte key. Before the second byte is seen, 6 is the minimum.
      std::size_t need = 6;
      if (have >= 2) {
        const std::uint8_t code = buf_[pos_ + 1] & 0x7F;
        need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + 4;
      }
      if (have < need) {
        // Moves the partial header to the front so the read below has the rest of the 64 KiB to
        // fill.
        std::memmove(buf_.data(), buf_.data() + pos_, have);
        pos_ = 0;
        end_ = have;
        auto [ec, got] = co_await lower_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
        if (ec) co_return std::pair{ec, std::size_t{0}};
        end_ += got;
        continue;
      }
      const std::uint8_t op = buf_[pos_] & 0x0F;
      std::uint64_t len = buf_[pos_ + 1] & 0x7F;
      std::size_t at = pos_ + 2;
      if (len == 126) {
        len = (std::uint64_t{buf_[at]} << 8) | buf_[at + 1];
        at += 2;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | buf_[at + i];
        at += 8;
      }
      std::memcpy(key_, buf_.data() + at, 4);
      pos_ = at + 4;
      phase_ = 0;
      // A Close frame ends the stream as eof, and its payload is left unread.
      if (op == 0x8) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
      // Text, ping, pong and any other opcode end the read with an exception.
      if (op != 0x2 && op != 0x0) throw std::runtime_error("unexpected frame");
      left_ = len;
    }
  }

  asio::awaitable<error_code> write_all(std::span<const asio::const_buffer> bufs) override {
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    // 0x82 is FIN plus the Binary opcode with no mask bit. For example, a 16388-byte write takes
    // the 126 form with two length bytes, so hn is 4.
    std::uint8_t head[10] = {0x82};
    std::size_t hn = 2;
    if (n < 126) {
      head[1] = static_cast<std::uint8_t>(n);
    } else if (n <= 0xFFFF) {
      head[1] = 126;
      head[2] = static_cast<std::uint8_t>(n >> 8);
      head[3] = static_cast<std::uint8_t>(n);
      hn = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
      hn = 10;
    }
    // The header goes in as a buffer of its own ahead of the caller's buffers, so the payload is
    // not gathered into one block.
    std::vector<asio::const_buffer> all{asio::buffer(head, hn)};
    all.insert(all.end(), bufs.begin(), bufs.end());
    co_return co_await lower_->write_all(all);
  }

  void close() override { lower_->close(); }

 private:
  // Word-wise XOR with the key, continuing at phase_.
  void unmask(std::uint8_t* p, std::size_t n) {
    // Eight bytes of the key, rotated to start at phase_, so a 64-bit word stays aligned to the
    // key. With phase_ 2 the pattern is k2 k3 k0 k1 k2 k3 k0 k1.
    std::uint8_t pattern[8];
    for (std::size_t j = 0; j < 8; ++j) pattern[j] = key_[(phase_ + j) & 3];
    std::uint64_t m;
    std::memcpy(&m, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= m;
      std::memcpy(p + i, &w, 8);
    }
    // Tail bytes use the same pattern by position, which is valid because 8 is a multiple of 4.
    for (; i < n; ++i) p[i] ^= pattern[i & 7];
  }

  std::unique_ptr<tunnel::Transport> lower_;
  // Holds header bytes and buffered payload read from lower_ but not yet consumed. The unread part
  // is [pos_, end_).
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  // Payload bytes still owed by the current frame; 0 means the next bytes are a header.
  std::uint64_t left_ = 0;
  std::uint8_t key_[4] = {};
  std::size_t phase_ = 0;
};

inline std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  std::string out(32, '\0');
  // Base64 of the 20-byte SHA-1 digest is 28 characters with padding, so 32 is enough and the
  // resize trims the rest.
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 20)));
  return out;
}

// Reads a client's upgrade request from `lower` and answers 101 Switching
// Protocols. The result owns `lower`; WebSocket bytes that came right behind
// the request stay readable through it. nullptr when the request cannot be
// read or answered.
inline asio::awaitable<std::unique_ptr<ServerWs>> accept_websocket(std::unique_ptr<tunnel::Transport> lower) {
  // A request longer than 16 KiB without a blank line is refused at 418.
  std::vector<std::uint8_t> head(16 * 1024);
  std::size_t have = 0, end = 0;
  while (end == 0) {
    if (have == head.size()) co_return nullptr;
    auto [ec, n] = co_await lower->read_some(asio::buffer(head.data() + have, head.size() - have));
    if (ec) co_return nullptr;
    have += n;
    const std::string_view seen(reinterpret_cast<const char*>(head.data()), have);
    // end points past the blank line. Any bytes after it are WebSocket data that arrived in the
    // same read.
    if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) end = at + 4;
  }
  const std::string request(reinterpret_cast<const char*>(head.data()), end);
  std::string lowered = request;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto name = lowered.find("sec-websocket-key:");
  if (name == std::string::npos) co_return nullptr;
  // 18 is the length of "sec-websocket-key:". The name is found in the lowercased copy, but the
  // value is cut from the original, so its case is kept.
  const auto k = name + 18;
  std::string key = request.substr(k, request.find("\r\n", k) - k);
  // Removes only the spaces after the colon.
  key.erase(0, key.find_first_not_of(' '));
  // Appended piece by piece: "literal" + std::string draws GCC 12's false -Wrestrict at -O3.
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  answer += "Sec-WebSocket-Accept: ";
  answer += websocket_accept(key);
  answer += "\r\n\r\n";
  const std::array<asio::const_buffer, 1> out{asio::buffer(answer)};
  if (co_await lower->write_all(out)) co_return nullptr;
  co_return std::make_unique<ServerWs>(std::move(lower),
                                       std::vector<std::uint8_t>(head.begin() + static_cast<std::ptrdiff_t>(end),
                                                                 head.begin() + static_cast<std::ptrdiff_t>(have)));
}

}  // namespace bench
