/*
 * Tests WsBytes, which carries a byte stream over WebSocket frames on top of a Transport. Local
 * helpers build unmasked server frames and unmask the client frames the adapter writes. read_all
 * drives reads through a ScriptedTransport and records the reads, the end and any replies. The
 * tests cover the read rules at many chunkings, pong coalescing behind a blocked write, the
 * message size limit, one frame per write, masking at any piece alignment, closing, bytes buffered
 * before the adapter, and reads of zero size.
 */
#include "tunnel/wsbytes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;
using testing::ScriptedTransport;

// A frame as a server sends it: unmasked.
Bytes frame(std::uint8_t opcode, const Bytes& payload, bool fin = true) {
  // The first byte is the FIN bit (0x80) plus the opcode, and the reserved bits are left clear.
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  const std::uint64_t n = payload.size();
  // Length forms: below 126 fits in the second byte. Up to 0xFFFF is 126 followed by 16 bits
  // big-endian, so 300 becomes 126, 0x01, 0x2C. Anything larger is 127 followed by 64 bits. The
  // mask bit is never set.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes binary(std::string_view s) { return frame(0x2, bytes_of(s)); }
// A header alone, announcing `length` payload bytes.
Bytes head_only(std::uint8_t opcode, std::uint64_t length, bool fin = true) {
  // This always uses the 64-bit length form, so a header can announce a length such as kMaxFrame +
  // 1 without its payload being built.
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode), 127};
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(length >> s));
  return out;
}

struct ClientFrame {
  bool fin;
  std::uint8_t opcode;
  Bytes payload;
};

// Parses exactly one masked client frame.
ClientFrame parse_client_frame(const Bytes& b) {
  // Six bytes is the smallest masked frame: two header bytes and the four-byte key.
  EXPECT_GE(b.size(), 6u);
  ClientFrame f{(b[0] & 0x80) != 0, static_cast<std::uint8_t>(b[0] & 0x0F), {}};
  // The three reserved bits must be zero.
  EXPECT_EQ(b[0] & 0x70, 0);
  EXPECT_EQ(b[1] & 0x80, 0x80) << "client frames are masked";
  std::uint64_t n = b[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (n == 127) {
    n = 0;
    // Bytes 2 to 9 hold the 64-bit length, big-endian.
    for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | b[i];
    at = 10;
  }
  // The key follows the length field, and payload byte i is XORed with key[i % 4].
  const std::uint8_t* key = b.data() + at;
  at += 4;
  EXPECT_EQ(b.size(), at + n) << "one write is exactly one frame";
  // Bounded by the buffer size as well, so a short write that already failed the size check is not
  // read past its end.
  for (std::size_t i = 0; i < n && at + i < b.size(); ++i) f.payload.push_back(b[at + i] ^ key[i % 4]);
  return f;
}

struct ReadOutcome {
  std::vector<std::string> reads;  // what each read delivered, until the first failure or end
  boost::system::error_code end;   // eof, or the failure
  bool end_repeats = false;        // a read after the end reports the end again, as eof
  std::vector<Bytes> writes;
};

// Reads until the first error, then reads once more to see whether the end is reported again.
// `script` is taken before ownership moves into `ws`, and it is read after the run, while `ws` is
// still in scope.
ReadOutcome read_all(std::deque<Bytes> chunks, std::size_t buffer) {
  asio::io_context io;
  auto lower = std::make_unique<ScriptedTransport>(std::move(chunks));
  auto* script = lower.get();
  WsBytes ws(io.get_executor(), std::move(lower));
  ReadOutcome out;
  testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buf(buffer);
    for (;;) {
      auto [ec, n] = co_await ws.read_some(asio::buffer(buf));
      if (ec) {
        out.end = ec;
        auto [again, m] = co_await ws.read_some(asio::buffer(buf));
        // A repeat counts only as eof with zero bytes, even when the first end was a protocol
        // error.
        out.end_repeats = again == asio::error::eof && m == 0;
        break;
      }
      out.reads.emplace_back(buf.data(), n);
    }
  });
  out.writes = script->writes;
  return out;
}

struct WsReadCase {
  const char* name;
  Bytes input;
  std::size_t buffer;
  std::vector<std::string> reads;
  boost::system::error_code end;
  std::vector<std::pair<std::uint8_t, std::string>> replies;  // frames written back: opcode, payload
};

TEST(WsBytes, ReadRulesHoldAtEveryChunking) {
  const auto eof = boost::system::error_code(asio::error::eof);
  // The close case expects the reply to echo only the two status bytes and drop the reason text,
  // and the frame after the Close is never delivered. 0x81 sets the mask bit, 0xC2 sets a reserved
  // bit, and 0x09 is a Ping without FIN.
  const WsReadCase cases[] = {
      {"a message read in small pieces", binary("0123456789"), 4, {"0123", "4567", "89"}, eof, {}},
      {"messages are never joined", concat({binary("abc"), binary("defgh")}), 100, {"abc", "defgh"}, eof, {}},
      {"text, ping and pong are invisible; the ping is answered",
       concat({binary("ab"), frame(0x1, bytes_of("zz")), frame(0x9, bytes_of("hi")), frame(0xA, {}), binary("cd")}),
       100,
       {"ab", "cd"},
       eof,
       {{0xA, "hi"}}},
      {"an empty message is not the end", concat({binary("ab"), binary(""), binary("cd")}), 100, {"ab", "cd"}, eof, {}},
      {"a fragmented message with a ping inside",
       concat({frame(0x2, bytes_of("ab"), false), frame(0x9, {}), frame(0x0, bytes_of("cd"))}),
       100,
       {"ab", "cd"},
       eof,
       {{0xA, ""}}},
      {"a fragmented text message is dropped whole",
       concat({frame(0x1, bytes_of("xx"), false), frame(0x0, bytes_of("yy")), binary("ok")}), 100, {"ok"}, eof, {}},
      {"close ends the stream and is answered with its code",
       concat({binary("ab"), frame(0x8, {0x03, 0xE8, 'b', 'y', 'e'}), binary("never")}),
       100,
       {"ab"},
       eof,
       {{0x8, "\x03\xe8"}}},
      {"a frame over 16 MiB", concat({binary("ab"), head_only(0x2, WsBytes::kMaxFrame + 1)}), 100, {"ab"},
       WsError::FrameTooLarge, {}},
      {"a masked server frame", Bytes{0x82, 0x81, 1, 2, 3, 4, 5}, 100, {}, WsError::MaskedFrame, {}},
      {"a reserved bit", Bytes{0xC2, 0x00}, 100, {}, WsError::ReservedBits, {}},
      {"an unknown opcode", Bytes{0x83, 0x00}, 100, {}, WsError::UnknownOpcode, {}},
      {"a fragmented ping", Bytes{0x09, 0x00}, 100, {}, WsError::BadControlFrame, {}},
      {"a continuation with nothing to continue", frame(0x0, bytes_of("x")), 100, {}, WsError::UnexpectedContinuation,
       {}},
      {"a new message inside a fragmented one", concat({frame(0x2, bytes_of("a"), false), binary("b")}), 100, {"a"},
       WsError::ExpectedContinuation, {}},
      {"the connection ends inside a frame", Bytes{0x82, 0x05, 'a', 'b'}, 100, {"ab"}, WsError::TruncatedFrame, {}},
      {"the connection ends inside a header", concat({binary("ab"), Bytes{0x82}}), 100, {"ab"},
       WsError::TruncatedFrame, {}},
  };
  for (const auto& c : cases) {
    // Every case is replayed at chunk sizes 1, 2, 3, 7 and the whole input. The max() keeps the
    // step from being 0, which would make split loop without end.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(step));
      const ReadOutcome out = read_all(ScriptedTransport::split(c.input, std::max<std::size_t>(step, 1)), c.buffer);
      // Chunking may cut a delivered message into more reads; joined, they are the same.
      std::string joined, expected;
      for (const auto& r : out.reads) joined += r;
      for (const auto& r : c.reads) expected += r;
      EXPECT_EQ(joined, expected);
      // Exact read boundaries are asserted only for a single chunk, since a short chunk can make a
      // read return part of a message.
      if (step == c.input.size()) {
        EXPECT_EQ(out.reads, c.reads);
      }
      EXPECT_EQ(out.end, c.end) << out.end.message();
      EXPECT_TRUE(out.end_repeats);
      // ASSERT so that out.writes is never indexed past its end.
      ASSERT_EQ(out.writes.size(), c.replies.size());
      for (std::size_t i = 0; i < c.replies.size(); ++i) {
        const ClientFrame f = parse_client_frame(out.writes[i]);
        EXPECT_EQ(f.opcode, c.replies[i].first);
        EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), c.replies[i].second);
      }
    }
  }
}

// Reads come from a script; the first write is held until release(), as on a
// socket the relay has stopped reading, and later ones complete at once.
class HeldWrites final : public Transport {
 public:
  HeldWrites(asio::io_context& io, std::deque<Bytes> chunks)
      : script_(std::move(chunks)), gate_(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    return script_.read_some(buf);
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> bufs) override {
    // The write is recorded before it blocks, so the held frame shows in writes() at once.
    auto recording = script_.write_all(bufs);
    (void)co_await std::move(recording);
    if (held_) {
      // The flag is cleared before waiting, so only the first write is ever held.
      held_ = false;
      (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Success is returned even though the wait ended by cancellation; as_tuple keeps that
    // cancellation from throwing.
    co_return boost::system::error_code{};
  }
  void close() override {}

  void release() { gate_.cancel(); }
  const std::vector<Bytes>& writes() const { return script_.writes; }

 private:
  ScriptedTransport script_;
  asio::steady_timer gate_;
  bool held_ = true;
};

// A relay that pings while it reads nothing: behind the blocked write only the
// latest Pong waits, reading goes on (the data behind the Pings arrives), and
// once the write completes that Pong leaves with the latest Ping's payload.
TEST(WsBytes, PingsBehindABlockedWriteQueueOnlyTheLatestPong) {
  // All 3000 Pings are read while the data write is still held.
  constexpr int kPings = 3000;
  asio::io_context io;
  std::deque<Bytes> chunks;
  for (int i = 0; i < kPings; ++i) chunks.push_back(frame(0x9, bytes_of("ping-" + std::to_string(i))));
  chunks.push_back(binary("after"));
  auto lower = std::make_unique<HeldWrites>(io, std::move(chunks));
  auto* held = lower.get();
  WsBytes ws(io.get_executor(), std::move(lower));
  bool wrote = false;
  std::string got;
  std::size_t queued = 0;
  // The writer is spawned first, so its frame is the write that gets held.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto writing = ws.write_all(asio::buffer("data", 4));
    wrote = !co_await std::move(writing);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    char buf[16];
    auto reading = ws.read_some(asio::buffer(buf));
    auto [ec, n] = co_await std::move(reading);
    EXPECT_FALSE(ec) << ec.message();
    got.assign(buf, n);
    // Sampled while the first write is still held, so it measures the output waiting behind it.
    queued = ws.queued_bytes();
    held->release();
  }, asio::detached);
  // run() returns once both coroutines finish: the reader releases the gate, the data write
  // completes, and then the waiting Pong is sent.
  io.run();
  EXPECT_EQ(got, "after");
  EXPECT_TRUE(wrote);
  // One Pong of a 9-byte payload: a 6-byte header and the payload.
  EXPECT_EQ(queued, 6u + 9u);
  // Exactly two writes, the data and one Pong, rather than a Pong for each Ping.
  ASSERT_EQ(held->writes().size(), 2u);
  EXPECT_EQ(parse_client_frame(held->writes()[0]).payload, bytes_of("data"));
  const ClientFrame pong = parse_client_frame(held->writes()[1]);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, bytes_of("ping-" + std::to_string(kPings - 1)));
}

TEST(WsBytes, AMessageOver64MiBFails) {
  // Five 16 MiB fragments: the fifth passes the message limit.
  std::deque<Bytes> chunks;
  const Bytes payload(WsBytes::kMaxFrame, 0x5A);
  for (int i = 0; i < 5; ++i) {
    // The first fragment is binary, the rest are continuations, and only the fifth has FIN. Each
    // header is its own chunk, followed by a full kMaxFrame payload.
    chunks.push_back(head_only(i == 0 ? 0x2 : 0x0, payload.size(), i == 4));
    chunks.push_back(payload);
  }
  const ReadOutcome out = read_all(std::move(chunks), 1 << 20);
  std::size_t delivered = 0;
  for (const auto& r : out.reads) delivered += r.size();
  // Every byte up to the message limit is delivered before the error ends the stream.
  EXPECT_EQ(delivered, WsBytes::kMaxMessage);
  EXPECT_EQ(out.end, make_error_code(WsError::MessageTooLarge));
  EXPECT_TRUE(out.end_repeats);
}

TEST(WsBytes, EachWriteIsOneBinaryFrame) {
  asio::io_context io;
  auto lower = std::make_unique<ScriptedTransport>();
  auto* script = lower.get();
  WsBytes ws(io.get_executor(), std::move(lower));
  Bytes big(70000);
  // Multiplying by 31 and truncating to a byte gives a varying pattern, so a misplaced or wrongly
  // masked byte shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  const Bytes head = bytes_of("head"), tail = bytes_of("-tail");
  testing::run(io, [&]() -> asio::awaitable<void> {
    // An empty write still sends a frame: final, binary, with an empty payload.
    EXPECT_FALSE(co_await ws.write_all(asio::const_buffer()));
    EXPECT_FALSE(co_await ws.write_all(asio::buffer(big)));
    const std::array<asio::const_buffer, 2> two{asio::buffer(head), asio::buffer(tail)};
    EXPECT_FALSE(co_await ws.write_all(two));
    EXPECT_FALSE(co_await ws.flush());
  });
  // Three frames for three writes; flush adds no frame of its own.
  ASSERT_EQ(script->writes.size(), 3u);
  const ClientFrame empty = parse_client_frame(script->writes[0]);
  EXPECT_TRUE(empty.fin);
  EXPECT_EQ(empty.opcode, 0x2);
  EXPECT_TRUE(empty.payload.empty());
  const ClientFrame whole = parse_client_frame(script->writes[1]);
  // 70,000 is above 0xFFFF, so the 16-bit length form cannot hold it.
  EXPECT_EQ(script->writes[1][1] & 0x7F, 127) << "70,000 bytes take the 64-bit length";
  EXPECT_EQ(whole.payload, big);
  // The two buffers are gathered into one frame, not sent as two.
  EXPECT_EQ(parse_client_frame(script->writes[2]).payload, bytes_of("head-tail"));
}

// A message gathered from pieces whose sizes and offsets leave every key
// phase and every step of the masking loop (wide blocks, single blocks, a
// byte tail) at every position: the payload reads back intact.
TEST(WsBytes, MaskingHoldsForEveryPieceSizeAndOffset) {
  Bytes source(700);
  // i * 131 + 7 truncated to a byte gives a pattern that does not repeat every four bytes, so a
  // wrong key phase changes the result.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Each list gives consecutive piece sizes. The largest total, 600 with offset 3, stays inside
  // the 700-byte source.
  const std::vector<std::vector<std::size_t>> cuts = {
      {1},   {3},    {15},      {16},         {17},          {63},          {64},
      {65},  {127},  {1, 66},   {2, 64, 3},   {3, 17, 45},   {5, 80, 1, 130}, {7, 7, 7, 7, 7, 200},
      {255}, {300, 1, 299},
  };
  for (const auto& sizes : cuts) {
    // The offsets shift the pieces' start addresses, so each piece starts at a different
    // alignment.
    for (std::size_t offset : {0u, 1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", first piece " << sizes.front() << " of "
                                        << sizes.size());
      asio::io_context io;
      auto lower = std::make_unique<ScriptedTransport>();
      auto* script = lower.get();
      WsBytes ws(io.get_executor(), std::move(lower));
      std::vector<asio::const_buffer> pieces;
      Bytes expected;
      std::size_t at = offset;
      for (std::size_t n : sizes) {
        pieces.emplace_back(source.data() + at, n);
        expected.insert(expected.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                        source.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
      testing::run(io, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ws.write_all(pieces));
      });
      ASSERT_EQ(script->writes.size(), 1u);
      EXPECT_EQ(parse_client_frame(script->writes[0]).payload, expected);
    }
  }
}

TEST(WsBytes, ClosingRules) {
  // One io_context serves all three blocks; testing::run restarts it before each run.
  asio::io_context io;
  {
    // Our own Close: sent once, without a status code; writes then fail.
    auto lower = std::make_unique<ScriptedTransport>();
    auto* script = lower.get();
    WsBytes ws(io.get_executor(), std::move(lower));
    testing::run(io, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await ws.shutdown());
      // The second shutdown succeeds without sending anything, which is why exactly one write is
      // expected.
      EXPECT_FALSE(co_await ws.shutdown());
      EXPECT_EQ(co_await ws.write_all(asio::buffer("x", 1)), make_error_code(WsError::CloseSent));
    });
    ASSERT_EQ(script->writes.size(), 1u);
    const ClientFrame close = parse_client_frame(script->writes[0]);
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_TRUE(close.payload.empty());
  }
  {
    // The relay's Close: reads end, shutdown and flush succeed, writes fail.
    auto lower = std::make_unique<ScriptedTransport>(std::deque<Bytes>{frame(0x8, {})});
    WsBytes ws(io.get_executor(), std::move(lower));
    testing::run(io, [&]() -> asio::awaitable<void> {
      char buf[8];
      auto [ec, n] = co_await ws.read_some(asio::buffer(buf));
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_FALSE(co_await ws.flush());
      EXPECT_FALSE(co_await ws.shutdown());
      // EXPECT_TRUE because the write must fail after the relay's Close; the test does not pin the
      // error code.
      EXPECT_TRUE(co_await ws.write_all(asio::buffer("x", 1)));
    });
  }
  {
    // A failed write is reported, and so is every later one.
    auto lower = std::make_unique<ScriptedTransport>();
    // Set before ownership moves into ws, so every write the adapter makes gets this error back.
    lower->write_error = asio::error::connection_reset;
    WsBytes ws(io.get_executor(), std::move(lower));
    testing::run(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await ws.write_all(asio::buffer("x", 1)), asio::error::connection_reset);
      // The failure sticks: a later write and a flush report the same error.
      EXPECT_EQ(co_await ws.write_all(asio::buffer("y", 1)), asio::error::connection_reset);
      EXPECT_EQ(co_await ws.flush(), asio::error::connection_reset);
    });
  }
}

TEST(WsBytes, BytesBufferedBeforeTheAdapterAreReadFirst) {
  asio::io_context io;
  // The early bytes hold a whole "early" frame and the start of another that announces 4 payload
  // bytes with only 'l' present. The transport supplies the rest, so one frame spans both sources
  // and reads "late".
  const Bytes early = concat({binary("early"), Bytes{0x82, 0x04, 'l'}});
  auto lower = std::make_unique<ScriptedTransport>(std::deque<Bytes>{bytes_of("ate")});
  WsBytes ws(io.get_executor(), std::move(lower), early);
  std::string got;
  testing::run(io, [&]() -> asio::awaitable<void> {
    char buf[16];
    for (;;) {
      auto [ec, n] = co_await ws.read_some(asio::buffer(buf));
      if (ec) break;
      got.append(buf, n);
    }
  });
  EXPECT_EQ(got, "earlylate");
}

// A zero-size read returns at once with nothing, wherever the stream stands
// (before any frame, inside a frame's payload) and takes no bytes: the next
// read gets the whole payload. The child process is stopped by an alarm if a
// read never returns.
TEST(WsBytesDeathTest, ZeroSizeReadReturnsAtOnce) {
  // The "threadsafe" style runs the death test in a freshly started copy of the test binary. If a
  // read hangs, the alarm's signal kills the child, which then does not exit with 0, and the test
  // fails.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);
        asio::io_context io;
        auto lower = std::make_unique<ScriptedTransport>(std::deque<Bytes>{binary("hello")});
        WsBytes ws(io.get_executor(), std::move(lower));
        std::string got;
        bool ok = true;
        char spare[1];
        const asio::mutable_buffer empty(spare, 0);
        testing::run(io, [&]() -> asio::awaitable<void> {
          // This zero-size read comes before any frame header has been read.
          auto [ec0, n0] = co_await ws.read_some(empty);
          ok = ok && !ec0 && n0 == 0;
          char one[1];
          // Reads one byte and leaves 4 payload bytes pending, so the next empty read is inside
          // the frame.
          auto [ec1, n1] = co_await ws.read_some(asio::buffer(one));  // now inside the frame
          got.append(one, n1);
          ok = ok && !ec1;
          auto [ec2, n2] = co_await ws.read_some(empty);
          ok = ok && !ec2 && n2 == 0;
          char rest[16];
          // This read must get the remaining "ello", proving the empty reads took nothing.
          auto [ec3, n3] = co_await ws.read_some(asio::buffer(rest));
          got.append(rest, n3);
          ok = ok && !ec3;
        });
        std::_Exit(ok && got == "hello" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tunnel
