/*
 * Tests the control-message codec end to end: wire and log names, byte-exact compact JSON for each
 * message, the cpu_pct float forms, framing as an Event on stream 0, and refusal of policies with
 * non-UTF-8 paths. Decoding is checked through tables of input text paired with either the
 * expected message or the exact error text. These cover the object and positional array forms,
 * where errors carry positions, which fault wins when several occur, and the nesting limit. Round
 * trips go through the frame encoder, and a final test hands encoded texts to an external Python
 * check, skipping when it cannot run.
 */
#include "wsproto/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "wire_test_util.hpp"

namespace wsproto {
namespace {

using namespace testing;

// Kept as std::string so expected texts can be built by concatenation with +.
const std::string Z(kZero);

// Baseline heartbeat whose exact encoding is kExampleHeartbeat; the with_* helpers and several
// tables change one field of a copy. Its default ResourceMetrics encodes as zeros, with cpu_pct as
// 0.0.
Heartbeat example_heartbeat() {
  return Heartbeat{daemon_id(kZero), org("unenrolled"), DaemonStatus::online(),
                   IsolationTier::Container, "0.1.0", 1765650000, ResourceMetrics{}};
}

// Used both as the expected encoder output and as decoder input, so this one text pins both
// directions. Member order is the encoder's order, with op first.
const char* const kExampleHeartbeat =
    R"({"op":"heartbeat","daemon":"00000000-0000-0000-0000-000000000000","org":"unenrolled",)"
    R"("status":{"state":"online"},"tier":"container","version":"0.1.0","ts":1765650000,)"
    R"("metrics":{"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,)"
    R"("running_workspaces":0}})";

// One read-only path, one read-only mount and a deny network; its full encoding appears in
// ExactTexts, and the UTF-8 and round-trip tests start from it.
WorkspacePolicy sample_policy() {
  return WorkspacePolicy{uuid(kWs), {"/data"}, {}, {{"/srv/models", "/models", true}}, {}, "ws-1",
                         NetPolicy::deny()};
}

// Uses EXPECT rather than ASSERT so a table loop keeps going; a failed encode yields an empty
// string, which then fails the comparison against the wanted text.
std::string encode_text(const ControlMessage& m) {
  auto json = encode_control_json(m);
  EXPECT_TRUE(json.has_value());
  return json ? *json : std::string();
}

// Wire names are the snake_case forms used in JSON, while log names keep the enumerator spelling.
TEST(IsolationTier, Names) {
  EXPECT_EQ(wire_name(IsolationTier::MicroVm), "micro_vm");
  EXPECT_EQ(wire_name(IsolationTier::Container), "container");
  EXPECT_EQ(wire_name(IsolationTier::Process), "process");
  EXPECT_EQ(log_name(IsolationTier::MicroVm), "MicroVm");
  EXPECT_EQ(log_name(IsolationTier::Container), "Container");
  EXPECT_EQ(log_name(IsolationTier::Process), "Process");
}

// op_name yields the op tag written for each ControlMessage alternative.
TEST(ControlMessage, OpNames) {
  EXPECT_EQ(op_name(example_heartbeat()), "heartbeat");
  EXPECT_EQ(op_name(OpenWorkspace{uuid(kZero), {}, {}}), "open_workspace");
  EXPECT_EQ(op_name(WorkspaceOpened{uuid(kZero), true, {}}), "workspace_opened");
  EXPECT_EQ(op_name(CloseWorkspace{uuid(kZero)}), "close_workspace");
  EXPECT_EQ(op_name(Ping{1}), "ping");
}

// Compares whole texts byte for byte. The cases show that optional members are left out when
// empty: no reason when ok is true, and no image or policy for a bare OpenWorkspace. The degraded
// detail checks that a quote and a newline are escaped inside a nested object, and the int64
// minimum prints with its sign and all 19 digits.
TEST(EncodeControl, ExactTexts) {
  struct Case {
    ControlMessage message;
    std::string json;
  };
  Heartbeat degraded = example_heartbeat();
  degraded.status = DaemonStatus::degraded("disk \"full\"\n");
  degraded.tier = IsolationTier::MicroVm;
  degraded.metrics = {12.5f, 1, 2, 3, 4};
  const Case cases[] = {
      {example_heartbeat(), kExampleHeartbeat},
      {degraded,
       R"({"op":"heartbeat","daemon":")" + Z + R"(","org":"unenrolled",)"
       R"("status":{"state":"degraded","detail":"disk \"full\"\n"},"tier":"micro_vm","version":"0.1.0",)"
       R"("ts":1765650000,"metrics":{"cpu_pct":12.5,"mem_used_bytes":1,"mem_total_bytes":2,)"
       R"("disk_free_bytes":3,"running_workspaces":4}})"},
      {WorkspaceOpened{uuid(kZero), false, "workspace cap reached"},
       R"({"op":"workspace_opened","workspace":")" + Z + R"(","ok":false,"reason":"workspace cap reached"})"},
      {WorkspaceOpened{uuid(kZero), true, {}}, R"({"op":"workspace_opened","workspace":")" + Z + R"(","ok":true})"},
      {OpenWorkspace{uuid(kZero), {}, {}}, R"({"op":"open_workspace","workspace":")" + Z + R"("})"},
      {OpenWorkspace{uuid(kZero), "alpine", {}},
       R"({"op":"open_workspace","workspace":")" + Z + R"(","image":"alpine"})"},
      {OpenWorkspace{uuid(kZero), {}, sample_policy()},
       R"({"op":"open_workspace","workspace":")" + Z + R"(","policy":{"workspace":")" + std::string(kWs) +
           R"(","ro_paths":["/data"],"rw_paths":[],"mounts":[{"source":"/srv/models","target":"/models",)"
           R"("read_only":true}],"exec_roots":[],"cgroup_id":"ws-1","net":{"kind":"deny"}}})"},
      {CloseWorkspace{uuid(kZero)}, R"({"op":"close_workspace","workspace":")" + Z + R"("})"},
      {Ping{42}, R"({"op":"ping","ts":42})"},
      {Ping{std::numeric_limits<std::int64_t>::min()}, R"({"op":"ping","ts":-9223372036854775808})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_text(c.message), c.json);
}

// Whole values keep a .0 suffix, plain decimal is used up to 1e12 while 1e13 and 1.5e-7 switch to
// exponent form, and NaN and both infinities become null because JSON has no literal for them.
TEST(EncodeControl, CpuPctForms) {
  // The writer's f32 form as it reaches the wire inside a heartbeat.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},         {-0.0f, "-0.0"},        {12.5f, "12.5"},
      {100.0f, "100.0"},     {1e-6f, "0.000001"},    {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},      {1.5e-7f, "1.5e-7"},    {0.1f, "0.1"},
      {std::nanf(""), "null"}, {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // The match includes the key and the trailing comma so a value cannot pass as a prefix of a
  // longer number; e.g. 0.0 alone would also match inside 0.000001.
  for (auto [value, text] : cases) {
    Heartbeat hb = example_heartbeat();
    hb.metrics.cpu_pct = value;
    std::string json = encode_text(hb);
    EXPECT_NE(json.find(std::string(R"("cpu_pct":)") + text + ","), std::string::npos) << json;
  }
}

// A control message is framed as an Event on stream 0 whose payload is exactly the compact JSON
// text.
TEST(EncodeControl, EventFrameOnStreamZero) {
  auto frame = encode_control_message(Ping{42});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->stream, 0u);
  EXPECT_EQ(frame->kind, FrameKind::Event);
  EXPECT_EQ(str_of(frame->payload), R"({"op":"ping","ts":42})");
}

// Each of the five places a path can appear gets a path with a 0xff byte, which never occurs in
// valid UTF-8. Encoding must fail with the generic outer message and the UTF-8 complaint as its
// cause, rather than write a string.
TEST(EncodeControl, PolicyPathNotUtf8IsRefused) {
  for (int where = 0; where < 5; ++where) {
    WorkspacePolicy p = sample_policy();
    std::filesystem::path bad(std::string("/x\xff"));
    switch (where) {
      case 0: p.ro_paths.push_back(bad); break;
      case 1: p.rw_paths.push_back(bad); break;
      case 2: p.exec_roots.push_back(bad); break;
      case 3: p.mounts.push_back({bad, "/t", false}); break;
      case 4: p.mounts.push_back({"/s", bad, false}); break;
    }
    auto got = encode_control_message(OpenWorkspace{uuid(kZero), {}, p});
    ASSERT_FALSE(got.has_value()) << where;
    EXPECT_EQ(got.error().message(), "encode control message");
    EXPECT_EQ(got.error().cause(), "path contains invalid UTF-8 characters");
  }
}

// A heartbeat object with one member replaced (or removed when the value is
// empty), for the field tables below.
std::string heartbeat_with(const std::string& key, const std::string& value) {
  // Members and their order match kExampleHeartbeat, so only the named member differs from the
  // baseline text.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"op", R"("heartbeat")"},
      {"daemon", "\"" + Z + "\""},
      {"org", R"("unenrolled")"},
      {"status", R"({"state":"online"})"},
      {"tier", R"("container")"},
      {"version", R"("0.1.0")"},
      {"ts", "1765650000"},
      {"metrics",
       R"({"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0})"},
  };
  return object_text(members, key, value);
}

// want holds either the message a decode must produce or the exact error message it must fail
// with; the alternative held selects the check.
struct DecodeCase {
  std::string input;
  std::variant<ControlMessage, std::string> want;
};

// SCOPED_TRACE attaches each input to any failure. The ASSERTs return from this helper, so a case
// that decodes when it should fail, or the reverse, skips the rest of that table. Errors are
// compared through message() alone, which for syntax errors already includes the position.
void run_decode_table(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = decode_control_message(bytes_of(c.input));
    if (const auto* want = std::get_if<ControlMessage>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

// One-field variants of the baseline heartbeat, used as expected results in HeartbeatFields.
Heartbeat with_status(DaemonStatus s) {
  Heartbeat hb = example_heartbeat();
  hb.status = std::move(s);
  return hb;
}
Heartbeat with_tier(IsolationTier t) {
  Heartbeat hb = example_heartbeat();
  hb.tier = t;
  return hb;
}
Heartbeat with_metrics(ResourceMetrics m) {
  Heartbeat hb = example_heartbeat();
  hb.metrics = m;
  return hb;
}

// Accepted inputs include the object form with op anywhere and unknown members ignored at any
// depth. The positional array form lists fields in order, and trailing optional elements may be
// dropped or null. Null stands for an absent optional. Integer 0 is accepted for the f32 cpu_pct,
// and whitespace around the message is allowed.
TEST(DecodeControl, MessagesAndTheirForms) {
  const OpenWorkspace bare{uuid(kZero), {}, {}};
  run_decode_table({
      {kExampleHeartbeat, example_heartbeat()},
      // Tag last, members shuffled, unknown members anywhere (also inside metrics and status).
      {R"({"x":{"y":[1,2]},"metrics":{"running_workspaces":0,"disk_free_bytes":0,"z":1,"mem_total_bytes":0,)"
       R"("mem_used_bytes":0,"cpu_pct":0},"ts":1765650000,"version":"0.1.0","tier":"container",)"
       R"("status":{"q":1,"state":"online"},"org":"unenrolled","daemon":")" +
           Z + R"(","op":"heartbeat"})",
       example_heartbeat()},
      {R"(["heartbeat",")" + Z + R"(","unenrolled",{"state":"online"},"container","0.1.0",1765650000,[0,0,0,0,0]])",
       example_heartbeat()},
      {R"({"op":"open_workspace","workspace":")" + Z + R"("})", bare},
      {R"({"op":"open_workspace","workspace":")" + Z + R"(","image":null,"policy":null})", bare},
      {R"(["open_workspace",")" + Z + R"("])", bare},
      {R"(["open_workspace",")" + Z + R"(",null,null])", bare},
      {R"(["open_workspace",")" + Z + R"(","alpine"])", OpenWorkspace{uuid(kZero), "alpine", {}}},
      {R"({"op":"workspace_opened","workspace":")" + Z + R"(","ok":false,"reason":"workspace cap reached"})",
       WorkspaceOpened{uuid(kZero), false, "workspace cap reached"}},
      {R"(["workspace_opened",")" + Z + R"(",true])", WorkspaceOpened{uuid(kZero), true, {}}},
      {R"({"op":"workspace_opened","ok":true,"reason":null,"workspace":")" + Z + R"("})",
       WorkspaceOpened{uuid(kZero), true, {}}},
      {R"({"workspace":")" + Z + R"(","op":"close_workspace"})", CloseWorkspace{uuid(kZero)}},
      // Every accepted UUID form reads to the same value.
      {R"({"op":"close_workspace","workspace":"00000000000000000000000000000001"})", CloseWorkspace{uuid(kOne)}},
      {R"({"op":"close_workspace","workspace":"{0B6F1C2E-5D0A-4C41-9A43-2F1E5B7D9C10}"})", CloseWorkspace{uuid(kWs)}},
      {R"({"op":"close_workspace","workspace":"urn:uuid:0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10"})",
       CloseWorkspace{uuid(kWs)}},
      {R"(["ping",42])", Ping{42}},
      {R"({"op":"ping","ts":-9223372036854775808})", Ping{std::numeric_limits<std::int64_t>::min()}},
      {" \t{\"op\":\"ping\",\"ts\":1}\r\n", Ping{1}},
  });
}

TEST(DecodeControl, TagAndSyntaxErrorsCarryPositions) {
  run_decode_table({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ControlMessage at line 1 column 6"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ControlMessage at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum ControlMessage at line 1 column 4"},
      {R"({"op":"Heartbeat"})",
       "unknown variant `Heartbeat`, expected one of `heartbeat`, `open_workspace`, `workspace_opened`, "
       "`close_workspace`, `ping` at line 1 column 17"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"op":null,"ts":1})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {R"({"ts":1})", "missing field `op` at line 1 column 8"},
      {"{}", "missing field `op` at line 1 column 2"},
      {"[]", "missing field `op` at line 1 column 2"},
      {"[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"op":"ping","op":"ping","ts":1})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":"ping","ts":1}x)", "trailing characters at line 1 column 21"},
      {R"({"op":"ping","ts":1} {})", "trailing characters at line 1 column 22"},
      {R"({"op":"ping","ts":1)", "EOF while parsing an object at line 1 column 19"},
      {R"({"op":"ping","ts":1,})", "trailing comma at line 1 column 21"},
      {R"({"op":"ping","ts":1,"x":[1,}]})", "expected value at line 1 column 28"},
  });
}

// Errors from mapping a value onto a field carry no position. In the array form the count excludes
// the tag: too few elements names the struct and its expected count, while too many is caught at
// the first extra one, e.g. ["ping",1,2] reports length 2. UUID errors tell a wrong JSON type
// apart from a string of the wrong length.
TEST(DecodeControl, FieldErrorsAreBare) {
  run_decode_table({
      // Fields failing to map are reported whatever follows the message.
      {R"({"op":"ping"}x)", "missing field `ts`"},
      {R"({"op":"ping","ts":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"op":"ping","ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"ping","ts":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"op":"ping","ts":1,"ts":1})", "duplicate field `ts`"},
      {R"(["ping"])", "invalid length 0, expected struct variant ControlMessage::Ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["close_workspace"])",
       "invalid length 0, expected struct variant ControlMessage::CloseWorkspace with 1 element"},
      {R"(["workspace_opened",")" + Z + R"("])",
       "invalid length 1, expected struct variant ControlMessage::WorkspaceOpened with 3 elements"},
      {R"(["open_workspace"])",
       "invalid length 0, expected struct variant ControlMessage::OpenWorkspace with 3 elements"},
      {R"(["open_workspace",")" + Z + R"(",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["heartbeat",")" + Z + R"("])", "invalid length 1, expected struct Heartbeat with 7 elements"},
      {R"({"op":"workspace_opened"})", "missing field `workspace`"},
      {R"({"op":"workspace_opened","workspace":")" + Z + R"("})", "missing field `ok`"},
      {R"({"op":"workspace_opened","workspace":")" + Z + R"(","ok":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"op":"workspace_opened","workspace":")" + Z + R"(","ok":true,"reason":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":"open_workspace","workspace":")" + Z + R"(","image":[]})",
       "invalid type: sequence, expected a string"},
      {R"({"op":"close_workspace","workspace":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"op":"close_workspace","workspace":"0123"})", "UUID parsing failed: invalid length: found 4"},
      {R"({"op":"close_workspace","workspace":")" + Z + R"(","workspace":")" + Z + R"("})",
       "duplicate field `workspace`"},
      // Fields nested under a key are not the heartbeat's own.
      {R"({"op":"heartbeat","heartbeat":{"daemon":")" + Z + R"("}})", "missing field `daemon`"},
  });
}

// With `op` first the members are read as they are walked, yet a field that
// fails to map must not hide a fault of the text after it: the text fault, with
// its position, wins as it does when `op` comes last.
TEST(DecodeControl, TextFaultsAfterAFieldFaultStillWin) {
  // The first case shows the rule: ts of "x" fails to map, yet the walk goes on through [1, and
  // the trailing comma at column 30 is reported instead. So a field fault found while walking is
  // held back until the rest of the text has parsed.
  run_decode_table({
      {R"({"op":"ping","ts":"x","y":[1,]})", "trailing comma at line 1 column 30"},
      {R"({"op":"ping","ts":1.5,"op":"ping"})", "duplicate field `op` at line 1 column 26"},
      {R"({"op":"ping","ts":"x")", "EOF while parsing an object at line 1 column 21"},
      {R"({"op":"ping","ts":true,"s":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 34"},
      {R"({"op":"ping","ts":null,"n":1e999})", "number out of range at line 1 column 32"},
      {R"({"op":"ping","ts":-1,"n":[[1]})", "expected `,` or `]` at line 1 column 30"},
      {R"({"op":"close_workspace","workspace":")" + Z + R"(","ts":[1,2)", "EOF while parsing a list at line 1 column 84"},
      // Only the trailing bytes lose to it.
      {R"({"op":"ping","ts":"1"} x)", "invalid type: string \"1\", expected i64"},
      // The first field fault in member order, bare.
      {R"({"op":"heartbeat","daemon":"x","org":"","status":"online"})",
       "UUID parsing failed: invalid character: found `x` at 1"},
  });
}

// Status is adjacently tagged by state and detail and also accepts a two-element array. state may
// be a name or a variant index: 1 reads as online and 3 as untrusted, while 5 is out of range for
// the five variants. Unit variants accept a null detail but refuse any other value, and degraded
// requires a string detail. Org text made only of whitespace, including the escaped U+3000 space,
// counts as empty.
TEST(DecodeControl, HeartbeatFields) {
  const std::string ws1 = heartbeat_with("", "");
  // Tier accepts a bare name or a map with one key whose value is null or an empty object. Metrics
  // in array form follow the field order; the fifth element is u32, so 4294967295 passes and
  // 4294967296 is refused. 1e39 exceeds the f32 range and reads as infinity instead of failing.
  run_decode_table({
      {heartbeat_with("daemon", ""), "missing field `daemon`"},
      {heartbeat_with("metrics", ""), "missing field `metrics`"},
      {heartbeat_with("org", R"("")"), "invalid identifier: empty org id"},
      {heartbeat_with("org", R"(" \t\u3000")"), "invalid identifier: empty org id"},
      {heartbeat_with("org", "5"), "invalid type: integer `5`, expected a string"},
      {heartbeat_with("version", "null"), "invalid type: null, expected a string"},
      {heartbeat_with("ts", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      // status
      {heartbeat_with("status", R"("online")"),
       "invalid type: string \"online\", expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", R"({"state":1})"), example_heartbeat()},
      {heartbeat_with("status", R"({"state":"online","detail":null})"), example_heartbeat()},
      {heartbeat_with("status", R"(["online",null])"), example_heartbeat()},
      {heartbeat_with("status", R"({"detail":"x","state":"degraded"})"), with_status(DaemonStatus::degraded("x"))},
      {heartbeat_with("status", R"(["degraded","x"])"), with_status(DaemonStatus::degraded("x"))},
      {heartbeat_with("status", R"({"state":"provisioning"})"), with_status(DaemonStatus::provisioning())},
      {heartbeat_with("status", R"({"state":3})"), with_status(DaemonStatus::untrusted())},
      {heartbeat_with("status", R"({"state":"offline"})"), with_status(DaemonStatus::offline())},
      {heartbeat_with("status", R"({"state":"degraded"})"), "missing field `detail`"},
      {heartbeat_with("status", R"({"state":"degraded","detail":null})"),
       "invalid type: null, expected a string"},
      {heartbeat_with("status", R"({"state":"online","detail":"x"})"),
       "invalid type: string \"x\", expected unit variant DaemonStatus::Online"},
      {heartbeat_with("status", R"({"state":"offline","detail":{}})"),
       "invalid type: map, expected unit variant DaemonStatus::Offline"},
      {heartbeat_with("status", "{}"), "missing field `state`"},
      {heartbeat_with("status", R"({"detail":"x"})"), "missing field `state`"},
      {heartbeat_with("status", R"({"state":"online","state":"online"})"), "duplicate field `state`"},
      {heartbeat_with("status", R"({"state":"degraded","detail":"a","detail":"a"})"), "duplicate field `detail`"},
      {heartbeat_with("status", R"({"state":"busy"})"),
       "unknown variant `busy`, expected one of `provisioning`, `online`, `degraded`, `untrusted`, `offline`"},
      {heartbeat_with("status", R"({"state":5})"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {heartbeat_with("status", R"({"state":true})"), "invalid type: boolean `true`, expected variant identifier"},
      {heartbeat_with("status", R"(["degraded"])"), "invalid length 1, expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", "[]"), "invalid length 0, expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", R"(["online",null,1])"), "invalid length 3, expected 2 elements in sequence"},
      // tier
      {heartbeat_with("tier", R"("process")"), with_tier(IsolationTier::Process)},
      {heartbeat_with("tier", R"({"process":null})"), with_tier(IsolationTier::Process)},
      {heartbeat_with("tier", R"({"micro_vm":{}})"), with_tier(IsolationTier::MicroVm)},
      {heartbeat_with("tier", "2"), "invalid type: integer `2`, expected string or map"},
      {heartbeat_with("tier", "null"), "invalid type: null, expected string or map"},
      {heartbeat_with("tier", R"("Process")"),
       "unknown variant `Process`, expected one of `micro_vm`, `container`, `process`"},
      {heartbeat_with("tier", "{}"), "invalid value: map, expected map with a single key"},
      {heartbeat_with("tier", R"({"process":null,"container":null})"),
       "invalid value: map, expected map with a single key"},
      {heartbeat_with("tier", R"({"process":1})"), "invalid type: integer `1`, expected unit"},
      // metrics
      {heartbeat_with("metrics", R"([3,1,2,3,4])"), with_metrics({3.0f, 1, 2, 3, 4})},
      {heartbeat_with("metrics", R"([1.5e-7,0,0,0,4294967295])"), with_metrics({1.5e-7f, 0, 0, 0, 4294967295u})},
      {heartbeat_with("metrics", R"([1e39,0,0,0,0])"),
       with_metrics({std::numeric_limits<float>::infinity(), 0, 0, 0, 0})},
      {heartbeat_with("metrics", R"([null,0,0,0,0])"), "invalid type: null, expected f32"},
      {heartbeat_with("metrics", R"([0,0,0,0])"), "invalid length 4, expected struct ResourceMetrics with 5 elements"},
      {heartbeat_with("metrics", R"([0,0,0,0,0,0])"), "invalid length 6, expected 5 elements in sequence"},
      {heartbeat_with("metrics", "5"), "invalid type: integer `5`, expected struct ResourceMetrics"},
      {heartbeat_with("metrics", R"([0,-1,0,0,0])"), "invalid value: integer `-1`, expected u64"},
      {heartbeat_with("metrics", R"([0,0,0,0,4294967296])"),
       "invalid value: integer `4294967296`, expected u32"},
      {heartbeat_with("metrics", R"({"cpu_pct":0})"), "missing field `mem_used_bytes`"},
  });
}

// The message object counts as one level: with it, 126 arrays decode and 127 are refused.
TEST(DecodeControl, NestingLimitCountsTheMessageObject) {
  const std::string head = R"({"op":"ping","ts":1,"x":)";
  std::string ok = head + std::string(126, '[') + std::string(126, ']') + "}";
  run_decode_table({{ok, Ping{1}}});
  std::string deep = head + std::string(127, '[') + std::string(127, ']') + "}";
  // The column is head.size() + 127, right after the opening bracket that goes over the limit.
  run_decode_table({{deep, "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127)}});
}

// Each message goes through encode_frame and decode_frame before decoding, so the frame layer is
// in the loop. The values test edges: an org with surrounding spaces, a degraded status with empty
// detail, an allowlist policy and cpu_pct 0.1f, all of which must come back equal.
TEST(ControlMessage, RoundTripsThroughFrames) {
  WorkspacePolicy policy = sample_policy();
  policy.net = NetPolicy::allowlist({"192.0.2.10:443"});
  Heartbeat hb = example_heartbeat();
  hb.org = org(" user:42 ");
  hb.metrics = {0.1f, 1, 2, 3, 4};
  hb.status = DaemonStatus::degraded("");
  const ControlMessage messages[] = {
      hb,
      OpenWorkspace{uuid(kWs), "img", policy},
      WorkspaceOpened{uuid(kOne), false, ""},
      CloseWorkspace{uuid(kOne)},
      Ping{-1},
  };
  for (const auto& m : messages) {
    auto frame = encode_control_message(m);
    ASSERT_TRUE(frame.has_value());
    auto body = encode_frame(*frame);
    auto back = decode_frame(body);
    ASSERT_TRUE(back.has_value());
    auto decoded = decode_control_message(back->payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, m);
  }
}

// The encoded texts go to python_wire_check with each case's name; the test is skipped when it
// reports status -1, and otherwise each name is looked up with wire_check_failed. The inputs reach
// the extremes of each numeric field and include a NaN cpu_pct, empty path and cgroup strings, and
// a path holding a space, a two-byte UTF-8 sequence, a quote and a backslash.
TEST(ControlMessage, IndependentJsonCheck) {
  Heartbeat degraded{daemon_id(kOne), org(" user:42\t"), DaemonStatus::degraded("disk \"full\""),
                     IsolationTier::MicroVm, "0.1.0", std::numeric_limits<std::int64_t>::min(),
                     ResourceMetrics{12.5f, 18446744073709551615u, 1, 2, 4294967295u}};
  Heartbeat nan_hb{daemon_id(kZero), org("o"), DaemonStatus::offline(), IsolationTier::Process, "0.1.0", 0,
                   ResourceMetrics{std::nanf(""), 0, 0, 0, 0}};
  WorkspacePolicy full{uuid(kWs),
                       {"/a", ""},
                       {"/tmp/x y", "/\xc3\xa9\"q\\"},
                       {{"/s", "/t", false}},
                       {"/usr/bin"},
                       "",
                       NetPolicy::allowlist({"192.0.2.10:443", "example.org:80"})};
  WorkspacePolicy relay_only = sample_policy();
  relay_only.net = NetPolicy::relay_only();
  const std::pair<const char*, ControlMessage> messages[] = {
      {"heartbeat", example_heartbeat()},
      {"heartbeat_degraded", degraded},
      {"heartbeat_nan", nan_hb},
      {"opened_refused", WorkspaceOpened{uuid(kZero), false, "workspace cap reached"}},
      {"opened_ok", WorkspaceOpened{uuid(kZero), true, {}}},
      {"open_bare", OpenWorkspace{uuid(kZero), {}, {}}},
      {"open_image", OpenWorkspace{uuid(kZero), "docker.io/library/alpine:3", {}}},
      {"open_policy", OpenWorkspace{uuid(kWs), {}, sample_policy()}},
      {"open_full", OpenWorkspace{uuid(kWs), "img", full}},
      {"open_relay_only", OpenWorkspace{uuid(kZero), {}, relay_only}},
      {"close", CloseWorkspace{uuid(kZero)}},
      {"ping", Ping{42}},
      {"ping_negative", Ping{-7}},
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& [name, m] : messages) cases.emplace_back(name, encode_text(m));
  auto [status, out] = python_wire_check(cases);
  if (status == -1) GTEST_SKIP() << "cannot run /usr/bin/python3";
  for (const auto& [name, m] : messages) EXPECT_FALSE(wire_check_failed(out, name)) << out;
}

}  // namespace
}  // namespace wsproto
