// Control messages: what travels on a relay session's control stream, one JSON
// document per event frame. The relay opens and closes workspaces and pings;
// the host acknowledges every open and reports itself with heartbeats.
//
// Messages are plain values that own their texts (an OpenWorkspace owns its
// policy). encode_control_message and decode_control_message are pure functions,
// safe to call from any thread; serialising writes to the shared control stream
// is the caller's job.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"
#include "wsproto/json.hpp"
#include "wsproto/policy.hpp"

namespace wsproto {

enum class IsolationTier : std::uint8_t { MicroVm = 0, Container = 1, Process = 2 };
// "micro_vm", "container", "process"
std::string_view wire_name(IsolationTier tier);
// MicroVm, Container, Process: the log field `tier`.
std::string_view log_name(IsolationTier tier);

// Adjacently tagged on the wire ({"state":...,"detail":...}); only Degraded
// carries a detail text.
struct DaemonStatus {
  enum class State { Provisioning = 0, Online = 1, Degraded = 2, Untrusted = 3, Offline = 4 };
  State state = State::Online;
  std::string detail;  // Degraded only; empty otherwise

  static DaemonStatus provisioning() { return {State::Provisioning, {}}; }
  static DaemonStatus online() { return {State::Online, {}}; }
  static DaemonStatus degraded(std::string detail) { return {State::Degraded, std::move(detail)}; }
  static DaemonStatus untrusted() { return {State::Untrusted, {}}; }
  static DaemonStatus offline() { return {State::Offline, {}}; }
  bool operator==(const DaemonStatus&) const = default;
};

struct ResourceMetrics {
  float cpu_pct = 0.0f;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint32_t running_workspaces = 0;
  // cpu_pct compares as a float: a NaN never equals anything.
  bool operator==(const ResourceMetrics&) const = default;
};

struct Heartbeat {
  DaemonId daemon;
  OrgId org;
  DaemonStatus status;
  IsolationTier tier = IsolationTier::Process;
  std::string version;
  std::int64_t ts = 0;
  ResourceMetrics metrics;
  bool operator==(const Heartbeat&) const = default;
};

struct OpenWorkspace {
  Uuid workspace;
  std::optional<std::string> image;
  std::optional<WorkspacePolicy> policy;
  bool operator==(const OpenWorkspace&) const = default;
};

struct WorkspaceOpened {
  Uuid workspace;
  bool ok = false;
  std::optional<std::string> reason;
  bool operator==(const WorkspaceOpened&) const = default;
};

struct CloseWorkspace {
  Uuid workspace;
  bool operator==(const CloseWorkspace&) const = default;
};

struct Ping {
  std::int64_t ts = 0;
  bool operator==(const Ping&) const = default;
};

// Tagged by "op"; the alternative's index is its position on the wire.
using ControlMessage = std::variant<Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace, Ping>;

// "heartbeat", "open_workspace", ...: the log field `op`.
std::string_view op_name(const ControlMessage& message);

// Why a control message could not be encoded. message() is the context
// "encode control message"; cause() is the writer's text.
class ControlEncodeError {
 public:
  explicit ControlEncodeError(std::string cause) : cause_(std::move(cause)) {}
  static constexpr std::string_view kContext = "encode control message";
  std::string message() const { return std::string(kContext); }
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The message's compact JSON. Fails only for a policy path that is not UTF-8.
std::expected<std::string, ControlEncodeError> encode_control_json(const ControlMessage& message);

// An event frame on stream 0 whose payload is the message's compact JSON.
std::expected<Frame, ControlEncodeError> encode_control_message(const ControlMessage& message);

// Reads one frame payload as a control message; only white space may follow.
std::expected<ControlMessage, JsonError> decode_control_message(
    std::span<const std::uint8_t> payload);

}  // namespace wsproto
