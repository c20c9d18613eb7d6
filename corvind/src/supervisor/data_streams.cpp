// Where data streams run: the accept loop of a relay connection and the
// thread each stream's handler is placed on, beside the connection or on a
// data thread.
#include "corvind/supervisor/data_streams.hpp"
#include "log_target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "stream_memory.hpp"
#include "support/log.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

namespace {

// Handlers running on the accept task's own executor (beside the connection)
// rather than on a data thread.
constexpr std::size_t kStreamsBesideTheConnection = 1;

// Counts a handler on the accept task's executor while it runs.
struct BesideTheConnection {
  explicit BesideTheConnection(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {
    if (count) ++*count;
  }
  BesideTheConnection(BesideTheConnection&& o) noexcept : count(std::move(o.count)) {}
  BesideTheConnection& operator=(BesideTheConnection&&) = delete;
  ~BesideTheConnection() { release(); }
  void release() {
    if (count) --*count;
    count.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> count;
};

// What runs once a handler has ended, on the handler's own executor: the
// handler's error is logged, its memory is given back there (the trim is
// timed while the handler runs on that thread, and a pool thread runs on until
// its timers have fired, so it cannot end with the trim pending; its context
// is never destroyed, while the runtime's is, at exit, while data threads may
// still run), then `thread` lets its data thread go and `beside` stops
// counting it among those on the connection's own thread.
// A completion rather than a coroutine around the handler: an idle stream
// then holds no frame beyond its handler's own.
// The text of a handler's exception, or nullopt for a cancellation.
std::optional<std::string> unexpected_failure(const std::exception_ptr& failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unexpected exception");
  }
}

struct HandlerEnded {
  asio::any_io_executor here;
  support::IoThreads::Lease thread;
  BesideTheConnection beside;
  void operator()(const std::exception_ptr& failed, const std::expected<void, std::string>& result) {
    if (failed) {
      // A handler cancelled under way (its connection's runtime stopping)
      // ends with the cancellation's exception: not a failure of its own.
      if (auto what = unexpected_failure(failed))
        support::log::warn(kTarget, "data stream handler error", {{"error", *what}});
    } else if (!result) {
      support::log::warn(kTarget, "data stream handler error", {{"error", result.error()}});
    }
    stream_memory().ended(here);
    thread.release();
    beside.release();
  }
};

}  // namespace

asio::awaitable<void> accept_data_streams(tunnel::Mux mux, std::string version,
                                          std::shared_ptr<WorkspaceTable> table, std::int64_t start_time,
                                          support::IoThreads* data_threads, std::shared_ptr<KeptStreams> kept) {
  const auto own = co_await asio::this_coro::executor;
  auto beside = std::make_shared<std::atomic<std::size_t>>(0);
  DataStreamOptions options;
  options.kept = kept ? std::move(kept) : std::make_shared<KeptStreams>();
  for (;;) {
    auto accepting = mux.accept();
    auto next = co_await std::move(accepting);
    if (!next) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      support::log::debug(kTarget, "data-stream accept ended (mux closed)", {{"error", next.error().message()}});
      co_return;
    }
    // A stream alone runs beside the connection: one thread then carries a
    // chunk from the workspace socket through the connection without waking
    // another (a small request's latency, a single transfer's CPU). Streams
    // beyond it go to the data threads, whose system calls then run beside
    // the connection's. Without data threads, every handler runs here.
    // Nobody waits for a handler.
    support::IoThreads::Lease thread;
    if (data_threads && beside->load() >= kStreamsBesideTheConnection) thread = data_threads->acquire();
    const auto ex = thread ? thread.executor() : own;
    BesideTheConnection counted(thread ? nullptr : beside);
    stream_memory().started();
    auto handling = handle_data_stream(std::move(*next), version, table, start_time, options);
    asio::co_spawn(ex, std::move(handling), HandlerEnded{ex, std::move(thread), std::move(counted)});
  }
}

}  // namespace corvind::supervisor
