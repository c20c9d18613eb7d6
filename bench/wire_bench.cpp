// Frame codec and control-message throughput: a 16 KiB data frame (the size the
// supervisor reads from a workspace at a time) and a heartbeat, each encoded and
// decoded once per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"

namespace {

void BM_DataFrame16KiB_EncodeDecode(benchmark::State& state) {
  std::vector<std::uint8_t> payload(16 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    // The writer's path: payload from a read buffer straight into the body.
    body.clear();
    // clear keeps the vector's capacity, so the buffer's memory is reused on every pass.
    wsproto::encode_frame_into(7, wsproto::FrameKind::Data, payload, body);
    auto frame = wsproto::decode_frame(body);
    benchmark::DoNotOptimize(frame);
  }
  // Counts the payload twice, once for the encode and once for the decode: 2 × 16384 = 32768 bytes
  // per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DataFrame16KiB_EncodeDecode);

void BM_DataFrame16KiB_EncodeFrame(benchmark::State& state) {
  // The frame is built once outside the loop, so only encode_frame is timed.
  wsproto::Frame frame{7, wsproto::FrameKind::Data, std::vector<std::uint8_t>(16 * 1024, 0x5a)};
  for (auto _ : state) {
    auto body = wsproto::encode_frame(frame);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 1024);
}
BENCHMARK(BM_DataFrame16KiB_EncodeFrame);

void BM_DataFrame16KiB_Decode(benchmark::State& state) {
  // Encoded once up front, so each iteration times only the decode.
  auto body = wsproto::encode_frame({7, wsproto::FrameKind::Data, std::vector<std::uint8_t>(16 * 1024, 0x5a)});
  for (auto _ : state) {
    auto frame = wsproto::decode_frame(body);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 1024);
}
BENCHMARK(BM_DataFrame16KiB_Decode);

// A fixed heartbeat with empty metrics, shared by the three heartbeat benchmarks so their timings
// compare.
wsproto::ControlMessage heartbeat() {
  return wsproto::Heartbeat{
      .daemon = wsproto::DaemonId(*wsproto::Uuid::parse("0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10")),
      .org = *wsproto::OrgId::parse("unenrolled"),
      .status = wsproto::DaemonStatus::online(),
      .tier = wsproto::IsolationTier::Container,
      .version = "0.1.0",
      .ts = 1765650000,
      .metrics = {}};
}

// The full round trip: control message to frame, frame to bytes, then back to a frame and to a
// message. No byte count is set, so only the time per iteration is reported.
void BM_Heartbeat_EncodeDecode(benchmark::State& state) {
  auto message = heartbeat();
  for (auto _ : state) {
    auto frame = wsproto::encode_control_message(message);
    auto header = wsproto::encode_frame(*frame);
    auto back = wsproto::decode_frame(header);
    auto decoded = wsproto::decode_control_message(back->payload);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_Heartbeat_EncodeDecode);

void BM_Heartbeat_Encode(benchmark::State& state) {
  auto message = heartbeat();
  for (auto _ : state) {
    auto frame = wsproto::encode_control_message(message);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_Heartbeat_Encode);

void BM_Heartbeat_Decode(benchmark::State& state) {
  // Encoded once up front; the loop decodes the payload only.
  auto frame = wsproto::encode_control_message(heartbeat());
  for (auto _ : state) {
    auto decoded = wsproto::decode_control_message(frame->payload);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_Heartbeat_Decode);

}  // namespace
