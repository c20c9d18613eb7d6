#include "tunnel/batch_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tunnel {
namespace {

using boost::system::error_code;
using Writer = BatchWriter<>;

void append(Writer& w, std::string_view s) { w.queued().insert(w.queued().end(), s.begin(), s.end()); }

// A write step that records each batch and, while `hold` is set, stays in the
// write until the test opens the gate; it fails with `fail_with` if set.
struct Sink {
  std::vector<std::string> batches;
  bool hold = false;
  error_code fail_with;
  asio::steady_timer gate;
  explicit Sink(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}
  void open() { gate.cancel(); }
};

struct SinkWrite {
  Sink* sink;
  asio::awaitable<error_code> operator()(std::span<const asio::const_buffer> bufs) const {
    std::string got;
    for (const auto& b : bufs) got.append(static_cast<const char*>(b.data()), b.size());
    sink->batches.push_back(got);
    if (sink->hold) (void)co_await sink->gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return sink->fail_with;
  }
};

void start_run(asio::io_context& io, Writer* w, Sink* sink, std::optional<error_code>* result, bool one_batch = false) {
  asio::co_spawn(io, w->run(SinkWrite{sink}, one_batch), [result](std::exception_ptr e, error_code ec) {
    if (e) std::rethrow_exception(e);
    *result = ec;
  });
}

// Bytes queued while a batch is being written leave together, in order, in
// the next batch of the same run; in one-batch mode they stay queued.
TEST(BatchWriter, WhatQueuesDuringAWriteLeavesAsTheNextBatch) {
  for (const bool one_batch : {false, true}) {
    SCOPED_TRACE(one_batch ? "one batch" : "until empty");
    asio::io_context io;
    Writer w(io.get_executor(), 1 << 20);
    Sink sink(io);
    sink.hold = true;
    append(w, "first");
    std::optional<error_code> result;
    start_run(io, &w, &sink, &result, one_batch);
    io.run_one();  // the run takes "first" and waits in its write
    ASSERT_TRUE(w.busy());
    append(w, "second,");
    append(w, "third");
    sink.hold = false;
    sink.open();
    io.run();
    ASSERT_EQ(result, error_code{});
    EXPECT_FALSE(w.busy());
    if (one_batch) {
      EXPECT_EQ(sink.batches, (std::vector<std::string>{"first"}));
      EXPECT_TRUE(w.has_queued());
    } else {
      EXPECT_EQ(sink.batches, (std::vector<std::string>{"first", "second,third"}));
      EXPECT_FALSE(w.has_queued());
    }
  }
}

// The first failure sticks: what was queued behind it is dropped, and later
// runs report it without writing anything.
TEST(BatchWriter, AFailedWriteSticksAndDropsWhatWasQueued) {
  asio::io_context io;
  Writer w(io.get_executor(), 1 << 20);
  Sink sink(io);
  sink.hold = true;
  sink.fail_with = asio::error::broken_pipe;
  append(w, "lost in the write");
  std::optional<error_code> result;
  start_run(io, &w, &sink, &result);
  io.run_one();
  append(w, "queued behind it");
  sink.open();
  io.run();
  EXPECT_EQ(result, error_code(asio::error::broken_pipe));
  EXPECT_EQ(sink.batches.size(), 1u);
  EXPECT_FALSE(w.has_queued());

  sink.hold = false;
  sink.fail_with = {};
  append(w, "after the failure");
  result.reset();
  start_run(io, &w, &sink, &result);
  io.restart();
  io.run();
  EXPECT_EQ(result, error_code(asio::error::broken_pipe));
  EXPECT_EQ(w.error(), error_code(asio::error::broken_pipe));
  EXPECT_EQ(sink.batches.size(), 1u);
  EXPECT_FALSE(w.has_queued());

  w.fail(asio::error::connection_reset);
  EXPECT_EQ(w.error(), error_code(asio::error::broken_pipe));
}

// A batch's buffer is reused unless it grew past the kept capacity. The
// queue takes the previous batch's buffer, so after a second run the queue
// shows what the first batch's buffer kept.
TEST(BatchWriter, ABatchBeyondTheKeptCapacityGivesItsBufferBack) {
  constexpr std::size_t kKept = 4096;
  for (const std::size_t first : {std::size_t{1000}, kKept, kKept + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(first);
    asio::io_context io;
    Writer w(io.get_executor(), kKept);
    Sink sink(io);
    append(w, std::string(first, 'x'));
    std::optional<error_code> result;
    start_run(io, &w, &sink, &result);
    io.run();
    append(w, "y");
    start_run(io, &w, &sink, &result);
    io.restart();
    io.run();
    ASSERT_EQ(sink.batches.size(), 2u);
    EXPECT_EQ(sink.batches[0].size(), first);
    if (first <= kKept) {
      EXPECT_GE(w.queued().capacity(), first);
    } else {
      EXPECT_EQ(w.queued().capacity(), 0u);
    }
  }
}

// Every waiter wakes when the run ends; a cancelled wait ends at once.
TEST(BatchWriter, WaitersWakeWhenTheRunEnds) {
  asio::io_context io;
  Writer w(io.get_executor(), 1 << 20);
  Sink sink(io);
  sink.hold = true;
  append(w, "x");
  std::optional<error_code> result;
  start_run(io, &w, &sink, &result);
  io.run_one();
  ASSERT_TRUE(w.busy());

  std::vector<std::string> events;
  const auto wait = [&](std::string name, asio::cancellation_slot slot) {
    auto done = [&events, &w, name](std::exception_ptr e, error_code ec) {
      if (e) std::rethrow_exception(e);
      events.push_back(name + (ec == asio::error::operation_aborted ? " aborted" : "") + (w.busy() ? " busy" : ""));
    };
    asio::co_spawn(io, w.wait_idle(), asio::bind_cancellation_slot(slot, done));
  };
  asio::cancellation_signal signal;
  wait("first", {});
  wait("second", {});
  wait("cancelled", signal.slot());
  io.poll();
  EXPECT_TRUE(events.empty());
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled aborted busy"}));
  sink.open();
  io.run();
  EXPECT_EQ(result, error_code{});
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled aborted busy", "first", "second"}));
}

}  // namespace
}  // namespace tunnel
