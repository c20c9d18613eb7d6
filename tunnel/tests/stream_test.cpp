#include "tunnel/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "mux_testing.hpp"

namespace {

using namespace tunnel_test;
using boost::system::error_code;
using tunnel::TunnelError;
using wsproto::Frame;
using wsproto::FrameKind;

// A byte stream that replays scripted input, then reports end of file, and
// records what is written to it and the largest read it was asked for.
struct ScriptedStream {
  using executor_type = asio::any_io_executor;
  asio::any_io_executor ex;
  std::vector<std::uint8_t> in;
  std::size_t pos = 0;
  std::size_t largest_read = 0;
  std::vector<std::uint8_t> out;

  executor_type get_executor() const { return ex; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) {
          largest_read = std::max(largest_read, b.size());
          std::size_t n = std::min(b.size(), in.size() - pos);
          if (n > 0) std::memcpy(b.data(), in.data() + pos, n);
          pos += n;
          error_code ec = n == 0 && b.size() > 0 ? error_code(asio::error::eof) : error_code();
          asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, tunnel::mux::first_mutable(bufs));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, asio::const_buffer b) {
          auto p = static_cast<const std::uint8_t*>(b.data());
          out.insert(out.end(), p, p + b.size());
          asio::post(ex, [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code(), n); });
        },
        token, tunnel::mux::first_const(bufs));
  }
};

std::vector<std::uint8_t> be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame whose encoding is exactly `size` bytes.
Frame frame_of_encoded_size(std::size_t size) {
  Frame f{.stream = 3, .kind = FrameKind::Data, .payload = {}};
  const std::size_t header = wsproto::encoded_frame_size(3, FrameKind::Data, 0);
  f.payload.assign(size - header, 0x5a);
  return f;
}

// What reading one record from these bytes gives: "none", "frame", or the error's message.
struct ReadCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string want;
};

TEST(StreamFraming, ReadOutcomes) {
  const Frame small{.stream = 1, .kind = FrameKind::Event, .payload = {'h', 'i'}};
  const auto body = wsproto::encode_frame(small);
  const ReadCase cases[] = {
      {"clean end", {}, "none"},
      {"1 prefix byte", {0}, "none"},
      {"2 prefix bytes", {0, 0}, "none"},
      {"3 prefix bytes", {0, 0, 1}, "none"},
      {"end inside the body", cat(be32(10), {1, 2, 3}), "io error: early eof"},
      {"zero prefix", be32(0), "wsproto error: truncated frame: need 4 bytes, have 0"},
      {"over the cap", cat(be32(16 * 1024 * 1024 + 1), {1, 2, 3}), "wsproto error: frame exceeds stream cap"},
      {"undecodable body", cat(be32(5), {1, 0, 0, 0, '{'}), ""},
      {"one record", cat(be32(static_cast<std::uint32_t>(body.size())), body), "frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
    ScriptedStream s{ex, c.bytes};
      auto r = co_await tunnel::stream::read_frame(s);
      if (c.want == "none") {
        EXPECT_TRUE(r && !*r);
      } else if (c.want == "frame") {
        CO_ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, small);
      } else if (c.want.empty()) {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TunnelError::Kind::Proto) << r.error().message();
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
      }
      // A refused prefix is the last thing read: the body stays unread.
      if (std::string_view(c.name) == "over the cap") {
        EXPECT_EQ(s.pos, 4u);
      }
    });
  }
}

// A peer that declares 16 MiB and sends a few bytes costs a small buffer, not
// the declared length.
TEST(StreamFraming, BodyBufferGrowsWithTheBytes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedStream s{ex, cat(be32(16 * 1024 * 1024), {1, 2, 3, 4})};
    auto r = co_await tunnel::stream::read_frame(s);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error: early eof");
    EXPECT_LE(s.largest_read, 64u * 1024);
  });
}

TEST(StreamFraming, CapIsInclusiveOnBothSides) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto at_cap = frame_of_encoded_size(16 * 1024 * 1024);
    ScriptedStream w{ex, {}};
    auto ok = co_await tunnel::stream::write_frame(w, at_cap);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(w.out.size(), 4u + 16 * 1024 * 1024);
    EXPECT_EQ(std::vector<std::uint8_t>(w.out.begin(), w.out.begin() + 4), be32(16 * 1024 * 1024));

    // ...and reads back whole.
    ScriptedStream r{ex, std::move(w.out)};
    auto back = co_await tunnel::stream::read_frame(r);
    CO_ASSERT_TRUE(back && *back);
    EXPECT_TRUE(**back == at_cap);

    ScriptedStream over{ex, {}};
    auto refused = co_await tunnel::stream::write_frame(over, frame_of_encoded_size(16 * 1024 * 1024 + 1));
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TunnelError::proto("frame exceeds stream cap"));
    EXPECT_TRUE(over.out.empty());
  }, 1, std::chrono::seconds(120));  // 16 MiB each way: 12 s alone under ThreadSanitizer
}

TEST(StreamFraming, PrefixIsBigEndianBeforeTheEncodedFrame) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedStream w{ex, {}};
    const auto f = frame_of_encoded_size(37);
    CO_ASSERT_TRUE(co_await tunnel::stream::write_frame(w, f));
    EXPECT_EQ(w.out, cat({0, 0, 0, 0x25}, wsproto::encode_frame(f)));
  });
}

// Bytes before the priming byte is read, and the error expected ("" none).
struct PrimingCase {
  std::vector<std::uint8_t> bytes;
  std::string want;
};

TEST(StreamFraming, PrimingByte) {
  const Frame f{.stream = 0, .kind = FrameKind::Ping, .payload = {}};
  const auto body = wsproto::encode_frame(f);
  const PrimingCase cases[] = {
      {{}, "io error: early eof"},
      {be32(10), "mux error: unexpected stream priming byte"},
      {cat(cat({0xA5}, be32(static_cast<std::uint32_t>(body.size()))), body), ""},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
    ScriptedStream s{ex, c.bytes};
      auto r = co_await tunnel::stream::expect_priming_byte(s);
      if (!c.want.empty()) {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        co_return;
      }
      CO_ASSERT_TRUE(r);
      // The first record after the byte follows directly.
      auto next = co_await tunnel::stream::read_frame(s);
      CO_ASSERT_TRUE(next && *next);
      EXPECT_EQ(**next, f);
    });
  }
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedStream w{ex, {}};
    CO_ASSERT_TRUE(co_await tunnel::stream::write_priming_byte(w));
    EXPECT_EQ(w.out, std::vector<std::uint8_t>{0xA5});
  });
}

awaitable<void> send_all(tunnel::MuxStream* s, std::vector<Frame> frames) {
  CO_ASSERT_TRUE(co_await tunnel::stream::write_priming_byte(*s));
  for (const auto& f : frames) CO_ASSERT_TRUE(co_await tunnel::stream::send_frame(*s, f));
  EXPECT_FALSE(co_await s->shutdown());
}

awaitable<void> receive_all(tunnel::Mux server, tunnel::MuxStream* a, std::vector<Frame> frames) {
  auto b = co_await server.accept();
  CO_ASSERT_TRUE(b);
  CO_ASSERT_TRUE(co_await tunnel::stream::expect_priming_byte(*b));
  auto [rd, wr] = std::move(*b).split();
  for (const auto& f : frames) {
    auto r = co_await tunnel::stream::read_frame(rd);
    CO_ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, f);
  }
  auto end = co_await tunnel::stream::read_frame(rd);
  EXPECT_TRUE(end && !*end);
  CO_ASSERT_TRUE(co_await tunnel::stream::write_frame(wr, frames[3]));
  auto back = co_await tunnel::stream::recv_frame(*a);
  CO_ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, frames[3]);
}

std::vector<std::uint8_t> record(wsproto::FrameKind kind, std::string_view payload) {
  auto r = tunnel::stream::detail::encode_record(
      wsproto::Frame{7, kind, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  return *r;
}

std::string joined(const std::vector<boost::asio::const_buffer>& payloads) {
  std::string s;
  for (const auto& b : payloads) s.append(static_cast<const char*>(b.data()), b.size());
  return s;
}

// Whatever the bytes of a stream are cut into, the payloads that reach the
// workspace are the data frames' in order, nothing after a close frame, and
// nothing of a record before its last byte has arrived; the same when the
// last data header is kept from call to call, and when records larger than
// the caller can hold go on in pieces as they arrive (never more held than
// that).
TEST(ScanRecords, PayloadsInOrderAtEveryCut) {
  using K = wsproto::FrameKind;
  std::vector<std::uint8_t> stream;
  for (const auto& r : {record(K::Data, "hello "), record(K::Ping, "ignored"), record(K::Data, ""),
                        record(K::Event, "{}"), record(K::Data, std::string(40000, 'x')), record(K::Data, "!"),
                        record(K::Close, ""), record(K::Data, "after close")})
    stream.insert(stream.end(), r.begin(), r.end());
  const std::string want = "hello " + std::string(40000, 'x') + "!";
  struct Mode {
    bool keep_state;
    std::size_t hold;
  };
  for (const Mode mode : {Mode{false, SIZE_MAX}, Mode{true, SIZE_MAX}, Mode{true, 1000}})
  for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 64 || stream.size() - cut < 64) ? 1 : 997) {
    // The first `cut` bytes arrive, then the rest, as relay_to_workspace sees them.
    std::string got;
    tunnel::stream::RecordScanState state;
    tunnel::stream::RecordScanState* kept = mode.keep_state ? &state : nullptr;
    std::vector<std::uint8_t> buf(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<boost::asio::const_buffer> payloads;
    tunnel::stream::RecordScan first = tunnel::stream::scan_records(buf, payloads, kept, mode.hold);
    got += joined(payloads);
    ASSERT_FALSE(first.end && cut < stream.size() - record(K::Data, "after close").size()) << cut;
    if (!first.end) {
      ASSERT_TRUE(first.need >= 4u || state.passing > 0) << cut;
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(first.used));
      if (mode.hold != SIZE_MAX) {
        ASSERT_LE(buf.size(), mode.hold) << cut;
      }
      buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
      payloads.clear();
      const tunnel::stream::RecordScan second = tunnel::stream::scan_records(buf, payloads, kept, mode.hold);
      got += joined(payloads);
      EXPECT_TRUE(second.end) << cut;
    }
    EXPECT_EQ(got, want) << "cut at " << cut << " hold " << mode.hold;
  }
}

TEST(ScanRecords, EndsAtBadInputAfterThePayloadsBeforeIt) {
  using K = wsproto::FrameKind;
  const auto ok = record(K::Data, "kept");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
    bool end;
    std::size_t need;
  };
  const std::vector<Case> cases = {
      // Over the 16 MiB cap: nothing after it can be trusted.
      {"oversized", {0x01, 0x00, 0x00, 0x01}, true, 0},
      // A body whose header length runs past its end.
      {"unreadable", {0x00, 0x00, 0x00, 0x04, 0xff, 0x00, 0x00, 0x00}, true, 0},
      // A large record not yet complete: its whole size is known.
      {"incomplete", {0x00, 0x01, 0x00, 0x00, 0x01}, false, 4 + 0x10000},
      // Part of a prefix.
      {"prefix", {0x00, 0x00}, false, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> in = ok;
    in.insert(in.end(), c.tail.begin(), c.tail.end());
    std::vector<boost::asio::const_buffer> payloads;
    const tunnel::stream::RecordScan r = tunnel::stream::scan_records(in, payloads);
    EXPECT_EQ(joined(payloads), "kept") << c.what;
    EXPECT_EQ(r.end, c.end) << c.what;
    if (!c.end) {
      EXPECT_EQ(r.used, ok.size()) << c.what;
      EXPECT_EQ(r.need, c.need) << c.what;
    }
  }
}

// Records over a real multiplexed stream (whole and split), both directions.
TEST(StreamFraming, SendAndReceiveOverMuxStreams) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, server] = mux_pair(co_await asio::this_coro::executor);
    auto a = co_await client.open_stream();
    CO_ASSERT_TRUE(a);
    std::vector<Frame> frames;
    for (std::uint32_t i = 0; i < 20; ++i)
      frames.push_back(Frame{.stream = i, .kind = FrameKind::Data, .payload = pattern(i * 7919, i)});
    auto sender = send_all(&*a, frames);
    auto receiver = receive_all(server, &*a, frames);
    co_await (std::move(sender) && std::move(receiver));
  });
}

}  // namespace
