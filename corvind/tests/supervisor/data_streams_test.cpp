#include "corvind/supervisor/data_streams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/stream.hpp"
#include "wsproto/frame.hpp"

namespace {

using corvind::supervisor::RecordScan;
using corvind::supervisor::scan_records;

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
// last data header is kept from call to call.
TEST(ScanRecords, PayloadsInOrderAtEveryCut) {
  using K = wsproto::FrameKind;
  std::vector<std::uint8_t> stream;
  for (const auto& r : {record(K::Data, "hello "), record(K::Ping, "ignored"), record(K::Data, ""),
                        record(K::Event, "{}"), record(K::Data, std::string(40000, 'x')), record(K::Data, "!"),
                        record(K::Close, ""), record(K::Data, "after close")})
    stream.insert(stream.end(), r.begin(), r.end());
  const std::string want = "hello " + std::string(40000, 'x') + "!";
  for (bool keep_header : {false, true})
  for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 64 || stream.size() - cut < 64) ? 1 : 997) {
    // The first `cut` bytes arrive, then the rest, as relay_to_workspace sees them.
    std::string got;
    std::string header;
    std::string* kept = keep_header ? &header : nullptr;
    std::vector<std::uint8_t> buf(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<boost::asio::const_buffer> payloads;
    RecordScan first = scan_records(buf, payloads, kept);
    got += joined(payloads);
    ASSERT_FALSE(first.end && cut < stream.size() - record(K::Data, "after close").size()) << cut;
    if (!first.end) {
      ASSERT_GE(first.need, 4u);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(first.used));
      buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
      payloads.clear();
      const RecordScan second = scan_records(buf, payloads, kept);
      got += joined(payloads);
      EXPECT_TRUE(second.end) << cut;
    }
    EXPECT_EQ(got, want) << "cut at " << cut;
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
    const RecordScan r = scan_records(in, payloads);
    EXPECT_EQ(joined(payloads), "kept") << c.what;
    EXPECT_EQ(r.end, c.end) << c.what;
    if (!c.end) {
      EXPECT_EQ(r.used, ok.size()) << c.what;
      EXPECT_EQ(r.need, c.need) << c.what;
    }
  }
}

}  // namespace
