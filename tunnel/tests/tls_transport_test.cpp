// The TLS transport against an OpenSSL server driven by Asio's own TLS
// stream: data both ways at once across key updates the server asks for, and
// how each kind of ending reaches a read. And the plain TCP transport's
// writes when the socket takes only part of them, and the bound on a peer that
// stops taking bytes, for both.
#include "tls_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "relay_peer.hpp"
#include "tunnel_testing.hpp"

namespace tunnel {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testing::TestPki;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

struct Pair {
  asio::io_context io;
  ssl::context server_ctx{ssl::context::tls_server};
  std::optional<ssl::stream<tcp::socket>> server;
  std::unique_ptr<detail::TlsTransport> client;

  // `socket_buffer`, when set, is the send and receive buffer size of both
  // sockets, so the bytes the kernel holds are known; `server_receive`, when
  // set, the server's receive buffer alone.
  explicit Pair(int socket_buffer = 0, int server_receive = 0) {
    const TestPki& pki = TestPki::get();
    server_ctx.use_certificate_chain_file(pki.server_cert);
    server_ctx.use_private_key_file(pki.server_key, ssl::context::pem);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (socket_buffer > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    if (server_receive > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(server_receive));
    tcp::socket client_socket(io);
    if (socket_buffer > 0) {
      client_socket.open(tcp::v4());
      client_socket.set_option(asio::socket_base::send_buffer_size(socket_buffer));
      client_socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    }
    client_socket.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept(), server_ctx);
    if (socket_buffer > 0) server->next_layer().set_option(asio::socket_base::send_buffer_size(socket_buffer));

    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = SSL_CTX_get_cert_store(cctx);
    BIO* bio = BIO_new_mem_buf(pki.ca_pem.data(), static_cast<int>(pki.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    SSL* s = SSL_new(cctx);
    SSL_CTX_free(cctx);  // the SSL object keeps its own reference
    SSL_set1_host(s, "localhost");
    client = std::make_unique<detail::TlsTransport>(std::move(client_socket), s);

    error_code server_ec, client_ec{asio::error::would_block};
    server->async_handshake(ssl::stream_base::server, [&](error_code ec) { server_ec = ec; });
    asio::co_spawn(io, client->handshake(), [&](std::exception_ptr, error_code ec) { client_ec = ec; });
    io.run();
    io.restart();
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_FALSE(client_ec) << client_ec.message();
  }
};

TEST(TlsTransport, BothWaysAtOnceAcrossKeyUpdates) {
  Pair p;
  const auto up = pattern(6 << 20, 1);
  const auto down = pattern(6 << 20, 2);
  std::vector<std::uint8_t> got_up, got_down;
  bool client_wrote = false;

  // The client writes in multiplexer-sized batches and reads everything.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < up.size(); at += 200000) {
      const asio::const_buffer b(up.data() + at, std::min<std::size_t>(200000, up.size() - at));
      auto writing = p.client->write_all(std::span<const asio::const_buffer>(&b, 1));
      const error_code ec = co_await std::move(writing);
      EXPECT_FALSE(ec) << ec.message();
    }
    client_wrote = true;
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(50000);
    while (got_down.size() < down.size()) {
      auto reading = p.client->read_some(asio::buffer(buf));
      auto [ec, n] = co_await std::move(reading);
      if (ec) {
        ADD_FAILURE() << ec.message();
        co_return;
      }
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }, asio::detached);
  // The server sends in pieces and asks for a key update before some of
  // them: the client must answer while it is also writing.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    int piece = 0;
    for (std::size_t at = 0; at < down.size(); at += 100000, ++piece) {
      if (piece % 7 == 3) {
        EXPECT_EQ(SSL_key_update(p.server->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      }
      co_await asio::async_write(*p.server, asio::buffer(down.data() + at, std::min<std::size_t>(100000, down.size() - at)),
                                 asio::use_awaitable);
    }
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    while (got_up.size() < up.size()) {
      auto [ec, n] = co_await p.server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ADD_FAILURE() << ec.message();
        co_return;
      }
      got_up.insert(got_up.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }, asio::detached);
  p.io.run();
  EXPECT_TRUE(client_wrote);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

TEST(TlsTransport, EndingsAsAReadSeesThem) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify, then the connection closes", true, asio::error::eof},
      {"the connection closes without close_notify", false, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::string hello = "last words";
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*p.server, asio::buffer(hello), asio::use_awaitable);
      if (c.close_notify) {
        auto [ec] = co_await p.server->async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      p.server->lowest_layer().close();
    }, asio::detached);
    std::string got;
    error_code end;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      char buf[64];
      for (;;) {
        auto reading = p.client->read_some(asio::buffer(buf));
        auto [ec, n] = co_await std::move(reading);
        got.append(buf, n);
        if (ec) {
          end = ec;
          p.client->close();  // lets the server's shutdown finish
          co_return;
        }
      }
    }, asio::detached);
    p.io.run();
    EXPECT_EQ(got, hello);
    EXPECT_EQ(end, c.expected) << end.message();
  }
}

// Records that one socket read brought are all decrypted into the same read,
// as far as its buffer goes (OpenSSL hands out one record per call), a record
// cut by the buffer's end continues in the next read, and the peer's end met
// behind them is the next read's answer.
struct RecordReads {
  const char* name;
  std::size_t buffer;
  bool close_notify;
  std::vector<std::string> reads;
};

TEST(TlsTransport, AReadTakesEveryRecordAlreadyReceived) {
  const RecordReads cases[] = {
      {"the buffer holds them all", 64, false, {"onetwothree"}},
      {"the buffer ends inside records", 5, false, {"onetw", "othre", "e"}},
      {"close_notify behind them", 64, true, {"onetwothree"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // Three records, all in the client's socket before it reads.
    for (std::string_view piece : {"one", "two", "three"}) asio::write(*p.server, asio::buffer(piece));
    if (c.close_notify) {
      // Sent at once; the shutdown then waits for an answer that never comes
      // and ends when the client closes.
      p.server->async_shutdown([](error_code) {});
    }
    std::vector<std::string> reads;
    error_code end;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      std::vector<char> buf(c.buffer);
      for (std::size_t got = 0; got < 11 || c.close_notify;) {
        auto reading = p.client->read_some(asio::buffer(buf));
        auto [ec, n] = co_await std::move(reading);
        if (ec) {
          end = ec;
          break;
        }
        reads.emplace_back(buf.data(), n);
        got += n;
      }
      p.client->close();
    }, asio::detached);
    p.io.run();
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(end, c.close_notify ? error_code(asio::error::eof) : error_code{}) << end.message();
  }
}

// A writer that never stops, a reader always pending, and a server that reads
// slowly and asks for a key update after every read, so the client's reads
// keep having to answer while its writes wait for the socket. write_all must
// still be held back by the socket (what it reports written stays within the
// kernel's buffers of what the server read), and the pending read must keep
// returning what the server sends.
TEST(TlsTransport, WritesAreHeldBackWhileReadsAnswerKeyUpdates) {
  constexpr int kSocketBuffer = 64 * 1024;
  constexpr std::size_t kServerReads = 3 << 20;
  // Far beyond what the sockets can hold; a writer this far ahead stops, so a
  // failing run does not eat the machine's memory.
  constexpr std::size_t kCap = 32 << 20;
  Pair p(kSocketBuffer);
  const auto batch = pattern(64 * 1024, 3);
  std::size_t written = 0, server_read = 0, server_sent = 0, client_got = 0;
  bool stop = false, server_done = false, caught_up = false;

  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    asio::steady_timer gap(p.io);
    while (!stop && written < server_read + kCap) {
      const asio::const_buffer b(batch.data(), batch.size());
      auto writing = p.client->write_all(std::span<const asio::const_buffer>(&b, 1));
      if (co_await std::move(writing)) co_return;
      written += batch.size();
      // A short gap now and then, as a multiplexer's writer has between
      // batches: a read may start sending an answer in it.
      if (written % (4 * batch.size()) == 0) {
        gap.expires_after(std::chrono::microseconds(200));
        co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto reading = p.client->read_some(asio::buffer(buf));
      auto [ec, n] = co_await std::move(reading);
      if (ec) co_return;
      client_got += n;
    }
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    asio::steady_timer pause(p.io);
    while (server_read < kServerReads && written < server_read + kCap) {
      auto [ec, n] = co_await p.server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      server_read += n;
      EXPECT_EQ(SSL_key_update(p.server->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      auto [wec, wn] = co_await asio::async_write(*p.server, asio::buffer("k", 1), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      server_sent += wn;
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    server_done = true;
    // Every byte the server sent reaches the pending read.
    for (int i = 0; i < 1000 && client_got < server_sent; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    caught_up = client_got == server_sent;
    stop = true;
    p.client->close();
    p.server->lowest_layer().close();
  }, asio::detached);
  p.io.run();
  EXPECT_TRUE(server_done);
  EXPECT_GE(server_read, kServerReads);
  // Socket buffers (the kernel doubles what was set), one batch in hand and
  // TLS framing: well under a MiB.
  EXPECT_LT(written, server_read + (2 << 20)) << "written " << written << ", server read " << server_read;
  EXPECT_TRUE(caught_up) << "client read " << client_got << " of " << server_sent;
}

// A server that asks for key updates and reads nothing, while the client's
// write is blocked: the answers wait behind that write only up to their
// bound, and then the client takes in no more records. Once the server reads
// again, the write completes, every answer reaches the server (which checks
// each as the next record's keys) and the byte sent after the updates arrives.
TEST(TlsTransport, KeyUpdateAnswersBehindABlockedWriteAreBounded) {
  constexpr int kSocketBuffer = 64 * 1024;
  constexpr int kUpdates = 4000;  // about 27 bytes each on the wire: they fit the socket buffers
  constexpr std::size_t kBound = 16 * 1024;
  Pair p(kSocketBuffer);
  const auto batch = pattern(4 << 20, 5);  // far beyond the socket buffers
  bool wrote = false, server_sent = false, got_tail = false;
  std::size_t queued = 0;
  std::vector<std::uint8_t> server_got;

  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    const asio::const_buffer b(batch.data(), batch.size());
    auto writing = p.client->write_all(std::span<const asio::const_buffer>(&b, 1));
    const error_code ec = co_await std::move(writing);
    EXPECT_FALSE(ec) << ec.message();
    wrote = true;
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kUpdates; ++i) {
      EXPECT_EQ(SSL_key_update(p.server->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      // A handshake call on an established connection sends the update alone.
      auto [ec] = co_await p.server->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ADD_FAILURE() << ec.message();
        co_return;
      }
    }
    co_await asio::async_write(*p.server, asio::buffer("k", 1), asio::use_awaitable);
    server_sent = true;

    // The client reads only now, all the updates waiting for it at once.
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(16384);
      auto reading = p.client->read_some(asio::buffer(buf));
      auto [ec, n] = co_await std::move(reading);
      EXPECT_FALSE(ec) << ec.message();
      got_tail = n == 1 && buf[0] == 'k';
    }, asio::detached);
    // Until the client has read them all (as it did before they were
    // bounded) or its answers have filled their room.
    asio::steady_timer poll(p.io);
    for (int i = 0; i < 20000 && !got_tail && p.client->queued_bytes() < kBound; ++i) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    queued = p.client->queued_bytes();
    EXPECT_FALSE(got_tail) << "the client read every update with its write blocked";

    // The server reads again: everything the client wrote, answers included.
    std::vector<std::uint8_t> buf(65536);
    while (server_got.size() < batch.size()) {
      auto [ec, n] = co_await p.server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      server_got.insert(server_got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (int i = 0; i < 20000 && !(got_tail && wrote); ++i) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    p.client->close();
    p.server->lowest_layer().close();
  }, asio::detached);
  p.io.run();
  EXPECT_TRUE(server_sent);
  // The bound, plus the one answer that crossed it.
  EXPECT_GE(queued, kBound);
  EXPECT_LT(queued, kBound + 64) << "answers queued behind the blocked write";
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(got_tail);
  EXPECT_TRUE(server_got == batch);
}

// A read decrypts data and then fails to send OpenSSL's key-update answer
// because the server reset the connection meanwhile (the records were already
// taken from the socket): the data is still returned, the reset reaches the
// next read, and the failed send the next write.
TEST(TlsTransport, DataBeforeAResetIsReadEvenWhenAnAnswerFails) {
  for (const bool key_updates : {false, true}) {
    SCOPED_TRACE(key_updates ? "with key updates" : "without key updates");
    Pair p;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      for (std::string_view piece : {"x", "hello"}) {
        if (key_updates) {
          EXPECT_EQ(SSL_key_update(p.server->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        co_await asio::async_write(*p.server, asio::buffer(piece), asio::use_awaitable);
      }
    }, asio::detached);
    p.io.run();
    p.io.restart();
    std::string got;
    error_code end;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      char buf[64];
      for (;;) {
        // The first read takes "x" alone (a read takes all it can of what
        // arrived), so the second answer is still to be made after the reset.
        auto reading = p.client->read_some(asio::buffer(buf, got.empty() ? 1 : sizeof buf));
        auto [ec, n] = co_await std::move(reading);
        got.append(buf, n);
        if (ec) {
          end = ec;
          co_return;
        }
        if (got == "x") {
          // Everything sent is in the client's hands now: reset.
          p.server->lowest_layer().set_option(asio::socket_base::linger(true, 0));
          p.server->lowest_layer().close();
          asio::steady_timer settle(p.io, std::chrono::milliseconds(100));
          co_await settle.async_wait(asio::use_awaitable);
        }
      }
    }, asio::detached);
    p.io.run();
    p.io.restart();
    EXPECT_EQ(got, "xhello");
    EXPECT_TRUE(end) << end.message();
    const asio::const_buffer b("y", 1);
    const error_code wrote =
        testing::run(p.io, [&] { return p.client->write_all(std::span<const asio::const_buffer>(&b, 1)); });
    EXPECT_TRUE(wrote) << "a write after the reset";
  }
}

// The socket takes part of a write at once (small buffers, a reader that
// starts late); the rest goes out through the event loop, from the byte where
// the socket stopped, whether that falls inside a buffer or between two.
struct WriteSizes {
  const char* name;
  std::vector<std::size_t> sizes;
};

TEST(TcpTransport, EveryByteArrivesInOrderWhateverTheSocketTakes) {
  const WriteSizes cases[] = {
      {"one large buffer", {3 << 20}},
      {"buffers of odd sizes", {1, 70000, 3, 1 << 20, 17, 500000, 2, 0, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.set_option(asio::socket_base::receive_buffer_size(16384));
    tcp::socket client_socket(io);
    client_socket.open(tcp::v4());
    client_socket.set_option(asio::socket_base::send_buffer_size(16384));
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    detail::TcpTransport client(std::move(client_socket));

    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i + 5)));
      expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
    }
    std::vector<asio::const_buffer> bufs;
    for (const auto& piece : pieces) bufs.emplace_back(piece.data(), piece.size());
    constexpr int kWrites = 3;

    error_code wrote{asio::error::would_block};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kWrites; ++i) {
        auto writing = client.write_all(std::span<const asio::const_buffer>(bufs));
        wrote = co_await std::move(writing);
        if (wrote) co_return;
      }
      client.close();
    }, asio::detached);
    std::vector<std::uint8_t> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer late(io, std::chrono::milliseconds(50));
      co_await late.async_wait(asio::use_awaitable);
      std::vector<std::uint8_t> buf(5000);
      for (;;) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) co_return;
      }
    }, asio::detached);
    io.run();
    EXPECT_FALSE(wrote) << wrote.message();
    ASSERT_EQ(got.size(), kWrites * expected.size());
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + static_cast<std::ptrdiff_t>(i * expected.size())))
          << "write " << i;
    }
  }
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Well above a scheduling pause of a loaded two-core machine under the thread
// sanitizer: a pause with nothing run must not pass for a stall.
constexpr auto kBound = 1500ms;
// How late a cut may come after the bound and its check period: a loaded
// machine's scheduling, and a few writes still filling the peer's buffers.
constexpr auto kCutSlack = 3s;
// The most a case may take to reach its end, met many times over by a loaded
// two-core machine under the thread sanitizer, within ctest's time-out.
constexpr auto kCaseLimit = 90s;

// Runs `io` until `done()` holds, at most for `limit`; whether it holds.
template <class Done>
bool run_until(asio::io_context* io, Clock::duration limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done() && !io->stopped() && Clock::now() < deadline) io->run_one_for(100ms);
  return done();
}

enum class Kind { Tcp, Tls };

// A watched transport over loopback and the server's end of it, as TCP or TLS;
// `server_receive`, when set, is the server's receive buffer.
struct Watched {
  std::optional<Pair> tls;
  asio::io_context own_io;
  std::optional<tcp::socket> tcp_server;
  std::unique_ptr<detail::TcpTransport> tcp_client;

  Watched(Kind kind, int socket_buffer, int server_receive) {
    if (kind == Kind::Tls) {
      tls.emplace(socket_buffer, server_receive);
      return;
    }
    tcp::acceptor acceptor(own_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (socket_buffer > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    if (server_receive > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(server_receive));
    tcp::socket client_socket(own_io);
    client_socket.open(tcp::v4());
    if (socket_buffer > 0) {
      client_socket.set_option(asio::socket_base::send_buffer_size(socket_buffer));
      client_socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    }
    client_socket.connect(acceptor.local_endpoint());
    tcp_server.emplace(acceptor.accept());
    if (socket_buffer > 0) tcp_server->set_option(asio::socket_base::send_buffer_size(socket_buffer));
    tcp_client = std::make_unique<detail::TcpTransport>(std::move(client_socket));
  }
  asio::io_context& io() { return tls ? tls->io : own_io; }
  Transport& client() { return tls ? static_cast<Transport&>(*tls->client) : *tcp_client; }
  // Reads from the server's end.
  asio::awaitable<std::tuple<error_code, std::size_t>> server_read(asio::mutable_buffer buf) {
    if (tls) {
      auto reading = tls->server->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
      co_return co_await std::move(reading);
    }
    auto reading = tcp_server->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return co_await std::move(reading);
  }
};

std::string kind_name(Kind kind) { return kind == Kind::Tls ? "Tls" : "Tcp"; }

// One write far larger than the socket buffers: a peer that stops reading
// ends it within the bound, its write and its read failing with the stall; a
// peer that reads slowly for several bounds takes it whole, since each byte it
// takes is acknowledged.
class WriteWatchOneLargeWrite : public ::testing::TestWithParam<std::tuple<Kind, bool>> {};

TEST_P(WriteWatchOneLargeWrite, APeerThatStopsReadingEndsTheTransportOneThatReadsSlowlyNever) {
  const auto [kind, reader_stops] = GetParam();
  // Buffers of known size (the kernel doubles them): 2 MiB is many times what
  // they hold, and little to move for a loaded machine.
  Watched w(kind, 64 * 1024, 0);
  Transport& client = w.client();
  client.bound_write_stalls(kBound);
  const auto data = pattern(2 << 20, 9);
  constexpr std::size_t kFast = 256 * 1024;  // read at once, before the slow part
  constexpr std::size_t kSlowUntil = 1536 * 1024;  // 16 KiB each 40 ms: over 3 s, two bounds
  error_code wrote{asio::error::would_block}, read_ec{asio::error::would_block};
  std::optional<Clock::time_point> stopped, failed;
  std::size_t got = 0;
  bool equal = true;
  bool reader_done = false;

  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    const asio::const_buffer b(data.data(), data.size());
    auto writing = client.write_all(std::span<const asio::const_buffer>(&b, 1));
    wrote = co_await std::move(writing);
    failed = Clock::now();
    if (!wrote) client.close();
  }, asio::detached);
  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    std::uint8_t byte;
    auto reading = client.read_some(asio::buffer(&byte, 1));
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    read_ec = ec;
  }, asio::detached);
  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    asio::steady_timer pace(w.io());
    while (got < data.size()) {
      if (got >= kFast) {
        if (reader_stops) {
          stopped = Clock::now();
          break;
        }
        if (got < kSlowUntil) {
          pace.expires_after(40ms);
          co_await pace.async_wait(asio::use_awaitable);
        }
      }
      auto reading = w.server_read(asio::buffer(buf));
      auto [ec, n] = co_await std::move(reading);
      equal = equal && std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                  data.begin() + static_cast<std::ptrdiff_t>(got));
      got += n;
      if (ec) break;
    }
    reader_done = true;
  }, asio::detached);
  ASSERT_TRUE(run_until(&w.io(), kCaseLimit, [&] {
    return failed.has_value() && read_ec != asio::error::would_block && reader_done;
  })) << "got " << got << " of " << data.size() << " bytes";

  if (reader_stops) {
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(wrote, detail::write_stall_error(kBound)) << wrote.message();
    EXPECT_EQ(wrote.message(), "the relay acknowledged no byte for 1500 ms while the host had bytes to send");
    EXPECT_EQ(read_ec, detail::write_stall_error(kBound)) << read_ec.message();
    EXPECT_GE(*failed - *stopped, kBound);
    EXPECT_LT(*failed - *stopped, kBound + kBound / 4 + kCutSlack);
  } else {
    EXPECT_FALSE(wrote) << wrote.message();
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(equal);
    EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(WriteWatch, WriteWatchOneLargeWrite,
                         ::testing::Combine(::testing::Values(Kind::Tcp, Kind::Tls), ::testing::Bool()),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "ReaderStops" : "ReaderIsSlow");
                         });

// Writes that keep coming, each one the kernel has room for, small (sent when
// the event loop runs) or large (sent at once). Progress is what the peer
// acknowledged, whatever the writes' size: a peer that reads slowly, well
// behind them, is never cut, and once it stops reading the connection ends
// within the bound and its check period (the local kernel would take the
// writes for minutes). The peer's receive buffer is as small as the kernel
// allows, so it stops acknowledging as soon as it stops reading.
class WriteWatchSteadyWrites : public ::testing::TestWithParam<std::tuple<Kind, std::size_t>> {};

TEST_P(WriteWatchSteadyWrites, ProgressIsWhatThePeerAcknowledges) {
  const auto [kind, write_size] = GetParam();
  Watched w(kind, 0, 1);
  Transport& client = w.client();
  client.bound_write_stalls(kBound);
  constexpr auto kWriteEvery = 300ms;
  constexpr auto kReadEvery = 100ms;
  // A quarter of a write each 100 ms: three quarters of the writes' pace.
  const std::size_t read_size = write_size / 4;
  const auto data = pattern(write_size, 3);
  error_code wrote, read_ec{asio::error::would_block};
  std::optional<Clock::time_point> stopped, failed;
  std::size_t sent = 0, got = 0;
  bool equal = true;

  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    asio::steady_timer pace(w.io());
    while (!failed) {
      const asio::const_buffer b(data.data(), data.size());
      auto writing = client.write_all(std::span<const asio::const_buffer>(&b, 1));
      wrote = co_await std::move(writing);
      if (wrote) co_return;
      sent += data.size();
      pace.expires_after(kWriteEvery);
      co_await pace.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    std::uint8_t byte;
    auto reading = client.read_some(asio::buffer(&byte, 1));
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    read_ec = ec;
    failed = Clock::now();
  }, asio::detached);
  asio::co_spawn(w.io(), [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(read_size);
    asio::steady_timer pace(w.io());
    // Slowly for four bounds, then not at all.
    const auto slow_until = Clock::now() + 4 * kBound;
    while (Clock::now() < slow_until && !failed) {
      auto reading = w.server_read(asio::buffer(buf));
      auto [ec, n] = co_await std::move(reading);
      for (std::size_t i = 0; i < n; ++i) equal = equal && buf[i] == data[(got + i) % data.size()];
      got += n;
      if (ec) co_return;
      pace.expires_after(kReadEvery);
      co_await pace.async_wait(asio::use_awaitable);
    }
    stopped = Clock::now();
  }, asio::detached);
  ASSERT_TRUE(run_until(&w.io(), kCaseLimit, [&] { return failed.has_value(); }))
      << "not cut; the peer read " << got << " of " << sent << " bytes";

  ASSERT_TRUE(stopped.has_value()) << "cut while the peer read; it read " << got << " of " << sent << " bytes";
  EXPECT_EQ(read_ec, detail::write_stall_error(kBound)) << read_ec.message();
  // The peer's last acknowledgement may have been seen up to a check period
  // before it stopped reading.
  EXPECT_GE(*failed - *stopped, kBound - kBound / 4);
  EXPECT_LT(*failed - *stopped, kBound + kBound / 4 + kCutSlack);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, sent);  // well behind the writes all along
  EXPECT_TRUE(equal);
}

INSTANTIATE_TEST_SUITE_P(WriteWatch, WriteWatchSteadyWrites,
                         ::testing::Combine(::testing::Values(Kind::Tcp, Kind::Tls),
                                            ::testing::Values(std::size_t{1024}, std::size_t{8192})),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) + "Writes" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A quiet peer is fine: with nothing to send, a watched transport waits on
// its read for many bounds.
TEST(WriteWatch, AQuietPeerIsNeverCut) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  detail::TcpTransport client(std::move(client_socket));
  client.bound_write_stalls(100ms);
  std::optional<error_code> read_ec;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::uint8_t byte;
    auto reading = client.read_some(asio::buffer(&byte, 1));
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    read_ec = ec;
  }, asio::detached);
  io.run_for(1s);
  EXPECT_FALSE(read_ec.has_value()) << read_ec->message();
}

}  // namespace
}  // namespace tunnel
