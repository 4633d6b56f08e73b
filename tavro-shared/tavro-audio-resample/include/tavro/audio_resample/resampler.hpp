#pragma once
// Streaming windowed-sinc resampler for mono f32 audio between integer rates.
// The kernel is tabulated once (512 points per input sample) and interpolated
// linearly, so results depend only on the input, never on block sizes. The
// input history is zeroed whenever its memory is released: it holds audio.
#include <cstdint>
#include <span>
#include <vector>

#include "tavro/support/zeroing_allocator.hpp"

namespace tavro::audio_resample {

class Resampler {
 public:
  // A rate of 0 is taken as 1.
  Resampler(std::uint32_t from_rate, std::uint32_t to_rate);

  // Returns the output samples this block makes computable.
  std::vector<float> process(std::span<const float> block);
  // Emits the rest (missing input counts as silence) and starts a new stream.
  std::vector<float> flush();

  std::uint32_t from_rate() const { return from_rate_; }
  std::uint32_t to_rate() const { return to_rate_; }
  std::uint64_t step_in() const { return step_in_; }
  std::uint64_t step_out() const { return step_out_; }
  double cutoff() const { return cutoff_; }
  double half_width() const { return half_width_; }
  std::int64_t reach() const { return reach_; }
  std::size_t table_size() const { return table_.size(); }
  std::size_t history_size() const { return history_.size(); }

 private:
  void produce(bool flushing, std::vector<float>& out);

  std::uint32_t from_rate_;
  std::uint32_t to_rate_;
  std::uint64_t step_in_;
  std::uint64_t step_out_;
  double cutoff_;
  double half_width_;
  std::int64_t reach_;
  std::vector<float> table_;
  tavro::support::ZeroingVector<float> history_;
  std::uint64_t discarded_ = 0;
  std::uint64_t total_in_ = 0;
  std::uint64_t total_out_ = 0;
};

// The whole buffer in one call: n samples give ceil(n * step_out / step_in).
std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace tavro::audio_resample
