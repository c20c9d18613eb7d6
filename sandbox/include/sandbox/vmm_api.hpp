// The microVM backend's two exchanges: one HTTP/1.1 request to a VMM's REST API
// over its Unix socket, and one exec request to the guest agent over a vsock
// stream (a 4-byte big-endian length, then JSON, each way).
//
// The reply readers are plain functions over bytes, so tests and fuzzing drive
// them without sockets. `uds_http_request` runs on the asynchronous runtime;
// `vsock_exec` blocks its thread and runs on the blocking pool. Nothing here
// keeps state between calls; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sandbox/sandbox.hpp"

namespace daemon_sandbox {

inline constexpr std::size_t kApiReplyCap = 1'048'576;
inline constexpr std::size_t kExecReplyCap = 1'048'576;
inline constexpr std::uint64_t kApiDeadlineSecs = 10;

enum class VmmEndpoint : std::uint8_t { Ping, Create, Boot, Pause, Resume, Shutdown, Delete, Info };
// "Ping", "Create", ...
std::string_view endpoint_name(VmmEndpoint e);
// "GET" or "PUT".
std::string_view endpoint_method(VmmEndpoint e);
// "/api/v1/vm.boot", ...
std::string endpoint_path(VmmEndpoint e);

struct ApiRequest {
  VmmEndpoint endpoint = VmmEndpoint::Ping;
  std::optional<std::string> body;  // JSON text

  static ApiRequest create(std::string body) { return {VmmEndpoint::Create, std::move(body)}; }
};

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The request bytes: request line, Host, Connection: close, and for a body its
// type and length, each line ending in CR LF.
std::string write_http_request(const ApiRequest& request);

// How far reading a reply has come, judged after every piece.
enum class ReplyProgress : std::uint8_t { NeedMore, Complete, BadHeader };
ReplyProgress http_reply_progress(std::string_view buffer);
// Decodes a whole reply buffer (Spawn errors with the fixed texts).
SandboxResult<ApiResponse> decode_http_response(std::string_view buffer);
// Spawn("{path} returned HTTP {status}: {first 256 characters of the body}").
SandboxError http_status_error(const ApiRequest& request, const ApiResponse& response);

// One exchange over the socket at `path`, abandoned after `deadline_secs`.
asio::awaitable<SandboxResult<ApiResponse>> uds_http_request(std::string path, ApiRequest request,
                                                             std::uint64_t deadline_secs = kApiDeadlineSecs);

// The VMM's state from an Info reply body: "Created", "Running", "Paused",
// "Shutdown"; anything else is an error carrying the JSON reader's text.
std::expected<SandboxState, std::string> decode_vm_info(std::string_view body);

// The exec request's compact JSON: cmd, env (sorted), stdin and timeout_secs when
// present.
SandboxResult<std::string> encode_exec_request(const ExecRequest& request);
// The agent's reply: exit_code, stdout, stderr ("parse vsock exec reply: {}").
SandboxResult<ExecResult> decode_exec_reply(std::string_view bytes);

// Connects a stream to the agent: a descriptor, or the error text.
using VsockConnector = std::function<std::expected<int, std::string>(std::uint32_t cid, std::uint32_t port)>;
std::expected<int, std::string> vsock_connect_default(std::uint32_t cid, std::uint32_t port);

// The blocking exchange: length-prefixed request out, length-prefixed reply in.
// `socket_timeout_secs` bounds each send and receive; nullopt sets none.
SandboxResult<std::string> vsock_exec(const VsockConnector& connect, std::uint32_t cid, std::uint32_t port,
                                      std::string_view request, std::optional<std::uint64_t> socket_timeout_secs);

}  // namespace daemon_sandbox
