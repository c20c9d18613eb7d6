// The process's threads for relay connections. A relay connection's driver
// (its socket, TLS, WebSocket and multiplexer work) runs on a thread of its
// own and its data streams on a few others, so one connection can use more
// than one core; with one CPU there are none, and everything stays on the
// session's own thread, which then carries a chunk from the workspace socket
// through the connection without waking another. The threads start when a
// connection or a stream needs them and end after a while unused.
//
// One set serves every session of the process and is never destroyed: a
// connection's objects may outlive its session for a moment, and the
// executors they hold must outlive them. What these threads run may hold
// executors of the process's other event loops too (a task's strand on the
// runtime), so the process stops them (stop_connection_threads) before it
// lets any other thread or loop go; their queues keep what they hold, never
// run and never destroyed. Any thread may call these functions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

#include "support/io_threads.hpp"

namespace support {

// The most data threads, however many CPUs there are.
inline constexpr std::size_t kMaxDataThreads = 3;

struct ConnectionThreads {
  explicit ConnectionThreads(std::size_t data_threads) : connection(1), data(data_threads) {}
  IoThreads connection;
  IoThreads data;
};

// The process's set, made at the first call; nullptr with fewer than two CPUs
// available (one connection thread, then one data thread per further CPU up to
// kMaxDataThreads).
ConnectionThreads* connection_threads();

// Stops and joins the set's threads, if it was made; none can be leased
// afterwards (the callers then run everything on their own executors).
// Idempotent; also done at exit should the process end without it.
void stop_connection_threads();

// Where a connection leased on `driver` runs: the lease's thread, or `own`
// (the session's executor) with an empty lease. Moving away, it still makes
// the event reactor of `own`'s context, as making the connection's socket there
// did: the descriptors the process holds then stay the same from the first
// session on, however sessions end.
boost::asio::any_io_executor connection_executor(const IoThreads::Lease& driver, boost::asio::any_io_executor own);

}  // namespace support
