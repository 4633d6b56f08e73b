#pragma once
// The arithmetic of a local audio source's queue, apart from threads and the
// stack: 10 ms blocks, a queue of `queue_ms` that may hold up to twice its
// length, a completion kept pending while the queue is above its threshold,
// and silence when a tick finds less than one block.
#include <cstdint>
#include <vector>

namespace rtc_bridge::impl {

class AudioQueue {
 public:
  AudioQueue(int sample_rate, int channels, int queue_ms);

  std::size_t block_size() const { return block_size_; }
  std::size_t queue_size() const { return queue_size_; }
  std::size_t threshold() const { return threshold_; }
  std::size_t buffered() const { return buffer_.size(); }
  bool direct() const { return queue_size_ == 0; }
  bool pending() const { return pending_; }

  enum class Push { Refused, Complete, Pending };
  // Queued mode only. Refused when the samples do not fit or a completion is
  // still pending; Pending when the queue now holds more than the threshold.
  Push push(const std::int16_t* samples, std::size_t count);

  struct Tick {
    const std::int16_t* block;  // one block of samples or of silence
    bool complete_pending;      // the pending completion is due now
  };
  // Takes one block (silence when fewer than one is buffered). The block
  // stays valid until the next call.
  Tick tick();

 private:
  std::size_t block_size_;
  std::size_t queue_size_;
  std::size_t threshold_;
  std::vector<std::int16_t> buffer_;
  std::vector<std::int16_t> block_;
  std::vector<std::int16_t> silence_;
  bool pending_ = false;
};

}  // namespace rtc_bridge::impl
