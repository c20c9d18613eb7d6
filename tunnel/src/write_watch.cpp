#include "write_watch.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <string>

#include "support/test_settings.hpp"
#include "tunnel/client.hpp"

namespace tunnel::detail {

namespace {

using boost::system::error_code;

class WriteStallCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "write stall"; }
  // The value is the bound in milliseconds.
  std::string message(int ms) const override {
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "the relay acknowledged no byte for " + amount + " while the host had bytes to send";
  }
};

}  // namespace

std::chrono::milliseconds stall_bound() {
  using support::test_settings::Setting;
  if (auto ms = support::test_settings::milliseconds(Setting::WriteStallMs); ms && ms->count() > 0) return *ms;
  return kWriteStallBound;
}

error_code write_stall_error(std::chrono::milliseconds bound) {
  static const WriteStallCategory category;
  return error_code(static_cast<int>(bound.count()), category);
}

void WriteWatch::start(const asio::any_io_executor& ex) {
  if (!timer_) {
    timer_.emplace(ex);
    // What the kernel holds from before (the handshakes) is the baseline.
    (void)progressed(send_queue());
  }
  // A timer at rest saw an empty queue: the counts are current, and a rest
  // costs no system call when it ends.
  last_progress_ = Clock::now();
  arm();
}

error_code WriteWatch::reason(error_code ec) const { return stalled_ && ec ? write_stall_error(bound_) : ec; }

void WriteWatch::arm() {
  armed_ = true;
  timer_->expires_after(bound_ / 4);
  timer_->async_wait([this, alive = std::weak_ptr<char>(alive_)](error_code ec) {
    if (alive.expired()) return;
    armed_ = false;
    if (!ec) check();
  });
}

bool WriteWatch::progressed(std::optional<int> queue) {
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  const bool took = taken != seen_taken_;
  seen_taken_ = taken;
  if (!queue) return took;
  const std::int64_t acknowledged = static_cast<std::int64_t>(taken) - *queue;
  if (acknowledged_ && acknowledged <= *acknowledged_) return false;
  const bool first = !acknowledged_;
  acknowledged_ = acknowledged;
  return !first;
}

void WriteWatch::check() {
  if (stalled_) return;
  const auto now = Clock::now();
  const std::optional<int> queue = send_queue();
  if (progressed(queue)) last_progress_ = now;
  // Nothing left to send: the timer rests until the next write.
  if (!waiting_ && queue.value_or(0) == 0) return;
  if (now - last_progress_ < bound_) {
    arm();
    return;
  }
  stalled_ = true;
  owner_->close();
}

std::optional<Transport::Delivery> WriteWatch::delivery() const {
  // The count first: bytes the socket takes meanwhile can only make the
  // queue larger, never the difference larger than what was acknowledged.
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  const std::optional<int> queue = send_queue();
  if (!queue || *queue < 0) return std::nullopt;
  const auto held = std::min<std::uint64_t>(static_cast<std::uint64_t>(*queue), taken);
  return Transport::Delivery{.delivered = taken - held, .held = held, .acknowledged = true};
}

// On Linux a TCP socket's SIOCOUTQ is the bytes written that the peer has
// not acknowledged, sent or not (a FIN counts one); it shrinks only when an
// acknowledgement arrives.
std::optional<int> WriteWatch::send_queue() const {
  int queued = 0;
  if (::ioctl(socket_->native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

}  // namespace tunnel::detail
