/*
 * Encodes and decodes control messages as one JSON object whose "op" member names the variant,
 * with that variant's own members beside it in the same object. Writing goes through
 * encode_control_json, which first refuses an OpenWorkspace policy holding non-UTF-8 paths, then
 * writes "op" and lets Encoder add the variant's members. Reading goes through
 * decode_control_message: json::decode hands the document to read_internally_tagged, which turns
 * the tag into an index into kOps, and read_variant runs the record reader built from that
 * variant's field table. The order of kOps, of each field table and of the matching switch cases
 * must agree.
 */
#include "wsproto/control.hpp"

#include <array>
#include <optional>

#include "policy_json.hpp"
#include "support/check.hpp"

namespace wsproto {
namespace {

// Same order as the alternatives of ControlMessage: op_name indexes this array with
// message.index(), and read_variant treats the reader's index 0 as Heartbeat through 4 as Ping.
constexpr std::string_view kOps[] = {"heartbeat", "open_workspace", "workspace_opened", "close_workspace",
                                     "ping"};
constexpr json::InternalEnumSpec kControlSpec{"op", "internally tagged enum ControlMessage", kOps};

// The record reader hands its callback a field's position in this table, so read_heartbeat's case
// 0 is "daemon" and its default case is "metrics".
constexpr json::FieldSpec kHeartbeatFields[] = {{"daemon"},  {"org"}, {"status"}, {"tier"},
                                                {"version"}, {"ts"},  {"metrics"}};
constexpr json::RecordSpec kHeartbeatSpec{"struct Heartbeat", kHeartbeatFields};

// The fields flagged true here ("image", "policy") are the ones whose members are std::optional;
// the same holds for "reason" below.
constexpr json::FieldSpec kOpenFields[] = {{"workspace"}, {"image", true}, {"policy", true}};
constexpr json::RecordSpec kOpenSpec{"struct variant ControlMessage::OpenWorkspace", kOpenFields};

constexpr json::FieldSpec kOpenedFields[] = {{"workspace"}, {"ok"}, {"reason", true}};
constexpr json::RecordSpec kOpenedSpec{"struct variant ControlMessage::WorkspaceOpened", kOpenedFields};

constexpr json::FieldSpec kCloseFields[] = {{"workspace"}};
constexpr json::RecordSpec kCloseSpec{"struct variant ControlMessage::CloseWorkspace", kCloseFields};

constexpr json::FieldSpec kPingFields[] = {{"ts"}};
constexpr json::RecordSpec kPingSpec{"struct variant ControlMessage::Ping", kPingFields};

constexpr json::FieldSpec kMetricsFields[] = {
    {"cpu_pct"}, {"mem_used_bytes"}, {"mem_total_bytes"}, {"disk_free_bytes"}, {"running_workspaces"}};
constexpr json::RecordSpec kMetricsSpec{"struct ResourceMetrics", kMetricsFields};

// Index equals the DaemonStatus::State value in both directions: write_status indexes by state and
// read_status casts the index back. Only Degraded has its flag false, and it is the only state
// written with a "detail".
constexpr json::AdjacentVariant kStates[] = {{"provisioning", "Provisioning", true},
                                             {"online", "Online", true},
                                             {"degraded", "Degraded", false},
                                             {"untrusted", "Untrusted", true},
                                             {"offline", "Offline", true}};
constexpr json::AdjacentEnumSpec kStatusSpec{"state", "detail", "DaemonStatus",
                                             "adjacently tagged enum DaemonStatus", kStates};

// Indexed by the IsolationTier value; kTierLogNames must stay parallel, as both go through
// tier_index.
constexpr std::string_view kTierNames[] = {"micro_vm", "container", "process"};
constexpr std::string_view kTierLogNames[] = {"MicroVm", "Container", "Process"};

std::size_t tier_index(IsolationTier tier) {
  auto i = static_cast<std::size_t>(tier);
  // Aborts on a tier whose value lies outside the tables (for example one cast from a stray
  // integer) instead of reading past them.
  CORVIND_CHECK(i < std::size(kTierNames), "IsolationTier out of range");
  return i;
}

// ---- writing ----

void write_status(json::Writer& w, const DaemonStatus& s) {
  // Checked before indexing kStates so a bad state aborts rather than writing an arbitrary name.
  // The detail text of any state but Degraded is never written.
  auto i = static_cast<std::size_t>(s.state);
  CORVIND_CHECK(i < std::size(kStates), "DaemonStatus out of range");
  w.begin_object().key("state").string(kStates[i].name);
  if (s.state == DaemonStatus::State::Degraded) w.key("detail").string(s.detail);
  w.end_object();
}

void write_metrics(json::Writer& w, const ResourceMetrics& m) {
  // Keys follow kMetricsFields order; running_workspaces is written as u64 though read_metrics
  // reads it back as u32.
  w.begin_object()
      .key("cpu_pct").f32(m.cpu_pct)
      .key("mem_used_bytes").u64(m.mem_used_bytes)
      .key("mem_total_bytes").u64(m.mem_total_bytes)
      .key("disk_free_bytes").u64(m.disk_free_bytes)
      .key("running_workspaces").u64(m.running_workspaces)
      .end_object();
}

// Visitor that writes only the members after "op": the caller opens the object and closes it.
// Absent optional members are left out rather than written as null.
struct Encoder {
  json::Writer& w;

  void operator()(const Heartbeat& hb) {
    w.key("daemon");
    write_daemon_id(w, hb.daemon);
    w.key("org");
    write_org_id(w, hb.org);
    w.key("status");
    write_status(w, hb.status);
    w.key("tier").string(wire_name(hb.tier));
    w.key("version").string(hb.version);
    w.key("ts").i64(hb.ts);
    w.key("metrics");
    write_metrics(w, hb.metrics);
  }
  void operator()(const OpenWorkspace& m) {
    w.key("workspace").uuid(m.workspace);
    if (m.image) w.key("image").string(*m.image);
    if (m.policy) {
      w.key("policy");
      detail::write_policy(w, *m.policy);
    }
  }
  void operator()(const WorkspaceOpened& m) {
    w.key("workspace").uuid(m.workspace).key("ok").boolean(m.ok);
    if (m.reason) w.key("reason").string(*m.reason);
  }
  void operator()(const CloseWorkspace& m) { w.key("workspace").uuid(m.workspace); }
  void operator()(const Ping& m) { w.key("ts").i64(m.ts); }
};

// ---- reading ----

JsonResult<void> read_metrics(json::Value& v, ResourceMetrics& out) {
  // The callback runs for each field found, with its index in kMetricsSpec; index 4 is
  // running_workspaces.
  return v.read_record(kMetricsSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
    switch (field) {
      case 0: return x.read_f32(out.cpu_pct);
      case 1: return x.read_u64(out.mem_used_bytes);
      case 2: return x.read_u64(out.mem_total_bytes);
      case 3: return x.read_u64(out.disk_free_bytes);
      default: return x.read_u32(out.running_workspaces);
    }
  });
}

JsonResult<void> read_status(json::Value& v, DaemonStatus& out) {
  return v.read_adjacently_tagged(kStatusSpec, [&](std::size_t variant, json::Value* content) -> JsonResult<void> {
    // The index maps straight onto State because kStates is in State order.
    out.state = static_cast<DaemonStatus::State>(variant);
    // Cleared first so a state without content leaves no detail from an earlier read; content is
    // null when the message carried no "detail".
    out.detail.clear();
    if (content) return content->read_string(out.detail);
    return {};
  });
}

JsonResult<Heartbeat> read_heartbeat(json::Value& v) {
  // OrgId has no empty value; the record reader guarantees every required field
  // was given before it returns success.
  DaemonId daemon;
  std::optional<OrgId> org;
  DaemonStatus status;
  IsolationTier tier = IsolationTier::Process;
  std::string version;
  std::int64_t ts = 0;
  ResourceMetrics metrics;
  auto r = v.read_record(kHeartbeatSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
    switch (field) {
      case 0: {
        auto id = read_daemon_id(x);
        if (!id) return std::unexpected(std::move(id.error()));
        daemon = *id;
        return {};
      }
      case 1: {
        auto id = read_org_id(x);
        if (!id) return std::unexpected(std::move(id.error()));
        org = std::move(*id);
        return {};
      }
      case 2: return read_status(x, status);
      case 3: {
        // The result is a position in kTierNames, which is the IsolationTier value.
        auto index = x.read_unit_enum(kTierNames);
        if (!index) return std::unexpected(std::move(index.error()));
        tier = static_cast<IsolationTier>(*index);
        return {};
      }
      case 4: return x.read_string(version);
      case 5: return x.read_i64(ts);
      default: return read_metrics(x, metrics);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // Aborts instead of dereferencing an empty optional should the record reader ever report success
  // without "org".
  CORVIND_CHECK(org.has_value(), "record reader accepted a heartbeat without org");
  return Heartbeat{daemon, std::move(*org), std::move(status), tier, std::move(version), ts, metrics};
}

// `variant` is the position of the "op" text in kOps; anything past 3 is Ping.
JsonResult<ControlMessage> read_variant(std::size_t variant, json::Value& rest) {
  switch (variant) {
    case 0: {
      auto hb = read_heartbeat(rest);
      if (!hb) return std::unexpected(std::move(hb.error()));
      return ControlMessage(std::move(*hb));
    }
    case 1: {
      OpenWorkspace m;
      auto r = rest.read_record(kOpenSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
        switch (field) {
          case 0: return x.read_uuid(m.workspace);
          // emplace makes the optional present before reading into it; a failed read fails the
          // whole decode, so a half-filled value is never returned.
          case 1: return x.read_string(m.image.emplace());
          default: return detail::read_policy(x, m.policy.emplace());
        }
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return ControlMessage(std::move(m));
    }
    case 2: {
      WorkspaceOpened m;
      auto r = rest.read_record(kOpenedSpec, [&](std::size_t field, json::Value& x) -> JsonResult<void> {
        switch (field) {
          case 0: return x.read_uuid(m.workspace);
          case 1: return x.read_bool(m.ok);
          default: return x.read_string(m.reason.emplace());
        }
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return ControlMessage(std::move(m));
    }
    case 3: {
      CloseWorkspace m;
      // A single field, so its index is ignored.
      auto r = rest.read_record(kCloseSpec, [&](std::size_t, json::Value& x) { return x.read_uuid(m.workspace); });
      if (!r) return std::unexpected(std::move(r.error()));
      return ControlMessage(m);
    }
    default: {
      Ping m;
      auto r = rest.read_record(kPingSpec, [&](std::size_t, json::Value& x) { return x.read_i64(m.ts); });
      if (!r) return std::unexpected(std::move(r.error()));
      return ControlMessage(m);
    }
  }
}

}  // namespace

std::string_view wire_name(IsolationTier tier) { return kTierNames[tier_index(tier)]; }
std::string_view log_name(IsolationTier tier) { return kTierLogNames[tier_index(tier)]; }

// Valid only while kOps lists one name per ControlMessage alternative in alternative order.
std::string_view op_name(const ControlMessage& message) { return kOps[message.index()]; }

std::expected<std::string, ControlEncodeError> encode_control_json(const ControlMessage& message) {
  // Checked before writing so a refused message leaves no partial text.
  if (const auto* open = std::get_if<OpenWorkspace>(&message);
      open && open->policy && !detail::policy_paths_are_utf8(*open->policy)) {
    return std::unexpected(ControlEncodeError(std::string(kPathNotUtf8)));
  }
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().key("op").string(op_name(message));
  std::visit(Encoder{w}, message);
  w.end_object();
  return out;
}

std::expected<Frame, ControlEncodeError> encode_control_message(const ControlMessage& message) {
  auto json = encode_control_json(message);
  if (!json) return std::unexpected(std::move(json.error()));
  // Control messages always go out as Event frames on stream 0; the payload is a copy of the JSON
  // bytes.
  return Frame{0, FrameKind::Event, std::vector<std::uint8_t>(json->begin(), json->end())};
}

std::expected<ControlMessage, JsonError> decode_control_message(std::span<const std::uint8_t> payload) {
  std::optional<ControlMessage> message;
  // Views the payload bytes as text without copying.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto r = json::decode(text, [&](json::Value& v) {
    return v.read_internally_tagged(kControlSpec, [&](std::size_t variant, json::Value& rest) -> JsonResult<void> {
      auto m = read_variant(variant, rest);
      if (!m) return std::unexpected(std::move(m.error()));
      message = std::move(*m);
      return {};
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // `message` is set only when the variant reader succeeded, and decode succeeds only after that,
  // so the dereference follows from the check on r.
  return std::move(*message);
}

}  // namespace wsproto
