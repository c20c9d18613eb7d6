// The VMM API exchange over a Unix socket and the guest agent's exec exchange
// over vsock, with their pure encoders and reply readers.
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "sandbox/vmm_api.hpp"
#include "support/endian.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "wsproto/json.hpp"

namespace daemon_sandbox {
namespace {

namespace json = wsproto::json;
using local = asio::local::stream_protocol;

// The blank line that ends an HTTP header block; the body starts right after these four bytes.
constexpr std::string_view kTerminator = "\r\n\r\n";
// The size of the stack buffer each socket read fills; the whole reply is bounded separately by
// kApiReplyCap.
constexpr std::size_t kReadPiece = 8192;

// Failures of the API and vsock exchanges are reported as spawn errors through this helper.
SandboxError spawn_error(std::string text) { return SandboxError::spawn(std::move(text)); }

// An unsigned decimal number, an optional "+" before it.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // The digit loop below rejects signs, spaces and any other character, so at most one leading "+"
  // is allowed: "+42" gives 42, while "+" or "-1" gives nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  // A value too large for T makes from_chars report result_out_of_range, so "70000" parsed as
  // std::uint16_t yields nullopt rather than a wrapped number.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The value of the first header line whose name is Content-Length (any case),
// white space trimmed; nullopt when no line names it.
std::optional<std::string_view> content_length_value(std::string_view header_block) {
  // Walks the block one CRLF-terminated line at a time; the last line needs no CRLF because substr
  // with npos takes the rest.
  std::size_t pos = 0;
  // The "<=" still visits a final empty line, as in an empty block or one ending in CRLF; that
  // line has no colon and is skipped.
  while (pos <= header_block.size()) {
    const auto end = header_block.find("\r\n", pos);
    const std::string_view line =
        header_block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const auto colon = line.find(':');
    // The name is matched without regard to case or surrounding white space, so "content-LENGTH :"
    // matches; a line whose text before its first colon is anything else, the status line
    // included, is passed over.
    if (colon != std::string_view::npos &&
        support::ascii_lower(support::trim_white_space(line.substr(0, colon))) == "content-length") {
      return support::trim_white_space(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return std::nullopt;
}

// Returns at most n characters, counted as UTF-8 code points after invalid sequences are replaced,
// so a multi-byte character is never cut in half.
std::string first_chars(std::string_view bytes, std::size_t n) {
  const std::string text = support::utf8_lossy(bytes);
  std::size_t pos = 0;
  // Each decode_utf8 call moves pos past one code point; the loop stops early when the text is
  // shorter than n.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    (void)support::decode_utf8(text, pos);
  }
  return text.substr(0, pos);
}

}  // namespace

std::string_view endpoint_name(VmmEndpoint e) {
  switch (e) {
    case VmmEndpoint::Ping: return "Ping";
    case VmmEndpoint::Create: return "Create";
    case VmmEndpoint::Boot: return "Boot";
    case VmmEndpoint::Pause: return "Pause";
    case VmmEndpoint::Resume: return "Resume";
    case VmmEndpoint::Shutdown: return "Shutdown";
    case VmmEndpoint::Delete: return "Delete";
    case VmmEndpoint::Info: return "Info";
  }
  // Reached only for a value outside the named enumerators, which is then reported as Ping.
  return "Ping";
}

std::string_view endpoint_method(VmmEndpoint e) {
  // Only Ping and Info are sent as GET; every other endpoint uses PUT.
  return e == VmmEndpoint::Ping || e == VmmEndpoint::Info ? "GET" : "PUT";
}

std::string endpoint_path(VmmEndpoint e) {
  std::string_view p;
  switch (e) {
    case VmmEndpoint::Ping: p = "/vmm.ping"; break;
    case VmmEndpoint::Create: p = "/vm.create"; break;
    case VmmEndpoint::Boot: p = "/vm.boot"; break;
    case VmmEndpoint::Pause: p = "/vm.pause"; break;
    case VmmEndpoint::Resume: p = "/vm.resume"; break;
    case VmmEndpoint::Shutdown: p = "/vm.shutdown"; break;
    case VmmEndpoint::Delete: p = "/vm.delete"; break;
    case VmmEndpoint::Info: p = "/vm.info"; break;
  }
  // Every path is under /api/v1; Boot, for example, becomes "/api/v1/vm.boot".
  return "/api/v1" + std::string(p);
}

std::string write_http_request(const ApiRequest& request) {
  std::string out;
  out += endpoint_method(request.endpoint);
  out += ' ';
  out += endpoint_path(request.endpoint);
  // Connection: close has the server end the stream after replying, so exchange can take end of
  // stream as the end of the reply.
  out += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (request.body) {
    out += "Content-Type: application/json\r\nContent-Length: ";
    // The length counts bytes, since it is the string's size; a body of {"a":1} gives 7.
    out += std::to_string(request.body->size());
    out += "\r\n\r\n";
    out += *request.body;
  } else {
    // Without a body the header block still needs its closing blank line; this CRLF supplies it,
    // and no Content-Length is sent.
    out += "\r\n";
  }
  return out;
}

// Tells exchange when to stop reading: NeedMore until the header terminator arrives and, when a
// valid Content-Length is present, until that many body bytes follow it.
ReplyProgress http_reply_progress(std::string_view buffer) {
  const auto end = buffer.find(kTerminator);
  if (end == std::string_view::npos) return ReplyProgress::NeedMore;
  const std::string_view header = buffer.substr(0, end);
  if (!support::is_valid_utf8(header)) return ReplyProgress::BadHeader;
  const auto value = content_length_value(header);
  // With no Content-Length the reply counts as complete once the headers end; body bytes already
  // received are kept, but exchange reads no further.
  if (!value) return ReplyProgress::Complete;
  const auto length = parse_unsigned<std::uint64_t>(*value);
  // An unparseable length also counts as complete so reading stops; decode_http_response then
  // reports the same value as a bad content-length.
  if (!length) return ReplyProgress::Complete;
  // Counts the body bytes received so far: a 120-byte buffer whose terminator starts at 100 holds
  // 16, enough for Content-Length 16 but NeedMore for 17.
  const std::uint64_t have = buffer.size() - (end + kTerminator.size());
  return have >= *length ? ReplyProgress::Complete : ReplyProgress::NeedMore;
}

// Only the status code, Content-Length and body are interpreted; other header fields are ignored.
SandboxResult<ApiResponse> decode_http_response(std::string_view buffer) {
  const auto end = buffer.find(kTerminator);
  if (end == std::string_view::npos) return std::unexpected(spawn_error("http response: no header terminator"));
  const std::string_view header = buffer.substr(0, end);
  if (!support::is_valid_utf8(header)) {
    return std::unexpected(spawn_error("http response: non-utf8 header block"));
  }
  const std::string_view status_line = header.substr(0, header.find("\r\n"));
  const auto sp = status_line.find(' ');
  const std::string_view version = status_line.substr(0, sp);
  // When the line has no space, sp is npos and version is the whole line, so a line not starting
  // with "HTTP/" fails here first.
  if (version.size() < 5 || !version.starts_with("HTTP/")) {
    return std::unexpected(spawn_error("http response: bad status line " + support::quoted(status_line)));
  }
  // Reached for a line such as "HTTP/1.1", which has a version but nothing after it.
  if (sp == std::string_view::npos) {
    return std::unexpected(spawn_error("http response: no status code in " + support::quoted(status_line)));
  }
  const std::string_view rest = status_line.substr(sp + 1);
  // The code is the token after the first space, so "HTTP/1.1 204 No Content" yields "204"; the
  // reason phrase is ignored.
  const std::string_view code_text = rest.substr(0, rest.find(' '));
  // Parsing as uint16 refuses anything above 65535 but accepts any smaller number, 999 included.
  const auto code = parse_unsigned<std::uint16_t>(code_text);
  if (!code) return std::unexpected(spawn_error("http response: non-numeric status " + support::quoted(code_text)));

  ApiResponse response;
  response.status = *code;
  const std::string_view body = buffer.substr(end + kTerminator.size());
  if (const auto value = content_length_value(header)) {
    const auto length = parse_unsigned<std::uint64_t>(*value);
    if (!length) return std::unexpected(spawn_error("http response: bad content-length " + support::quoted(*value)));
    // A length over the cap is refused before the body is measured against it.
    if (*length > kApiReplyCap) {
      return std::unexpected(spawn_error("http response: content-length " + std::to_string(*length) +
                                         " exceeds cap " + std::to_string(kApiReplyCap)));
    }
    if (body.size() < *length) {
      return std::unexpected(spawn_error("http response: truncated body (need " + std::to_string(*length) +
                                         ", have " + std::to_string(body.size()) + ")"));
    }
    // Bytes past Content-Length are dropped: a length of 5 with 8 body bytes keeps the first 5.
    response.body.assign(body.substr(0, static_cast<std::size_t>(*length)));
  } else {
    // Without Content-Length the body is everything after the terminator, possibly empty.
    response.body.assign(body);
  }
  return response;
}

// The text reads like "/api/v1/vm.boot returned HTTP 500: " followed by at most 256 characters of
// the body.
SandboxError http_status_error(const ApiRequest& request, const ApiResponse& response) {
  return spawn_error(endpoint_path(request.endpoint) + " returned HTTP " + std::to_string(response.status) + ": " +
                     first_chars(response.body, 256));
}

namespace {

// Connects to the socket at path, writes the whole request, then reads until the peer closes,
// http_reply_progress stops it, or the cap would be passed, and decodes what was read. It has no
// timeout of its own; uds_http_request supplies one.
asio::awaitable<SandboxResult<ApiResponse>> exchange(std::string path, std::string request) {
  local::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(spawn_error("connect api socket " + path + ": " + support::error_code_text(cec)));
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected(spawn_error("write api request: " + support::error_code_text(wec)));

  std::string buffer;
  char piece[kReadPiece];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // End of stream ends reading; decode_http_response then reports a reply that was cut short,
    // such as a missing terminator or a truncated body.
    if (rec == asio::error::eof) break;
    if (rec) co_return std::unexpected(spawn_error("read api response: " + support::error_code_text(rec)));
    // The check comes before appending, so buffer never grows past kApiReplyCap.
    if (buffer.size() + n > kApiReplyCap) {
      co_return std::unexpected(spawn_error("api response exceeds cap " + std::to_string(kApiReplyCap) + " bytes"));
    }
    buffer.append(piece, n);
    // BadHeader also stops reading, leaving decode_http_response to report the non-UTF-8 header.
    if (http_reply_progress(buffer) != ReplyProgress::NeedMore) break;
  }
  co_return decode_http_response(buffer);
}

}  // namespace

asio::awaitable<SandboxResult<ApiResponse>> uds_http_request(std::string path, ApiRequest request,
                                                             std::uint64_t deadline_secs) {
  using namespace asio::experimental::awaitable_operators;
  // The wait is capped at kMaxTimeoutSecs, so a larger deadline_secs waits only that long.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::seconds(std::min(deadline_secs, kMaxTimeoutSecs)));
  std::string bytes = write_http_request(request);
  // The || operator resolves with whichever side finishes first and cancels the other.
  auto race = exchange(path, std::move(bytes)) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await std::move(race);
  // Index 1 means the timer finished first and the exchange was cancelled.
  if (outcome.index() == 1) {
    co_return std::unexpected(spawn_error("api op on socket " + path + " did not complete within " +
                                          std::to_string(deadline_secs) + "s (wedged/withholding hypervisor)"));
  }
  co_return std::get<0>(std::move(outcome));
}

// --- VM info and exec messages -------------------------------------------------

std::expected<SandboxState, std::string> decode_vm_info(std::string_view body) {
  static constexpr json::FieldSpec kFields[] = {{"state"}};
  static constexpr json::RecordSpec kSpec{"struct VmInfoResponse", kFields};
  static constexpr std::string_view kStates[] = {"Created", "Running", "Paused", "Shutdown"};
  // Positions match kStates one to one: Paused becomes Frozen and Shutdown becomes Stopped.
  static constexpr SandboxState kMapped[] = {SandboxState::Created, SandboxState::Running, SandboxState::Frozen,
                                             SandboxState::Stopped};
  SandboxState state = SandboxState::Created;
  auto r = json::decode(body, [&](json::Value& v) {
    return v.read_record(kSpec, [&](std::size_t, json::Value& x) -> json::Result<void> {
      auto k = x.read_unit_enum(kStates);
      if (!k) return std::unexpected(k.error());
      state = kMapped[*k];
      return {};
    });
  });
  if (!r) return std::unexpected(r.error().message());
  return state;
}

SandboxResult<std::string> encode_exec_request(const ExecRequest& request) {
  // Every argument and every environment name and value is checked before anything is written,
  // because each becomes a JSON string.
  auto check = [](std::string_view s) { return support::is_valid_utf8(s); };
  bool ok = std::all_of(request.cmd.begin(), request.cmd.end(), check);
  for (const auto& [k, v] : request.env) ok = ok && check(k) && check(v);
  if (!ok) return std::unexpected(spawn_error("serialize vsock exec request: command or environment is not valid UTF-8"));
  std::string out;
  json::Writer w(out);
  w.begin_object().key("cmd").begin_array();
  for (const auto& a : request.cmd) w.string(a);
  w.end_array().key("env").begin_object();
  for (const auto& [k, v] : request.env) w.key(k).string(v);
  w.end_object();
  if (request.stdin) {
    w.key("stdin").begin_array();
    // Standard input goes out as an array of byte values, not a string, so any bytes survive;
    // "A\n" becomes [65,10].
    for (unsigned char c : *request.stdin) w.u64(c);
    w.end_array();
  }
  // timeout_secs is forwarded as given; no cap is applied here.
  if (request.timeout_secs) w.key("timeout_secs").u64(*request.timeout_secs);
  w.end_object();
  return out;
}

// exit_code must fit a signed 32-bit integer; stdout and stderr arrive as byte arrays and are
// copied into strings unchanged.
SandboxResult<ExecResult> decode_exec_reply(std::string_view bytes) {
  static constexpr json::FieldSpec kFields[] = {{"exit_code"}, {"stdout"}, {"stderr"}};
  static constexpr json::RecordSpec kSpec{"struct ExecReplyWire", kFields};
  ExecResult result;
  auto read_stream = [](json::Value& x, std::string& out) -> json::Result<void> {
    std::vector<std::uint8_t> raw;
    auto r = x.read_bytes(raw);
    if (!r) return r;
    out.assign(raw.begin(), raw.end());
    return {};
  };
  auto r = json::decode(bytes, [&](json::Value& v) {
    return v.read_record(kSpec, [&](std::size_t field, json::Value& x) -> json::Result<void> {
      if (field == 0) {
        std::int64_t code = 0;
        if (auto rr = x.read_i64(code); !rr) return rr;
        // The value is read as 64 bits, so 2147483648 is refused as out of range for i32 instead
        // of wrapping.
        if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) {
          return std::unexpected(json::invalid_value(json::Unexpected::of_signed(code), "i32"));
        }
        result.exit_code = static_cast<std::int32_t>(code);
        return {};
      }
      // Field 1 is stdout and field 2 is stderr, following the order of kFields.
      return read_stream(x, field == 1 ? result.stdout : result.stderr);
    });
  });
  if (!r) return std::unexpected(spawn_error("parse vsock exec reply: " + r.error().message()));
  // kFields has no timeout field, so a decoded reply always has timed_out false.
  result.timed_out = false;
  return result;
}

// --- vsock ----------------------------------------------------------------------

std::expected<int, std::string> vsock_connect_default(std::uint32_t cid, std::uint32_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process later executes.
  const int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(support::os_error_text(errno));
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = cid;
  addr.svm_port = port;
  if (support::retry_eintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(support::os_error_text(err));
  }
  return fd;
}

namespace {

// Sends everything; interrupted sends are repeated and a closed peer never
// raises SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes; the view is advanced by what was sent and the loop
    // repeats.
    const ssize_t n = support::retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) return std::unexpected(support::os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = support::retry_eintr([&] { return ::recv(fd, out, n, 0); });
    // With SO_RCVTIMEO set, a receive that times out fails here with its errno text.
    if (got < 0) return std::unexpected(support::os_error_text(errno));
    // recv returns 0 when the peer has closed; reaching that before n bytes is an error.
    if (got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

// One exec round trip with length-prefixed framing: a 4-byte big-endian length, then the request,
// and a reply framed the same way whose body is returned unparsed for decode_exec_reply. The
// connector is a parameter, so vsock_connect_default can be replaced.
SandboxResult<std::string> vsock_exec(const VsockConnector& connect, std::uint32_t cid, std::uint32_t port,
                                      std::string_view request, std::optional<std::uint64_t> socket_timeout_secs) {
  auto connected = connect(cid, port);
  if (!connected) {
    return std::unexpected(spawn_error("vsock connect " + std::to_string(cid) + ":" + std::to_string(port) + ": " +
                                       connected.error()));
  }
  // UniqueFd closes the socket on every return below.
  const support::UniqueFd fd(*connected);
  if (socket_timeout_secs) {
    timeval tv{};
    // The capped number of seconds bounds each send and each receive on its own, not the whole
    // exchange.
    tv.tv_sec = static_cast<time_t>(std::min(*socket_timeout_secs, kMaxTimeoutSecs));
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return std::unexpected(spawn_error("vsock set_read_timeout: " + support::os_error_text(errno)));
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return std::unexpected(spawn_error("vsock set_write_timeout: " + support::os_error_text(errno)));
    }
  }
  // The length prefix has 32 bits, so a larger request cannot be framed.
  if (request.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(spawn_error("vsock exec request too large"));
  }
  const auto len = static_cast<std::uint32_t>(request.size());
  std::uint8_t prefix[4];
  // A 300-byte request, for example, gives the prefix bytes 00 00 01 2C.
  support::store_be32(prefix, len);
  if (auto s = send_all(fd.get(), std::string_view(reinterpret_cast<const char*>(prefix), 4)); !s) {
    return std::unexpected(spawn_error("vsock write request length: " + s.error()));
  }
  if (auto s = send_all(fd.get(), request); !s) {
    return std::unexpected(spawn_error("vsock write request body: " + s.error()));
  }
  unsigned char head[4];
  if (auto r = recv_exact(fd.get(), reinterpret_cast<char*>(head), 4); !r) {
    return std::unexpected(spawn_error("vsock read reply length: " + r.error()));
  }
  const std::uint32_t reply_len = support::load_be32(head);
  // The announced length is checked before any memory is reserved for it.
  if (reply_len > kExecReplyCap) {
    return std::unexpected(spawn_error("vsock exec reply " + std::to_string(reply_len) + " bytes exceeds cap"));
  }
  std::string reply(reply_len, '\0');
  if (auto r = recv_exact(fd.get(), reply.data(), reply.size()); !r) {
    return std::unexpected(spawn_error("vsock read reply body: " + r.error()));
  }
  return reply;
}

}  // namespace daemon_sandbox
