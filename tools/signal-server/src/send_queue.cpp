// The bounded queue in front of a connection's writer.
#include "send_queue.hpp"

#include <algorithm>

namespace qev::signal_server::impl {

// progress_ calls the member now_, not the moved-from parameter, so now_ has to stay declared
// before progress_ in the class.
SendQueue::SendQueue(SendQueueLimits limits, std::shared_ptr<signal::WakeSignal> wake,
                     std::atomic<std::size_t>& peak, std::function<Clock::time_point()> now)
    : limits_(limits),
      wake_(std::move(wake)),
      peak_(peak),
      now_(std::move(now)),
      progress_(now_()) {}

// The reference points into a vector: adding another share or erasing shares can invalidate it.
// Callers hold mu_.
SendQueue::Share& SendQueue::share_locked(const void* sender) {
  for (auto& s : shares_)
    if (s.sender == sender) return s;
  return shares_.emplace_back(Share{sender, 0, 0, nullptr});
}

// Moves the wakes out before erasing, since a share may be dropped in the same call. Shares that
// still have frames queued stay, with their waiting mark cleared.
SendQueue::Wakes SendQueue::release_waiting_locked() {
  Wakes out;
  for (auto& s : shares_)
    if (s.waiting) out.push_back(std::move(s.waiting));
  std::erase_if(shares_, [](const Share& s) { return s.frames == 0; });
  return out;
}

SendQueue::Pushed SendQueue::queue_locked(std::string text, const void* sender, std::size_t& held,
                                          Wakes& wakes) {
  // Filling a bound exactly is allowed. With a limit of 4 frames, the fourth is queued and the
  // fifth overflows.
  if (items_.size() + 1 > limits_.frames || bytes_ + text.size() > limits_.bytes) {
    overflowed_ = true;
    wakes = release_waiting_locked();
    items_.clear();  // nobody will read them: give the memory back now
    shares_.clear();
    bytes_ = 0;
    return Pushed::Overflowed;
  }
  // Without this, time spent empty would count as a stall, and the first sender over its share
  // would go straight past it.
  if (items_.empty()) progress_ = now_();  // the reader's turn starts now
  if (sender) {
    Share& s = share_locked(sender);
    ++s.frames;
    s.bytes += text.size();
  }
  // Counted before the move below, which may leave text empty.
  bytes_ += text.size();
  items_.push_back(Item{std::move(text), false, 1000, {}, sender});
  held = bytes_;
  return Pushed::Queued;
}

// Called after mu_ is released, so a woken party does not run into the lock.
void SendQueue::notify(const Wakes& wakes, std::size_t held) {
  for (const auto& w : wakes) w->notify();
  wake_->notify();
  std::size_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another queue
  // has raised the peak at least as high.
  while (held > seen && !peak_.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
}

SendQueue::Pushed SendQueue::push(std::string text) {
  Pushed result;
  std::size_t held = 0;
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return Pushed::Refused;
    result = queue_locked(std::move(text), nullptr, held, wakes);
  }
  notify(wakes, held);
  return result;
}

SendQueue::Pushed SendQueue::push_from(const std::string& text, const Sender& sender,
                                       std::size_t senders) {
  Pushed result;
  std::size_t held = 0;
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return Pushed::Refused;
    const std::size_t n = std::max<std::size_t>(senders, 1);
    Share& s = share_locked(sender.key);
    // A sender with nothing here always gets one frame in, however large.
    const bool within =
        s.frames == 0 || (s.frames + 1 <= std::max<std::size_t>(limits_.frames / n, 1) &&
                          s.bytes + text.size() <= limits_.bytes / n);
    if (!within && now_() - progress_ < limits_.reader_stall) {
      // Registered under the same lock as the check, so a pop in between cannot be missed. The
      // text was not taken, and the caller can offer it again.
      s.waiting = sender.wake;
      return Pushed::Wait;
    }
    result = queue_locked(text, sender.key, held, wakes);
  }
  notify(wakes, held);
  return result;
}

SendQueue::Clock::time_point SendQueue::stalled_at() const {
  std::lock_guard lock(mu_);
  return progress_ + limits_.reader_stall;
}

void SendQueue::push_close(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return;
    closing_ = true;
    // Goes behind the frames already queued, which are still written first. Its bytes are not
    // added to bytes_, and pop() relies on that.
    items_.push_back(Item{std::move(text), true, 1000, {}, nullptr});
  }
  wake_->notify();
}

void SendQueue::close_now(std::uint16_t code, std::string reason) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return;
    closing_ = true;
    wakes = release_waiting_locked();
    items_.clear();
    shares_.clear();
    bytes_ = 0;
    items_.push_back(Item{{}, true, code, std::move(reason), nullptr});
  }
  notify(wakes, 0);
}

// Has no early return, unlike close_now(): senders may still be waiting after push_close() has set
// closing_, and they must be released.
void SendQueue::shut() {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    wakes = release_waiting_locked();
    items_.clear();
    shares_.clear();
    bytes_ = 0;
  }
  notify(wakes, 0);
}

std::optional<SendQueue::Item> SendQueue::pop() {
  Wakes wakes;
  std::optional<Item> item;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    item = std::move(items_.front());
    items_.pop_front();
    progress_ = now_();
    // Leaves before the subtraction, because a close item was never counted in bytes_.
    if (item->close) return item;
    bytes_ -= item->text.size();
    if (item->sender) {
      Share& s = share_locked(item->sender);
      --s.frames;
      s.bytes -= item->text.size();
    }
    // Every waiting sender tries again: room may have come free for each.
    wakes = release_waiting_locked();
  }
  for (const auto& w : wakes) w->notify();
  return item;
}

// Overflow empties the queue, so the writer asks this after an empty pop() to tell an overflow
// from having nothing to write.
bool SendQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

}  // namespace qev::signal_server::impl
