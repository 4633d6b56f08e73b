#pragma once
// The microphone's samples gathered into whole blocks, each stamped with
// when its first sample was recorded. The canceller matches these stamps
// against the far end's, and it takes a block smaller than its own for a
// break in the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtc_bridge::impl {

class MicBlocks {
 public:
  using Nanos = std::int64_t;
  // A stamp this close to where the last piece ended is taken as its
  // continuation; farther off, the stream broke and is stamped afresh.
  static constexpr Nanos kSlack = 15'000'000;

  MicBlocks(std::size_t block, int rate) : size_(block), rate_(rate) { block_.reserve(block); }

  Nanos duration(std::size_t samples) const { return static_cast<Nanos>(samples) * 1'000'000'000 / rate_; }

  // `recorded_at`: when the first of the samples was recorded, as measured.
  // `emit(block, at, discont)` gets each whole block.
  template <class Emit>
  void add(const std::int16_t* samples, std::size_t count, Nanos recorded_at, Emit&& emit) {
    const Nanos off = next_ ? recorded_at - *next_ : 0;
    const bool follows = next_ && off <= kSlack && off >= -kSlack;
    if (!follows) {
      block_.clear();  // a part block from before the break is dropped
      discont_ = true;
    }
    // Continuing, the stamps move an eighth of the way to what was measured:
    // they lose the server's jitter and still follow its clock.
    const Nanos at = follows ? *next_ + off / 8 : recorded_at;
    next_ = at + duration(count);
    for (std::size_t i = 0; i < count;) {
      if (block_.empty()) block_at_ = at + duration(i);
      const std::size_t n = std::min(count - i, size_ - block_.size());
      block_.insert(block_.end(), samples + i, samples + i + n);
      i += n;
      if (block_.size() < size_) break;
      emit(block_.data(), block_at_, discont_);
      discont_ = false;
      block_.clear();
    }
  }
  // Samples were lost: what follows is stamped afresh.
  void hole() { next_.reset(); }

 private:
  std::size_t size_;
  int rate_;
  std::vector<std::int16_t> block_;
  std::optional<Nanos> next_;  // the stamp the next sample continues with
  Nanos block_at_ = 0;
  bool discont_ = true;
};

}  // namespace rtc_bridge::impl
