// Running completions on their handlers' threads. An object guarded by a lock
// (the multiplexer's connection) gathers the completions an operation makes
// ready while it holds the lock, then runs them once the lock is released:
// each on its handler's executor and never inline, and those bound for
// another thread in one hand-over per executor, because waking a thread costs
// far more than the completion itself.
//
// An item of a ReadyList is any type with
//   bool empty() const;                    // nothing to run
//   asio::any_completion_executor executor(const asio::any_io_executor&) const;
//   void run();                            // runs it, once
// and a noexcept move. Everything here is used by one thread at a time: a
// ReadyList belongs to the operation that made it.
#pragma once

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tunnel::handoff {

namespace asio = boost::asio;

// Holds a completion handler with a plain noexcept move: the handler type's
// converting constructor would otherwise make vectors of ready items copy
// (and re-wrap) handlers when they grow.
template <class H>
struct Slot {
  Slot() = default;
  Slot(H handler) : h(std::move(handler)) {}
  Slot(Slot&& o) noexcept : h(std::move(o.h)) {}
  // The handler type's own move assignment re-wraps its source (Boost
  // 1.81), so assignment goes through a move construction and a swap.
  Slot& operator=(Slot&& o) noexcept {
    H tmp(std::move(o.h));
    h.swap(tmp);
    return *this;
  }
  Slot(const Slot&) = delete;
  explicit operator bool() const { return static_cast<bool>(h); }
  H h;
};

// Moves a handler into an empty stored one (see Slot on why not `=`).
template <class H>
void store(H& dst, H&& src) {
  H tmp(std::move(src));
  dst.swap(tmp);
}

// Queues `f` on `ex` if `ex` is what runs the calling thread now (an event
// loop of one thread, or a strand in its turn), and says whether it did.
// Queuing there wakes nobody: the thread picks it up when the current
// handler returns.
template <class Executor, class F>
bool post_here(const Executor& ex, F& f) {
  if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
    if (!io->running_in_this_thread()) return false;
    asio::post(*io, std::move(f));
    return true;
  }
  if (const auto* st = ex.template target<asio::strand<asio::any_io_executor>>()) {
    if (!st->running_in_this_thread()) return false;
    asio::post(*st, std::move(f));
    return true;
  }
  if (const auto* st = ex.template target<asio::strand<asio::io_context::executor_type>>()) {
    if (!st->running_in_this_thread()) return false;
    asio::post(*st, std::move(f));
    return true;
  }
  if (const auto* any = ex.template target<asio::any_io_executor>()) return post_here(*any, f);
  return false;
}

// Runs a completion handler on its own executor, never inline. One that
// completes as it starts is queued straight on the caller's executor when
// that runs this very thread; any other goes through `ex` (the owner's
// executor), then on to the handler's, which may belong to another thread.
template <class H, class... Args>
void deliver(const asio::any_io_executor& ex, H h, Args... args) {
  auto hex = asio::get_associated_executor(h, ex);
  auto run = [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); };
  if (post_here(hex, run)) return;
  asio::post(ex, asio::bind_executor(hex, std::move(run)));
}

// The items an operation gathers under a lock, in storage the calling thread
// reuses (no allocation per operation). Gathering can nest (running or
// dropping an item may start another operation that gathers its own): the
// inner list then has storage of its own.
template <class Item>
class ReadyList {
 public:
  ReadyList() {
    // An owner torn down while its thread exits (a coroutine frame destroyed
    // with its context) may gather after the storage is gone.
    if (scratch_gone) return;
    Scratch& s = scratch();
    if (!s.busy) {
      s.busy = true;
      list_ = &s.list;
    }
  }
  ~ReadyList() {
    if (list_ == &own_) return;
    // A connection's end gathers an item per stream: storage that grew for
    // it is given back rather than held by the thread for good.
    if (list_->capacity() > kKeep) {
      std::vector<Item>().swap(*list_);
    } else {
      list_->clear();
    }
    scratch().busy = false;
  }
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  std::vector<Item>& operator*() { return *list_; }

 private:
  struct Scratch {
    ~Scratch() { scratch_gone = true; }
    std::vector<Item> list;
    bool busy = false;
  };
  static thread_local inline bool scratch_gone = false;
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }
  static constexpr std::size_t kKeep = 64;
  std::vector<Item> own_;
  std::vector<Item>* list_ = &own_;
};

// Runs the gathered items (see the header paragraph), through `ex` when they
// must leave this thread, and empties `ready`.
template <class Item>
void complete(const asio::any_io_executor& ex, std::vector<Item>& ready) {
  if (ready.empty()) return;
  struct RunOne {
    Item item;
    void operator()() { item.run(); }
  };
  // A hand-over usually carries one item, and an owner's users run on a few
  // threads: neither needs the heap.
  struct Batch {
    asio::any_completion_executor ex;
    Item first;
    std::vector<Item> more;
  };
  boost::container::small_vector<Batch, 4> batches;
  for (auto& r : ready) {
    if (r.empty()) continue;
    auto hex = r.executor(ex);
    RunOne run{std::move(r)};
    if (post_here(hex, run)) continue;
    auto it = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.ex == hex; });
    if (it == batches.end()) {
      batches.push_back(Batch{std::move(hex), std::move(run.item), {}});
    } else {
      it->more.push_back(std::move(run.item));
    }
  }
  ready.clear();
  for (auto& b : batches) {
    if (b.more.empty()) {
      asio::post(ex, asio::bind_executor(b.ex, RunOne{std::move(b.first)}));
    } else {
      asio::post(ex, asio::bind_executor(b.ex, [first = std::move(b.first), more = std::move(b.more)]() mutable {
                   first.run();
                   for (auto& r : more) r.run();
                 }));
    }
  }
}

}  // namespace tunnel::handoff
