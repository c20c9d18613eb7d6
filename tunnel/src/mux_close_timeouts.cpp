/*
 * Keeps each closing stream in a map under a key from an ever-growing counter, so map order is the
 * order of starts and restarts and, because every time-out has the same length, deadline order
 * too. The front therefore holds the earliest deadline for next_deadline, take_timer_request and
 * pop_expired. A restart moves the stream to the back under a new key; a stop removes it and
 * zeroes its key.
 */
#include "mux_close_timeouts.hpp"

#include <utility>

namespace tunnel::mux {

void CloseTimeouts::start(std::shared_ptr<Stream> s, Clock::time_point now) {
  // Pre-increment keeps every key above 0, the value that means no time-out runs.
  s->closing_key = ++next_key_;
  if (s->lingering()) ++lingering_;
  const std::uint64_t key = s->closing_key;
  closing_.emplace(key, Entry{std::move(s), now + timeout_});
}

void CloseTimeouts::requeue(Stream& s, Clock::time_point now) {
  auto node = closing_.extract(s.closing_key);
  s.closing_key = ++next_key_;
  node.key() = s.closing_key;
  node.mapped().deadline = now + timeout_;
  closing_.insert(std::move(node));
}

void CloseTimeouts::erase(Stream& s) {
  if (s.lingering()) --lingering_;
  closing_.erase(s.closing_key);
  s.closing_key = 0;
}

void CloseTimeouts::clear() {
  for (auto& [key, e] : closing_) e.stream->closing_key = 0;
  closing_.clear();
  lingering_ = 0;
}

std::shared_ptr<Stream> CloseTimeouts::oldest_lingering() const {
  for (const auto& [key, e] : closing_)
    if (e.stream->lingering()) return e.stream;
  return nullptr;
}

std::optional<Clock::time_point> CloseTimeouts::next_deadline() const {
  if (closing_.empty()) return std::nullopt;
  return closing_.begin()->second.deadline;
}

std::optional<Clock::time_point> CloseTimeouts::take_timer_request() {
  if (closing_.empty() || timer_armed_) return std::nullopt;
  timer_armed_ = true;
  return closing_.begin()->second.deadline;
}

std::shared_ptr<Stream> CloseTimeouts::pop_expired(Clock::time_point now) {
  if (closing_.empty() || closing_.begin()->second.deadline > now) return nullptr;
  auto s = closing_.begin()->second.stream;
  stop(*s);
  return s;
}

}  // namespace tunnel::mux
