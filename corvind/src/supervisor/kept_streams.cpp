#include "corvind/supervisor/kept_streams.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace corvind::supervisor {

KeptStreams::KeptStreams(std::size_t places, std::size_t spare, Clock now)
    : places_(places), spare_(spare), now_(std::move(now)) {}

std::int64_t KeptStreams::ticks() const {
  const auto t = now_ ? now_() : std::chrono::steady_clock::now();
  return t.time_since_epoch().count();
}

KeptStreams::Place KeptStreams::take(const std::shared_ptr<KeptStreams>& streams) {
  std::lock_guard lock(streams->mu_);
  ++streams->in_use_;
  streams->make_room_locked();
  return Place(streams);
}

void KeptStreams::make_room_locked() {
  while (!kept_.empty() && places_ - std::min(places_, in_use_) < spare_) {
    auto silent = std::min_element(kept_.begin(), kept_.end(), [](const Kept* a, const Kept* b) {
      return a->last_output.load(std::memory_order_relaxed) < b->last_output.load(std::memory_order_relaxed);
    });
    Kept* k = *silent;
    const int fd = k->fd;
    unlist_locked(k);
    k->chosen.store(true, std::memory_order_relaxed);
    --in_use_;  // its handler lets go of the stream once it has sent the close
    // Its reader sees the end at once, also while it waits for readiness on
    // another thread; the descriptor stays open until the handler unlists it.
    ::shutdown(fd, SHUT_RD);
  }
}

void KeptStreams::unlist_locked(Kept* k) {
  if (k->fd < 0) return;
  kept_[k->index] = kept_.back();
  kept_[k->index]->index = k->index;
  kept_.pop_back();
  k->fd = -1;
}

std::size_t KeptStreams::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t KeptStreams::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void KeptStreams::Place::keep(int fd) {
  if (!streams_ || kept_) return;
  kept_ = std::make_unique<Kept>();
  kept_->fd = fd;
  kept_->last_output.store(streams_->ticks(), std::memory_order_relaxed);
  std::lock_guard lock(streams_->mu_);
  kept_->index = streams_->kept_.size();
  streams_->kept_.push_back(kept_.get());
  streams_->make_room_locked();
}

void KeptStreams::Place::unlist() {
  if (!kept_) return;
  std::lock_guard lock(streams_->mu_);
  streams_->unlist_locked(kept_.get());
}

KeptStreams::Place::~Place() {
  if (!streams_) return;
  std::lock_guard lock(streams_->mu_);
  if (kept_) streams_->unlist_locked(kept_.get());
  if (!chosen()) --streams_->in_use_;
}

}  // namespace corvind::supervisor
