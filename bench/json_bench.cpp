// Typed decoding with our JSON reader next to Boost.JSON's untyped parse of the
// same bytes: a heartbeat control message (internally tagged: its members are
// collected, then read) and a 64 KiB byte-array body.
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wsproto/ids.hpp"
#include "wsproto/json.hpp"

namespace json = wsproto::json;

namespace {

// The sample heartbeat, whose members appear in the same order as kHbFields and which nests a
// status object and a metrics object; it is also decoded once before timing to make sure the typed
// path accepts it.
const std::string kHeartbeat =
    R"({"op":"heartbeat","daemon":"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10","org":"acme","status":{"state":"online"},)"
    R"("tier":"container","version":"0.1.0","ts":1765650000,"metrics":{"cpu_pct":12.5,"mem_used_bytes":123456789,)"
    R"("mem_total_bytes":17179869184,"disk_free_bytes":987654321,"running_workspaces":3}})";

// Builds "[v0,v1,...]" with 65536 decimal elements, each (i * 131) & 0xFF so every value stays in
// 0..255; for example i = 2 gives 262 & 255 = 6, and a comma is added only before elements after
// the first.
std::string byte_array_body() {
  std::string s = "[";
  for (std::size_t i = 0; i < 64 * 1024; ++i) {
    if (i) s += ',';
    s += std::to_string((i * 131) & 0xFF);
  }
  return s + "]";
}

// status and tier store the index of the matched entry in kStates and kTiers rather than a name,
// and detail is filled only when the status carries content.
struct Heartbeat {
  wsproto::DaemonId daemon;
  std::optional<wsproto::OrgId> org;
  std::size_t status = 0;
  std::string detail;
  std::size_t tier = 0;
  std::string version;
  std::int64_t ts = 0;
  float cpu = 0;
  std::uint64_t used = 0, total = 0, disk = 0;
  std::uint32_t running = 0;
};

constexpr std::string_view kOps[] = {"heartbeat", "open_workspace", "workspace_opened", "close_workspace", "ping"};
constexpr json::InternalEnumSpec kControl{"op", "internally tagged enum ControlMessage", kOps};
// The position of each name here is the field index f that the switch in decode_heartbeat
// receives, with 0 for daemon up to 6 for metrics, which the switch reaches through default;
// reordering or adding a name means changing both places.
constexpr json::FieldSpec kHbFields[] = {{"daemon"}, {"org"}, {"status"}, {"tier"}, {"version"}, {"ts"}, {"metrics"}};
constexpr json::RecordSpec kHb{"struct Heartbeat", kHbFields};
constexpr json::FieldSpec kMetricFields[] = {
    {"cpu_pct"}, {"mem_used_bytes"}, {"mem_total_bytes"}, {"disk_free_bytes"}, {"running_workspaces"}};
constexpr json::RecordSpec kMetrics{"struct ResourceMetrics", kMetricFields};
constexpr json::AdjacentVariant kStates[] = {{"provisioning", "Provisioning", true},
                                             {"online", "Online", true},
                                             {"degraded", "Degraded", false},
                                             {"untrusted", "Untrusted", true},
                                             {"offline", "Offline", true}};
constexpr json::AdjacentEnumSpec kStatus{"state", "detail", "DaemonStatus", "adjacently tagged enum DaemonStatus",
                                         kStates};
constexpr std::string_view kTiers[] = {"micro_vm", "container", "process"};

// Each nested callback returns Result<void>; helper results that carry a value are rewrapped with
// std::unexpected, so the first error travels out through every level. hb is filled in place and
// returned only if the whole decode succeeds.
json::Result<Heartbeat> decode_heartbeat(std::string_view in) {
  Heartbeat hb;
  auto r = json::decode(in, [&](json::Value& v) {
    // The tag index is ignored, so whatever op value is accepted, the remaining members are read
    // as a Heartbeat record.
    return v.read_internally_tagged(kControl, [&](std::size_t, json::Value& rest) {
      return rest.read_record(kHb, [&](std::size_t f, json::Value& x) -> json::Result<void> {
        switch (f) {
          case 0: {
            auto d = wsproto::read_daemon_id(x);
            if (!d) return std::unexpected(d.error());
            hb.daemon = *d;
            return {};
          }
          case 1: {
            auto o = wsproto::read_org_id(x);
            if (!o) return std::unexpected(o.error());
            hb.org = std::move(*o);
            return {};
          }
          case 2:
            return x.read_adjacently_tagged(kStatus, [&](std::size_t s, json::Value* c) -> json::Result<void> {
              hb.status = s;
              // A null content pointer counts as success and leaves detail as it was.
              return c ? c->read_string(hb.detail) : json::Result<void>{};
            });
          case 3: {
            auto t = x.read_unit_enum(kTiers);
            if (!t) return std::unexpected(t.error());
            hb.tier = *t;
            return {};
          }
          case 4: return x.read_string(hb.version);
          case 5: return x.read_i64(hb.ts);
          // Index 6, metrics, is itself a record whose indices follow kMetricFields, with default
          // standing for running_workspaces at index 4.
          default:
            return x.read_record(kMetrics, [&](std::size_t m, json::Value& y) -> json::Result<void> {
              switch (m) {
                case 0: return y.read_f32(hb.cpu);
                case 1: return y.read_u64(hb.used);
                case 2: return y.read_u64(hb.total);
                case 3: return y.read_u64(hb.disk);
                default: return y.read_u32(hb.running);
              }
            });
        }
      });
    });
  });
  if (!r) return std::unexpected(r.error());
  return hb;
}

void BM_Heartbeat_OurTypedDecode(benchmark::State& state) {
  // Checking before the loop keeps a decoder that fails fast from being reported as a fast result.
  if (!decode_heartbeat(kHeartbeat)) state.SkipWithError("heartbeat does not decode");
  for (auto _ : state) {
    auto hb = decode_heartbeat(kHeartbeat);
    benchmark::DoNotOptimize(hb);
  }
  // Bytes per iteration times iterations lets the framework report throughput that can be compared
  // between the typed and Boost.JSON rows.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeartbeat.size()));
}
BENCHMARK(BM_Heartbeat_OurTypedDecode);

void BM_Heartbeat_BoostJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(kHeartbeat);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeartbeat.size()));
}
BENCHMARK(BM_Heartbeat_BoostJsonParse);

void BM_Bytes64KiB_OurTypedDecode(benchmark::State& state) {
  // The body is built once, outside the timed loop; out lives across iterations, and the check
  // after the loop reads what the last iteration left in it.
  const std::string body = byte_array_body();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto r = json::decode(body, [&](json::Value& v) { return v.read_bytes(out); });
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  // 64 * 1024 is the element count that byte_array_body writes.
  if (out.size() != 64 * 1024) state.SkipWithError("byte array does not decode");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Bytes64KiB_OurTypedDecode);

void BM_Bytes64KiB_BoostJsonParse(benchmark::State& state) {
  const std::string body = byte_array_body();
  for (auto _ : state) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Bytes64KiB_BoostJsonParse);

// The same parse with a parser object and memory reused between documents,
// Boost.JSON's fastest way to read many documents.
void BM_Bytes64KiB_BoostJsonReusedParser(benchmark::State& state) {
  const std::string body = byte_array_body();
  // The parser is reused across iterations while each iteration gets a fresh monotonic_resource; v
  // is declared after mr, so it is destroyed first, and the resource then frees the whole document
  // at once.
  boost::json::parser p;
  for (auto _ : state) {
    boost::json::monotonic_resource mr;
    p.reset(&mr);
    p.write(body);
    auto v = p.release();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Bytes64KiB_BoostJsonReusedParser);

void BM_Heartbeat_BoostJsonReusedParser(benchmark::State& state) {
  boost::json::parser p;
  // The 4096-byte stack buffer is the resource's first block, so a document as small as the
  // heartbeat may be parsed without heap allocation; larger needs go to further blocks.
  unsigned char buf[4096];
  for (auto _ : state) {
    boost::json::monotonic_resource mr(buf, sizeof buf);
    p.reset(&mr);
    p.write(kHeartbeat);
    auto v = p.release();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeartbeat.size()));
}
BENCHMARK(BM_Heartbeat_BoostJsonReusedParser);

}  // namespace
