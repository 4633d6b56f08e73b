// The bounded queue in front of a connection's writer.
#include "send_queue.hpp"

namespace qev::signal_server::impl {

SendQueue::SendQueue(SendQueueLimits limits, std::shared_ptr<signal::WakeSignal> wake,
                     std::atomic<std::size_t>& peak)
    : limits_(limits), wake_(std::move(wake)), peak_(peak) {}

SendQueue::Pushed SendQueue::push(std::string text) {
  Pushed result = Pushed::Queued;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return Pushed::Refused;
    if (items_.size() + 1 > limits_.frames || bytes_ + text.size() > limits_.bytes) {
      overflowed_ = true;
      items_.clear();  // nobody will read them: give the memory back now
      bytes_ = 0;
      result = Pushed::Overflowed;
    } else {
      bytes_ += text.size();
      items_.push_back(Item{std::move(text), false});
      held = bytes_;
    }
  }
  notify();
  std::size_t seen = peak_.load(std::memory_order_relaxed);
  while (held > seen && !peak_.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
  return result;
}

void SendQueue::push_close(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (overflowed_ || closing_) return;
    closing_ = true;
    items_.push_back(Item{std::move(text), true});
  }
  notify();
}

std::optional<SendQueue::Item> SendQueue::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (!item.close) bytes_ -= item.text.size();
  return item;
}

bool SendQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

void SendQueue::notify() { wake_->notify(); }

}  // namespace qev::signal_server::impl
