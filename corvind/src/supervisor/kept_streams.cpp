#include "corvind/supervisor/kept_streams.hpp"
#include "log_target.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "support/log.hpp"

namespace corvind::supervisor {

KeptStreams::KeptStreams(Clock now) : now_(std::move(now)) {}

std::int64_t KeptStreams::ticks() const {
  const auto t = now_ ? now_() : std::chrono::steady_clock::now();
  return t.time_since_epoch().count();
}

KeptStreams::Place KeptStreams::take(const std::shared_ptr<KeptStreams>& streams) {
  std::lock_guard lock(streams->mu_);
  ++streams->in_use_;
  return Place(streams);
}

bool KeptStreams::end_one() {
  std::optional<wsproto::Uuid> workspace;
  {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return false;
    // The stream still longest either way gives up its place: a download the
    // relay reads slowly moves at the relay's pace, however long its writes
    // wait between grants. Between streams equally still, the workspace
    // holding the most places gives one up.
    const auto now = now_ ? now_() : std::chrono::steady_clock::now();
    Kept* victim = nullptr;
    std::int64_t victim_moved = 0;
    std::size_t victim_held = 0;
    for (Kept* k : kept_) {
      const std::int64_t relay_moved = k->relay->last_movement(now).time_since_epoch().count();
      const std::int64_t moved = std::max(k->last_output.load(std::memory_order_relaxed), relay_moved);
      const std::size_t held = k->workspace ? held_[*k->workspace] : 0;
      if (victim == nullptr || std::tuple(-moved, held) > std::tuple(-victim_moved, victim_held)) {
        victim = k;
        victim_moved = moved;
        victim_held = held;
      }
    }
    Relay* relay = victim->relay;
    unlist_locked(victim);
    victim->chosen.store(true);  // before the cut: see Relay::cut()
    // Its place no longer counts as its workspace's: the next refusal weighs
    // what the workspaces hold without it.
    workspace = victim->workspace;
    release_locked(&victim->workspace);
    // The reset frees the place; its handler, woken by it on whatever thread
    // it waits, lets go of the stream. The relay stays valid until the
    // handler unlists it, which waits for this lock.
    relay->cut();
  }
  support::log::debug(kTarget, "cutting a kept data stream to free a place",
                      {{"workspace", workspace ? workspace->to_string() : std::string()}});
  return true;
}

void KeptStreams::unlist_locked(Kept* k) {
  if (k->relay == nullptr) return;
  kept_[k->index] = kept_.back();
  kept_[k->index]->index = k->index;
  kept_.pop_back();
  k->relay = nullptr;
}

void KeptStreams::release_locked(std::optional<wsproto::Uuid>* ws) {
  if (!*ws) return;
  auto it = held_.find(**ws);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
  ws->reset();
}

std::size_t KeptStreams::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t KeptStreams::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void KeptStreams::Place::attribute(const wsproto::Uuid& workspace) {
  if (!streams_ || workspace_) return;
  std::lock_guard lock(streams_->mu_);
  workspace_ = workspace;
  ++streams_->held_[workspace];
}

void KeptStreams::Place::keep(Relay* relay) {
  if (!streams_ || kept_ || relay == nullptr) return;
  kept_ = std::make_unique<Kept>();
  kept_->relay = relay;
  kept_->last_output.store(streams_->ticks(), std::memory_order_relaxed);
  std::lock_guard lock(streams_->mu_);
  // The kept record carries the place's share of its workspace from now on;
  // whoever ends the stream gives it back.
  kept_->workspace = std::move(workspace_);
  workspace_.reset();
  kept_->index = streams_->kept_.size();
  streams_->kept_.push_back(kept_.get());
}

void KeptStreams::Place::unlist() {
  if (!kept_) return;
  std::lock_guard lock(streams_->mu_);
  streams_->unlist_locked(kept_.get());
}

KeptStreams::Place::~Place() {
  if (!streams_) return;
  std::lock_guard lock(streams_->mu_);
  if (kept_) {
    streams_->unlist_locked(kept_.get());
    streams_->release_locked(&kept_->workspace);  // already given back when chosen
  }
  streams_->release_locked(&workspace_);
  --streams_->in_use_;
}

std::function<void()> end_kept_stream_on_refusal(std::shared_ptr<KeptStreams> kept) {
  return [kept = std::move(kept)] { kept->end_one(); };
}

}  // namespace corvind::supervisor
