/*
 * Holds remote input between the thread that offers it and the one that pops it, under one mutex.
 * Moves that follow each other collapse into the newest, and the length is bounded. Invalid input
 * or an overflow by something that cannot be dropped empties the queue and marks the share
 * revoked, so its later input is refused until reset or another revocation replaces the mark.
 */
#include "qev/engine/input_queue.hpp"

namespace qev::engine {

namespace {

using proto::ControlInputKind;

RevokedShare share_of(const share::RemoteInput& in) { return {in.sharer, in.generation, in.token}; }

bool same_share(const share::RemoteInput& a, const share::RemoteInput& b) {
  return a.share_id == b.share_id && a.sharer == b.sharer && a.generation == b.generation && a.token == b.token;
}

// For these kinds the newest value replaces the one before it; clicks and keys must each survive.
bool merges(ControlInputKind k) {
  return k == ControlInputKind::MouseMove || k == ControlInputKind::MouseDrag || k == ControlInputKind::HeldSync;
}

// HeldSync merges but is missing here: losing it in a full queue would lose state, whereas a lost
// move is made up by the next.
bool surplus_droppable(ControlInputKind k) {
  return k == ControlInputKind::MouseMove || k == ControlInputKind::MouseDrag;
}

}  // namespace

InputQueue::InputQueue(std::shared_ptr<signal::WakeSignal> wake) : wake_(std::move(wake)) {}

InputQueue::Offer InputQueue::offer(share::RemoteInput input) {
  std::unique_lock lock(mu_);
  if (!input.input.validate()) {
    queue_.clear();
    revoked_ = share_of(input);
    return Offer::Revoke;
  }
  if (revoked_ && *revoked_ == share_of(input)) return Offer::Refused;
  // Only the last element is compared, so a move, a click and a move stay three entries in order.
  if (!queue_.empty() && same_share(queue_.back(), input) && queue_.back().input.kind == input.input.kind &&
      merges(input.input.kind)) {
    queue_.back() = std::move(input);
  } else if (queue_.size() >= kInputQueueLimit) {
    // Reported as taken although it is discarded, so that a surplus move does not end control.
    if (surplus_droppable(input.input.kind)) return Offer::Taken;
    queue_.clear();
    revoked_ = share_of(input);
    return Offer::Revoke;
  } else {
    queue_.push_back(std::move(input));
  }
  // Unlocked first, so the woken thread does not run into a held mutex.
  lock.unlock();
  if (wake_) wake_->notify();
  return Offer::Taken;
}

void InputQueue::revoke(const RevokedShare& share) {
  std::lock_guard lock(mu_);
  std::erase_if(queue_, [&](const share::RemoteInput& in) { return share_of(in) == share; });
  revoked_ = share;
}

void InputQueue::reset() {
  std::lock_guard lock(mu_);
  queue_.clear();
  revoked_.reset();
}

std::optional<share::RemoteInput> InputQueue::pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto v = std::move(queue_.front());
  queue_.pop_front();
  return v;
}

std::size_t InputQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<RevokedShare> InputQueue::revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

}  // namespace qev::engine
