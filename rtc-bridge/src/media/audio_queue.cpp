/*
 * Buffers pushed samples and hands them out in 10 ms blocks, or silence when less than a block is
 * held, delaying a push's completion while the buffer stays above its threshold.
 */
#include "media/audio_queue.hpp"

#include <algorithm>

namespace rtc_bridge::impl {

// 48000 Hz, 2 channels and 100 ms give blocks of 960 samples, a threshold of 9600 and room for
// 19200.
AudioQueue::AudioQueue(int sample_rate, int channels, int queue_ms)
    : block_size_(static_cast<std::size_t>(std::max(0, channels) * (std::max(0, sample_rate) / 100))),
      queue_size_(block_size_ * static_cast<std::size_t>(std::max(0, queue_ms) / 10)),
      threshold_(queue_size_),
      block_(block_size_),
      silence_(block_size_, 0) {
  buffer_.reserve(queue_size_ + threshold_);
}

AudioQueue::Push AudioQueue::push(const std::int16_t* samples, std::size_t count) {
  const std::size_t room = queue_size_ + threshold_ - buffer_.size();
  if (count > room || pending_) return Push::Refused;
  buffer_.insert(buffer_.end(), samples, samples + count);
  if (buffer_.size() > threshold_) {
    pending_ = true;
    return Push::Pending;
  }
  return Push::Complete;
}

AudioQueue::Tick AudioQueue::tick() {
  Tick t{silence_.data(), false};
  if (block_size_ > 0 && buffer_.size() >= block_size_) {
    std::copy_n(buffer_.begin(), block_size_, block_.begin());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(block_size_));
    t.block = block_.data();
  }
  // One flag is enough, because push() refuses further samples until this completion has been
  // reported.
  if (pending_ && buffer_.size() <= threshold_) {
    pending_ = false;
    t.complete_pending = true;
  }
  return t;
}

}  // namespace rtc_bridge::impl
