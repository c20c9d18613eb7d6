/*
 * Tests the micro-VM backend: the HTTP requests it writes to the hypervisor API, how it reads
 * replies, a socket exchange with a deadline, decoding VM state, and exec over a length-prefixed
 * JSON channel. ScriptedVmm plays a one-connection API server on a Unix socket, and AgentFixture
 * answers exec from one end of a socketpair that the backend reaches through its replaceable
 * vsock_connect setting. VmFixture builds a backend with one recorded VM backed by a real child
 * process, so status, start and destroy are checked against scripted replies and on-disk effects.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <variant>

#include "corvind_test/files.hpp"
#include "sandbox/microvm.hpp"
#include "sandbox/vmm_api.hpp"
#include "support/runtime.hpp"

namespace daemon_sandbox {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine on a fresh io_context until it has no work left and returns its value;
// use_future makes get rethrow anything the coroutine threw.
template <class T>
T run_on_context(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return fut.get();
}

// A fixed UUID lets the assertions spell out expected paths.
Uuid workspace_id() { return *Uuid::parse("6a1f0c9e-2b7d-4e11-9a53-0c1d2e3f4a5b"); }

// --- request bytes and reply reading -----------------------------------------------

TEST(VmmApi, RequestBytes) {
  // Requests without a body go out as GET, those with one as PUT with Content-Type and
  // Content-Length; each shown request carries Connection: close.
  EXPECT_EQ(write_http_request({VmmEndpoint::Info, std::nullopt}),
            "GET /api/v1/vm.info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(write_http_request({VmmEndpoint::Ping, std::nullopt}),
            "GET /api/v1/vmm.ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(write_http_request({VmmEndpoint::Boot, std::string("{}")}),
            "PUT /api/v1/vm.boot HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  // ApiRequest::create supplies a body, so it is also a PUT.
  EXPECT_EQ(write_http_request(ApiRequest::create("{\"a\":1}")).substr(0, 26), "PUT /api/v1/vm.create HTTP");
}

TEST(VmmApi, ReplyTable) {
  struct Case {
    std::string buffer;
    std::variant<std::pair<int, std::string>, std::string> expected;  // status+body, or error
  };
  const std::string big_cl = "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n";
  // Header names match without regard to case and values are trimmed; body bytes past
  // Content-Length are dropped, and without Content-Length the rest of the buffer is the body. An
  // out-of-range status such as 70000 gets the non-numeric message, and a Content-Length of
  // 1048577 fails against the 1048576 cap before any body is needed.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", std::pair{204, std::string()}},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nabc", std::string("spawn/exec failed: http response: truncated body (need 5, have 3)")},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:  5 \r\n\r\nabcdefg", std::pair{200, std::string("abcde")}},
      {"HTTP/1.1 200 OK\r\n\r\nrest of it", std::pair{200, std::string("rest of it")}},
      {"HTTP/1.1\r\n\r\n", std::string("spawn/exec failed: http response: no status code in \"HTTP/1.1\"")},
      {"HTTP/1.1 abc OK\r\n\r\n", std::string("spawn/exec failed: http response: non-numeric status \"abc\"")},
      {"HTTP/1.1 70000 OK\r\n\r\n", std::string("spawn/exec failed: http response: non-numeric status \"70000\"")},
      {"ICY 200 OK\r\n\r\n", std::string("spawn/exec failed: http response: bad status line \"ICY 200 OK\"")},
      {"HTTP/\r\n\r\n", std::string("spawn/exec failed: http response: no status code in \"HTTP/\"")},
      {"HTTP 200\r\n\r\n", std::string("spawn/exec failed: http response: bad status line \"HTTP 200\"")},
      {"HTTP/1.1 200 OK\r\n", std::string("spawn/exec failed: http response: no header terminator")},
      {"HTT", std::string("spawn/exec failed: http response: no header terminator")},
      {"HTTP/1.1 200 \xff\r\n\r\n", std::string("spawn/exec failed: http response: non-utf8 header block")},
      {"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\n", std::string("spawn/exec failed: http response: bad content-length \"x1\"")},
      {big_cl, std::string("spawn/exec failed: http response: content-length 1048577 exceeds cap 1048576")},
  };
  for (const auto& c : cases) {
    auto r = decode_http_response(c.buffer);
    if (auto* ok = std::get_if<std::pair<int, std::string>>(&c.expected)) {
      ASSERT_TRUE(r.has_value()) << c.buffer << ": " << r.error().message();
      EXPECT_EQ(r->status, ok->first);
      EXPECT_EQ(r->body, ok->second);
    } else {
      ASSERT_FALSE(r.has_value()) << c.buffer;
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
    }
  }
  // Progress waits for Content-Length bytes after the blank line, so 2 of 3 gives NeedMore; with
  // no Content-Length the blank line ends the reply.
  EXPECT_EQ(http_reply_progress("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"), ReplyProgress::NeedMore);
  EXPECT_EQ(http_reply_progress("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"), ReplyProgress::Complete);
  EXPECT_EQ(http_reply_progress("HTTP/1.1 200 OK\r\n\r\n"), ReplyProgress::Complete);
  EXPECT_EQ(http_reply_progress("HTTP/1.1 200 \xff\r\n\r\n"), ReplyProgress::BadHeader);
}

TEST(VmmApi, StatusErrorKeepsTheFirst256Characters) {
  std::string body(300, 'x');
  // The body is 300 bytes but 299 characters, so keeping 256 characters keeps 257 bytes, as the
  // expected substr shows.
  body.replace(0, 2, "\xc3\xa9");  // one two-byte character counts once
  const auto e = http_status_error({VmmEndpoint::Delete, std::nullopt}, {500, body});
  EXPECT_EQ(e.message(), "spawn/exec failed: /api/v1/vm.delete returned HTTP 500: " + body.substr(0, 257));
}

// --- a scripted VMM on a Unix socket ------------------------------------------------------

struct Step {
  std::string send;
  // Wait before this step's send; a step with an empty send is only a pause.
  std::chrono::milliseconds pause{0};
};

// Serves one connection on a Unix socket from a background thread: it reads the request up to the
// end of its headers, then plays the script in order.
class ScriptedVmm {
 public:
  ScriptedVmm(std::filesystem::path path, std::vector<Step> script, bool close_at_end = true)
      : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy leaves room for the terminator; a path longer than sun_path would be cut short and
    // bind to a different name.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, script = std::move(script), close_at_end] {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // Only the header block is awaited, so request_ may or may not hold a request body; the
      // tests check only its start.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      for (const auto& step : script) {
        if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
        if (!step.send.empty()) (void)::send(c, step.send.data(), step.send.size(), MSG_NOSIGNAL);
      }
      if (!close_at_end) {
        // Silence: keep the connection open until the client gives up.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  // Shutting down the listener makes an accept4 still waiting fail, so the thread returns even
  // when no client connected; join comes before closing the descriptor the thread uses.
  ~ScriptedVmm() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // The thread fills this before sending any reply byte, so a test reads it after its request has
  // been answered.
  const std::string& request() const { return request_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(VmmApi, ExchangesOverAUnixSocket) {
  corvind_test::TempDir dir("corvind-vmm");
  const std::string big_body(1'048'576, 'b');
  struct Case {
    std::vector<Step> script;
    std::string expected;  // "status:body" or the error message
  };
  // Replies arrive split mid-header with a 20 ms pause, and "EXTRA" after four body bytes is
  // ignored. A Content-Length equal to the cap passes the header check, but header plus body then
  // exceeds the byte cap on the whole response.
  const Case cases[] = {
      {{{"HTTP/1.1 200 OK\r\nContent-"}, {"Length: 4\r\n\r\nab", 20ms}, {"cdEXTRA"}}, "200:abcd"},
      {{{"HTTP/1.1 204 No Content\r\n\r\n"}}, "204:"},
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"}, {big_body}},
       "spawn/exec failed: api response exceeds cap 1048576 bytes"},
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}},
       "spawn/exec failed: http response: content-length 1048577 exceeds cap 1048576"},
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}},
       "spawn/exec failed: http response: truncated body (need 9, have 3)"},
      {{}, "spawn/exec failed: http response: no header terminator"},
  };
  for (const auto& c : cases) {
    const auto sock = dir / "api.sock";
    // The socket path is reused, so the file left by the previous case is removed before bind.
    std::filesystem::remove(sock);
    std::string reply;
    {
      // Scoping the server joins its thread before the reply is compared.
      ScriptedVmm vmm(sock, c.script);
      auto r = run_on_context(uds_http_request(sock.string(), {VmmEndpoint::Info, std::nullopt}));
      reply = r ? std::to_string(r->status) + ":" + r->body : r.error().message();
      EXPECT_EQ(vmm.request().substr(0, 20), "GET /api/v1/vm.info ");
    }
    EXPECT_EQ(reply, c.expected);
  }
}

TEST(VmmApi, DeadlineAndMissingSocket) {
  corvind_test::TempDir dir("corvind-vmm");
  const auto sock = dir / "api.sock";
  {
    // The server sends a partial status line and then holds the connection silent.
    ScriptedVmm vmm(sock, {{"HTTP/1.1 200"}}, /*close_at_end=*/false);
    const auto start = std::chrono::steady_clock::now();
    // The third argument is the deadline in seconds, as the 1s in the message shows.
    auto r = run_on_context(uds_http_request(sock.string(), {VmmEndpoint::Ping, std::nullopt}, 1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "spawn/exec failed: api op on socket " + sock.string() +
                                       " did not complete within 1s (wedged/withholding hypervisor)");
    // At least 0.9 s shows the deadline ran out rather than the call failing early.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);  // the 1 s deadline, with room for a loaded machine
  }
  // No server exists at this path, so the connect error carries the OS text and number.
  auto r = run_on_context(uds_http_request((dir / "missing.sock").string(), {VmmEndpoint::Ping, std::nullopt}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "spawn/exec failed: connect api socket " + (dir / "missing.sock").string() +
                                     ": No such file or directory (os error 2)");
}

TEST(VmmApi, VmInfoStates) {
  // Hypervisor state names map onto sandbox states, Paused to Frozen and Shutdown to Stopped;
  // names are case-sensitive, unknown fields are ignored and a repeated field is refused.
  EXPECT_EQ(decode_vm_info(R"({"state":"Paused","x":1})"), SandboxState::Frozen);
  EXPECT_EQ(decode_vm_info(R"({"state":"Shutdown"})"), SandboxState::Stopped);
  EXPECT_EQ(decode_vm_info(R"({"state":"Created"})"), SandboxState::Created);
  EXPECT_EQ(decode_vm_info(R"({"state":"Running"})"), SandboxState::Running);
  EXPECT_FALSE(decode_vm_info(R"({"state":"running"})").has_value());
  EXPECT_EQ(decode_vm_info(R"({})").error(), "missing field `state` at line 1 column 2");
  EXPECT_FALSE(decode_vm_info(R"({"state":"Running","state":"Paused"})").has_value());
}

// --- exec over a stand-in agent -----------------------------------------------------------------

TEST(VsockExec, RequestEncoding) {
  ExecRequest r;
  r.cmd = {"/bin/echo", "hi"};
  // Unset optional fields are left out, while env is written even when empty.
  EXPECT_EQ(*encode_exec_request(r), R"({"cmd":["/bin/echo","hi"],"env":{}})");
  // Keys are written sorted, so B then A comes out as A then B.
  r.env = {{"B", "2"}, {"A", "1"}};
  // Stdin is written as an array of unsigned byte values rather than text, so bytes with the high
  // bit set survive.
  r.stdin = std::string("\x01\xff", 2);
  r.timeout_secs = 5;
  EXPECT_EQ(*encode_exec_request(r),
            R"({"cmd":["/bin/echo","hi"],"env":{"A":"1","B":"2"},"stdin":[1,255],"timeout_secs":5})");
}

// Prefixes the JSON with its length as four big-endian bytes; a 30-byte body gets the prefix 0, 0,
// 0, 30.
std::string framed(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += json;
  return out;
}

// A backend with one VM whose agent answers from a socketpair with `reply`
// (after reading the request), then closes unless `hold` is set.
struct AgentFixture {
  corvind_test::TempDir dir{"corvind-vm"};
  std::string received;
  std::thread agent;
  int agent_fd = -1;
  std::unique_ptr<MicroVmBackend> backend;
  SandboxHandle handle{"vm-1", workspace_id(), SandboxKind::MicroVm};

  AgentFixture(std::string reply, bool hold) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    agent_fd = sv[1];
    MicroVmBackend::Settings s;
    s.state_root = dir / "state";
    s.run_root = dir / "run";
    const int client = sv[0];
    // Replaces the vsock dial: only the leased CID 10007 on port 8080 gets the socketpair end, so
    // a wrong address surfaces as an error.
    s.vsock_connect = [client](std::uint32_t cid, std::uint32_t port) -> std::expected<int, std::string> {
      if (cid != 10007 || port != 8080) return std::unexpected(std::string("wrong address"));
      return client;
    };
    backend = std::make_unique<MicroVmBackend>(s);
    // The VM record carries no child process here, only the API socket path.
    backend->insert_vm("vm-1", VmRecord{nullptr, dir / "api.sock"});
    backend->lease_cid(workspace_id(), 10007);
    // Agent side: read the 4-byte big-endian length, then exactly that many bytes into received,
    // then send the canned reply; the shutdown afterwards gives the client end-of-file.
    agent = std::thread([this, reply = std::move(reply), hold] {
      char head[4];
      if (::recv(agent_fd, head, 4, MSG_WAITALL) != 4) return;
      const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                              (std::uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                              std::uint32_t{static_cast<unsigned char>(head[3])};
      received.resize(n);
      if (n > 0 && ::recv(agent_fd, received.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return;
      if (!reply.empty()) (void)::send(agent_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!hold) ::shutdown(agent_fd, SHUT_RDWR);
    });
  }
  // Join first so the thread is done with agent_fd before it is closed.
  ~AgentFixture() {
    agent.join();
    ::close(agent_fd);
  }
};

TEST(VsockExec, ReplyTable) {
  // A runtime is made current for the exec calls and reset before rt goes out of scope, so no
  // later test sees a dangling pointer.
  support::Runtime rt(1, 2);
  support::Runtime::set_current(&rt);
  struct Case {
    std::string reply;
    std::string expected;  // "code|stdout|stderr" or the error
  };
  // Unknown reply fields are ignored. A length prefix over the 1048576-byte cap is refused by its
  // value alone, a short prefix or body fails the read, and an exit code beyond the 32-bit signed
  // range is rejected.
  const Case cases[] = {
      {framed(R"({"exit_code":3,"stdout":[104,105],"stderr":[],"extra":true})"), "3|hi|"},
      {std::string("\x00\x10\x00\x01", 4), "spawn/exec failed: vsock exec reply 1048577 bytes exceeds cap"},
      {framed(R"({"exit_code":0,"stdout":[]})"), "spawn/exec failed: parse vsock exec reply: missing field `stderr` at line 1 column 27"},
      {framed(R"({"exit_code":0,"stdout":[],"stderr":[]} x)"), "spawn/exec failed: parse vsock exec reply: trailing characters at line 1 column 41"},
      {std::string("\x00\x00", 2), "spawn/exec failed: vsock read reply length: failed to fill whole buffer"},
      {std::string("\x00\x00\x00\x09{", 5), "spawn/exec failed: vsock read reply body: failed to fill whole buffer"},
      {framed(R"({"exit_code":2147483648,"stdout":[],"stderr":[]})"), "spawn/exec failed: parse vsock exec reply: invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
  };
  for (const auto& c : cases) {
    AgentFixture f(c.reply, false);
    ExecRequest req;
    req.cmd = {"true"};
    auto r = run_on_context(f.backend->exec(f.handle, req));
    const std::string got = r ? std::to_string(r->exit_code) + "|" + r->stdout + "|" + r->stderr + (r->timed_out ? "|timed out" : "")
                              : r.error().message();
    EXPECT_EQ(got, c.expected);
    // Every case sends the same request, matching the encoding tested above.
    EXPECT_EQ(f.received, R"({"cmd":["true"],"env":{}})");
  }
  support::Runtime::set_current(nullptr);
}

TEST(VsockExec, SilentAgentTimesOut) {
  support::Runtime rt(1, 2);
  support::Runtime::set_current(&rt);
  {
    // hold leaves the agent's end open with no reply, so the client gets neither data nor
    // end-of-file.
    AgentFixture f("", /*hold=*/true);
    ExecRequest req;
    req.cmd = {"sleep", "100"};
    req.timeout_secs = 1;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_on_context(f.backend->exec(f.handle, req));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A time-out is a result, not an error: empty output, exit code 137 and the timed-out flag.
    EXPECT_EQ(*r, (ExecResult{"", "", 137, true}));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);  // the 1 s time-out ends the 100 s sleep, with room for a loaded machine
    // The abandoned exchange ends on its own when the agent goes away.
    ::shutdown(f.agent_fd, SHUT_RDWR);
  }
  support::Runtime::set_current(nullptr);
}

// --- the backend's operations ---------------------------------------------------------------------

TEST(MicroVm, EmptyTablesRefuseEverything) {
  // A default-built backend has no VMs and no leases, so each operation that looks up the handle
  // reports not found with its id.
  MicroVmBackend backend;
  const SandboxHandle h{"vm-x", workspace_id(), SandboxKind::MicroVm};
  WorkspaceSpec spec;
  auto created = run_on_context(backend.create(spec));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "operation not supported on this platform/backend: MicroVmBackend::create requires /dev/kvm + "
            "cloud-hypervisor on Linux (behavior-tested on Lima, PLAN §8.3); TODO(M3)");
  for (auto op : {&MicroVmBackend::start, &MicroVmBackend::stop, &MicroVmBackend::pause, &MicroVmBackend::destroy}) {
    auto r = run_on_context((backend.*op)(h));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SandboxError::not_found("vm-x"));
  }
  EXPECT_EQ(run_on_context(backend.status(h)).error(), SandboxError::not_found("vm-x"));
  // An empty command is refused before the handle is looked up, so this error wins over not found.
  EXPECT_EQ(run_on_context(backend.exec(h, ExecRequest{})).error().message(),
            "spawn/exec failed: exec requires a non-empty command");
  ExecRequest req;
  req.cmd = {"x"};
  EXPECT_EQ(run_on_context(backend.exec(h, req)).error(), SandboxError::not_found("vm-x"));
  EXPECT_EQ(backend.kind(), SandboxKind::MicroVm);
  const auto p = backend.vm_paths(workspace_id());
  // Default roots put the socket under a per-VM directory in /tmp and state under the VM root,
  // each keyed by the UUID text.
  EXPECT_EQ(p.api_socket, "/tmp/daemon-vm/6a1f0c9e-2b7d-4e11-9a53-0c1d2e3f4a5b/api.sock");
  EXPECT_EQ(p.vm_json, "/var/lib/daemon/vms/6a1f0c9e-2b7d-4e11-9a53-0c1d2e3f4a5b/vm.json");
}

// Builds a backend rooted in a temp dir with one VM record whose process is a long sleep child,
// plus its state and run directories, an empty vm.json and a leased CID.
struct VmFixture {
  corvind_test::TempDir dir{"corvind-vm"};
  std::unique_ptr<MicroVmBackend> backend;
  SandboxHandle handle{"vm-1", workspace_id(), SandboxKind::MicroVm};
  std::shared_ptr<support::Child> vmm;
  VmPaths paths;

  VmFixture() {
    MicroVmBackend::Settings s;
    s.state_root = dir / "state";
    s.run_root = dir / "run";
    backend = std::make_unique<MicroVmBackend>(s);
    paths = backend->vm_paths(workspace_id());
    std::filesystem::create_directories(paths.state_dir);
    std::filesystem::create_directories(paths.run_dir);
    corvind_test::write_file(paths.vm_json, "{}");
    // The child only has to be a live process the backend can kill and reap.
    auto child = support::Child::spawn({.argv = {"sleep", "1000"}});
    EXPECT_TRUE(child.has_value());
    vmm = std::make_shared<support::Child>(std::move(*child));
    backend->insert_vm("vm-1", VmRecord{vmm, paths.api_socket});
    backend->lease_cid(workspace_id(), 10001);
  }
};

TEST(MicroVm, StatusAndCallsGoToTheVmm) {
  VmFixture f;
  {
    // status sends vm.info; a Paused reply becomes Frozen and the second status field stays empty.
    ScriptedVmm vmm(f.paths.api_socket, {{"HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"state\":\"Paused\"}"}});
    auto st = run_on_context(f.backend->status(f.handle));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, (SandboxStatus{f.handle, std::nullopt, SandboxState::Frozen}));
  }
  // Each ScriptedVmm binds the same path, so the socket file from the previous block is removed
  // first.
  std::filesystem::remove(f.paths.api_socket);
  {
    ScriptedVmm vmm(f.paths.api_socket, {{"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbusy"}});
    // start issues PUT vm.boot; a 500 reply becomes an error quoting the path, status and body.
    auto r = run_on_context(f.backend->start(f.handle));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "spawn/exec failed: /api/v1/vm.boot returned HTTP 500: busy");
    EXPECT_EQ(vmm.request().substr(0, 20), "PUT /api/v1/vm.boot ");
  }
  std::filesystem::remove(f.paths.api_socket);
  {
    // A state name outside the known set is a parse error, not a default state.
    ScriptedVmm vmm(f.paths.api_socket, {{"HTTP/1.1 200 OK\r\n\r\n{\"state\":\"Booting\"}"}});
    auto st = run_on_context(f.backend->status(f.handle));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("spawn/exec failed: parse vm.info response: unknown variant `Booting`"))
        << st.error().message();
  }
  (void)f.vmm->kill(SIGKILL);
  (void)f.vmm->wait();
}

TEST(MicroVm, DestroyKillsReleasesAndRemoves) {
  // Runs once with a successful vm.delete and once with a failing one.
  for (const bool ok : {true, false}) {
    VmFixture f;
    {
      ScriptedVmm vmm(f.paths.api_socket, {{ok ? "HTTP/1.1 204 No Content\r\n\r\n"
                                               : "HTTP/1.1 500 Internal\r\nContent-Length: 2\r\n\r\nno"}});
      auto r = run_on_context(f.backend->destroy(f.handle));
      EXPECT_EQ(r.has_value(), ok);
      if (!ok) {
        EXPECT_EQ(r.error().message(), "spawn/exec failed: /api/v1/vm.delete returned HTTP 500: no");
      }
      EXPECT_EQ(vmm.request().substr(0, 22), "PUT /api/v1/vm.delete ");
    }
    // Either way the child is reaped, the record dropped and the CID lease released; the state and
    // run directories are removed only when the delete succeeded.
    EXPECT_TRUE(f.vmm->collected());
    EXPECT_FALSE(f.backend->has_vm("vm-1"));
    EXPECT_FALSE(f.backend->leased_cid(workspace_id()).has_value());
    EXPECT_EQ(std::filesystem::exists(f.paths.state_dir), !ok);
    EXPECT_EQ(std::filesystem::exists(f.paths.run_dir), !ok);
  }
}

}  // namespace
}  // namespace daemon_sandbox
