#include "tls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>
#include <vector>

#include "support/check.hpp"

namespace tunnel::detail {

namespace {

using boost::system::error_code;

// Room for one socket read: several full records.
constexpr std::size_t kReadChunk = 64 * 1024;
// Batches at least this large are sent without waiting for the event loop.
constexpr std::size_t kDirectSend = 4096;
// A sent batch larger than this does not keep its buffer afterwards.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
// What OpenSSL's answers (to key updates) may queue behind a write under way
// before reading waits for that write: a peer that asks for key updates and
// reads nothing would otherwise make them grow without end. An answer is
// about 25 bytes, and a legitimate peer asks for one in many megabytes.
constexpr std::size_t kMaxQueuedAnswers = 16 * 1024;

// Counts what each system call of a composed write takes as it goes (the
// write may wait long for room); otherwise asio::transfer_all, so the calls
// stay the same. The composed write does not ask after its last call: the
// caller counts the rest from the total.
struct CountTaken {
  WriteWatch* watch;
  std::size_t* counted;
  std::size_t operator()(const error_code& ec, std::size_t total) {
    watch->took(total - *counted);
    *counted = total;
    return asio::transfer_all()(ec, total);
  }
};

// Writes every byte of `bufs`: a batch of data is tried on the (non-blocking)
// socket at once and goes through the event loop only for what did not fit.
// The socket nearly always has room, and a round of the loop on every batch
// costs more than the send; small batches (window updates, replies) still
// take that round, which lets the next ones gather behind them instead of
// going out as many tiny records. Every write starts the watch if it rests.
asio::awaitable<error_code> send_now_or_wait(asio::ip::tcp::socket* socket, WriteWatch* watch,
                                             std::span<const asio::const_buffer> bufs) {
  if (watch->needs_start()) watch->start(co_await asio::this_coro::executor);
  error_code ec;
  std::size_t sent = 0;
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (total >= kDirectSend && socket->non_blocking()) sent = socket->send(bufs, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return watch->reason(ec);
  watch->took(sent);
  // What did not fit, from where the socket stopped.
  std::vector<asio::const_buffer> rest;
  for (const auto& b : bufs) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.push_back(b + sent);
    sent = 0;
  }
  if (rest.empty()) co_return error_code{};
  watch->waiting();
  std::size_t counted = 0;
  auto writing = asio::async_write(*socket, rest, CountTaken{watch, &counted}, asio::as_tuple(asio::use_awaitable));
  auto [wec, n] = co_await std::move(writing);
  watch->took(n - counted);
  watch->done();
  co_return watch->reason(wec);
}

// The socket takes each batch of records.
struct SocketWrite {
  asio::ip::tcp::socket* socket;
  WriteWatch* watch;
  asio::awaitable<error_code> operator()(std::span<const asio::const_buffer> batch) const {
    return send_now_or_wait(socket, watch, batch);
  }
};

}  // namespace

// The BIO under the SSL object: reads come from the transport's input buffer,
// writes are appended to its output buffer. It never blocks: with no input it
// asks OpenSSL to retry, and the transport reads the socket.
struct TlsBio {
  static int write(BIO* bio, const char* data, int len) {
    auto* self = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    // Grown uninitialised and copied in one pass: a range insert through the
    // buffer's allocator goes element by element.
    support::ByteBuffer& out = self->writer_.queued();
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(len));
    std::memcpy(out.data() + at, data, static_cast<std::size_t>(len));
    return len;
  }

  static int read(BIO* bio, char* data, int len) {
    auto* self = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t left = self->in_.size() - self->in_pos_;
    // No more records are taken in while the answers they could produce
    // have nowhere to go: the read waits for the writer (read_some).
    if (left > 0 && self->answers_full()) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (left == 0) {
      if (self->read_ended_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t n = std::min(left, static_cast<std::size_t>(std::max(len, 0)));
    std::memcpy(data, self->in_.data() + self->in_pos_, n);
    self->in_pos_ += n;
    if (self->in_pos_ == self->in_.size()) {
      self->in_.clear();
      self->in_pos_ = 0;
    }
    return static_cast<int>(n);
  }

  static long ctrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes after each flight; the transport sends when it is done.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvind tls transport");
      CORVIND_CHECK(made != nullptr, "BIO method allocation");
      BIO_meth_set_write(made, &TlsBio::write);
      BIO_meth_set_read(made, &TlsBio::read);
      BIO_meth_set_ctrl(made, &TlsBio::ctrl);
      BIO_meth_set_create(made, &TlsBio::create);
      return made;
    }();
    return m;
  }
};

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)),
      ssl_(ssl),
      writer_(socket_.get_executor(), kKeptCapacity) {
  BIO* bio = BIO_new(TlsBio::method());
  CORVIND_CHECK(bio != nullptr, "BIO allocation");
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the one reference
  SSL_set_connect_state(ssl_);
  // Sends are tried directly first (see flush); without this they all go
  // through the event loop, which is still correct.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

error_code TlsTransport::failure(int ssl_error) const {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  // The peer closed the TCP connection without ending TLS first.
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  if (e != 0) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  if (ssl_error == SSL_ERROR_SYSCALL && read_ended_) return asio::ssl::error::stream_truncated;
  return asio::ssl::error::unspecified_system_error;
}

asio::awaitable<error_code> TlsTransport::fill() {
  CORVIND_CHECK(in_pos_ == in_.size(), "a socket read with input still buffered");
  in_.resize(kReadChunk);
  in_pos_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data(), in_.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  in_.resize(n);
  if (ec == asio::error::eof) {
    // OpenSSL sees the end as a read of zero bytes and decides whether the
    // peer closed cleanly.
    read_ended_ = true;
    co_return error_code{};
  }
  co_return watch_.reason(ec);
}

asio::awaitable<error_code> TlsTransport::flush(bool one_batch) {
  return writer_.run(SocketWrite{&socket_, &watch_}, one_batch);
}

asio::awaitable<error_code> TlsTransport::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (writer_.has_queued()) {
      // Our flight (or the alert that ends a failed handshake) goes out first.
      const error_code failed = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code{} : failure(err);
      auto flushing = flush();
      const error_code ec = co_await std::move(flushing);
      if (failed) co_return failed;
      if (ec) co_return ec;
    }
    if (err == SSL_ERROR_NONE) co_return error_code{};
    if (err != SSL_ERROR_WANT_READ) co_return failure(err);
    if (read_ended_) co_return asio::ssl::error::stream_truncated;
    auto filling = fill();
    if (auto ec = co_await std::move(filling); ec) co_return ec;
  }
}

// While a write is under way, what is queued came from reads: the write took
// its own records when it started.
bool TlsTransport::answers_full() {
  return reading_ && writer_.busy() && writer_.queued().size() >= kMaxQueuedAnswers;
}

int TlsTransport::read_records(void* to, std::size_t room, std::size_t* got) {
  reading_ = true;
  const int r = SSL_read_ex(ssl_, to, room, got);
  reading_ = false;
  return r;
}

std::size_t TlsTransport::take_received(std::uint8_t* to, std::size_t room) {
  std::size_t taken = 0;
  while (taken < room && (in_pos_ < in_.size() || SSL_has_pending(ssl_) == 1)) {
    ERR_clear_error();
    std::size_t got = 0;
    if (read_records(to + taken, room - taken, &got) == 1) {
      taken += got;
      continue;
    }
    const int err = SSL_get_error(ssl_, 0);
    // A record cut off at the end of what was received waits for the next
    // socket read; an end or a failure is the next read's answer, after the
    // bytes before it.
    if (err == SSL_ERROR_ZERO_RETURN) {
      held_error_ = asio::error::eof;
    } else if (err != SSL_ERROR_WANT_READ) {
      held_error_ = failure(err);
    }
    break;
  }
  return taken;
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsTransport::read_some(asio::mutable_buffer buf) {
  if (held_error_) co_return std::pair{held_error_, std::size_t{0}};
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = read_records(buf.data(), buf.size(), &got);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // OpenSSL hands out one record per call: the records that the same socket
    // read brought go into this read too, so the reader above gets all of
    // them in one pass instead of one 16 KiB record per wake-up.
    if (err == SSL_ERROR_NONE) got += take_received(static_cast<std::uint8_t*>(buf.data()) + got, buf.size() - got);
    // Reading can make OpenSSL answer (a key update); a write under way
    // takes those bytes along, otherwise they go now, alone: a write that
    // comes meanwhile waits and sends its own. A failure is kept for the next
    // write; the bytes decrypted are returned all the same, and a broken
    // socket shows itself to the next read.
    if (writer_.has_queued() && !writer_.busy()) {
      auto flushing = flush(true);
      (void)co_await std::move(flushing);
    }
    if (err == SSL_ERROR_NONE) co_return std::pair{error_code{}, got};
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (err != SSL_ERROR_WANT_READ || read_ended_) co_return std::pair{failure(err), std::size_t{0}};
    if (in_pos_ < in_.size()) {
      // Records are waiting, but their answers would have no room: reading
      // resumes once the write under way has ended and taken them along.
      auto waiting = writer_.wait_idle();
      if (auto ec = co_await std::move(waiting); ec) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    auto filling = fill();
    if (auto ec = co_await std::move(filling); ec) co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<error_code> TlsTransport::write_all(std::span<const asio::const_buffer> bufs) {
  if (writer_.error()) co_return writer_.error();
  for (const auto& b : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      ERR_clear_error();
      std::size_t wrote = 0;
      if (SSL_write_ex(ssl_, p, left, &wrote) != 1) {
        writer_.fail(failure(SSL_get_error(ssl_, 0)));
        co_return writer_.error();
      }
      p += wrote;
      left -= wrote;
    }
  }
  // A read may be sending OpenSSL's answer: wait for it, then send ours. A
  // cancelled wait leaves our records queued: they are part of the stream
  // and leave with the next send.
  if (writer_.busy()) {
    auto waiting = writer_.wait_idle();
    if (auto ec = co_await std::move(waiting); ec) co_return ec;
  }
  if (writer_.error()) co_return writer_.error();
  auto flushing = flush();
  co_return co_await std::move(flushing);
}

void TlsTransport::close() {
  error_code ignored;
  socket_.close(ignored);
  writer_.wake();
}

TcpTransport::TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<std::pair<error_code, std::size_t>> TcpTransport::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{watch_.reason(ec), n};
}

asio::awaitable<error_code> TcpTransport::write_all(std::span<const asio::const_buffer> bufs) {
  return send_now_or_wait(&socket_, &watch_, bufs);
}

void TcpTransport::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tunnel::detail
