/*
 * Converts mono samples between integer rates by weighting nearby input with a windowed-sinc
 * kernel read from a table. process appends a block to the history, lets produce emit the outputs
 * whose later neighbours have arrived, then drops input that later outputs cannot reach. flush
 * emits the remainder and resets the counters for a new stream. Each output position is computed
 * from stream-wide counters instead of being accumulated, which keeps block boundaries out of the
 * result.
 */
#include "tavro/audio_resample/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace tavro::audio_resample {
namespace {

constexpr double kZeroCrossings = 16.0;
constexpr double kTablePerSample = 512.0;
constexpr double kBeta = 8.0;
constexpr std::uint64_t kMinTrim = 4096;

// Positions c * step_in need 128 bits to stay exact for any stream length.
__extension__ typedef unsigned __int128 u128;

// Power series of the modified Bessel function of order zero: each term is the previous one times
// (z / 2k)^2. It stops once a term is too small to change the sum in double precision.
double bessel_i0(double z) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 63; ++k) {
    const double f = z / 2.0 / k;
    term *= f * f;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Expects a distance x >= 0. At x = 0 the sinc quotient would be 0 / 0, so its limit 2 * cutoff is
// used; the Kaiser window then tapers the result towards half_width.
double kernel(double x, double cutoff, double half_width) {
  if (x >= half_width) return 0.0;
  double s = 2.0 * cutoff;
  const double y = x * 2.0 * cutoff;
  if (y != 0.0) s = 2.0 * cutoff * std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
  const double r = x / half_width;
  const double w = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(kBeta);
  return s * w;
}

std::int64_t saturating_ceil(double v) {
  const double c = std::ceil(v);
  // The negated comparison also catches NaN; converting that, or a value of 2^63 or more, to int64
  // would be undefined.
  if (!(c < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(c);
}

}  // namespace

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : from_rate_(std::max<std::uint32_t>(from_rate, 1)), to_rate_(std::max<std::uint32_t>(to_rate, 1)) {
  // Both rates are at least 1 here, so the divisor is never 0. 44100 to 16000 has divisor 100 and
  // gives steps 441 and 160.
  const std::uint64_t g = std::gcd(from_rate_, to_rate_);
  step_in_ = from_rate_ / g;
  step_out_ = to_rate_ / g;
  // In cycles per input sample: 0.94 of half the lower rate, which leaves room for the filter's
  // slope. 48000 to 16000 gives about 0.157, a half width of 51.06 and a reach of 52.
  cutoff_ = std::min(static_cast<double>(to_rate_) / from_rate_, 1.0) * 0.5 * 0.94;
  half_width_ = kZeroCrossings / (2.0 * cutoff_);
  reach_ = saturating_ceil(half_width_);
  // The two extra entries keep table_[k + 1] inside the table for distances just below
  // half_width_.
  const auto entries = static_cast<std::size_t>(std::ceil(half_width_ * kTablePerSample)) + 2;
  table_.resize(entries);
  for (std::size_t k = 0; k < entries; ++k)
    table_[k] = static_cast<float>(kernel(static_cast<double>(k) / kTablePerSample, cutoff_, half_width_));
}

void Resampler::produce(bool flushing, std::vector<float>& out) {
  const auto total_in = static_cast<std::int64_t>(total_in_);
  const std::size_t last = table_.size() - 1;
  for (;;) {
    const u128 pos = static_cast<u128>(total_out_) * step_in_;
    // The position splits into a whole input index and a fraction in [0, 1). With steps 1 and 3,
    // output 4 lies at o = 1, phi = 1/3.
    const auto o = static_cast<std::int64_t>(pos / step_out_);
    const double phi = static_cast<double>(static_cast<std::uint64_t>(pos % step_out_)) / static_cast<double>(step_out_);
    // While streaming, an output waits until input o + reach_ has arrived. Flushing goes on until
    // the position reaches the end of the input: 442 samples with steps 441 and 160 give 161
    // outputs.
    if (flushing) {
      if (static_cast<double>(o) + phi >= static_cast<double>(total_in)) break;
    } else if (o + reach_ >= total_in) {
      break;
    }
    const std::int64_t first = std::max<std::int64_t>(o + 1 - reach_, 0);
    const std::int64_t end = std::min<std::int64_t>(o + reach_, total_in - 1);
    float sum = 0.0F;
    for (std::int64_t i = first; i <= end; ++i) {
      const double d = std::abs(static_cast<double>(o - i) + phi);
      if (d >= half_width_) continue;
      const double t = d * kTablePerSample;
      const auto k = static_cast<std::size_t>(t);
      const float lo = table_[k];
      const float hi = k < last ? table_[k + 1] : 0.0F;
      const float c = lo + (hi - lo) * static_cast<float>(t - static_cast<double>(k));
      if (c == 0.0F) continue;
      // History starts at stream index discarded_. process drops only samples below the reach of
      // the next output, so i is never smaller than that.
      sum += c * history_[static_cast<std::size_t>(static_cast<std::uint64_t>(i) - discarded_)];
    }
    out.push_back(sum);
    ++total_out_;
  }
}

std::vector<float> Resampler::process(std::span<const float> block) {
  if (from_rate_ == to_rate_) {
    total_in_ += block.size();
    total_out_ += block.size();
    return {block.begin(), block.end()};
  }
  history_.insert(history_.end(), block.begin(), block.end());
  total_in_ += block.size();
  std::vector<float> out;
  out.reserve(block.size() * step_out_ / std::max<std::uint64_t>(step_in_, 1) + 2);
  produce(false, out);

  const auto next = static_cast<std::int64_t>(
      static_cast<u128>(total_out_) * step_in_ / step_out_);
  // The next output reads from next + 1 - reach_ at the earliest, so everything before this bound
  // is spent.
  const std::int64_t bound = std::max<std::int64_t>(next - reach_, 0);
  const std::int64_t drop = bound - static_cast<std::int64_t>(discarded_);
  if (drop > 0) {
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(drop), history_.size());
    // Erasing at the front moves all remaining samples, so it waits for 4096 spent ones or for a
    // history that is spent entirely.
    if (n >= kMinTrim || static_cast<std::uint64_t>(drop) >= history_.size()) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(n));
      discarded_ += n;
    }
  }
  return out;
}

std::vector<float> Resampler::flush() {
  std::vector<float> out;
  if (from_rate_ != to_rate_) produce(true, out);
  history_.clear();
  discarded_ = 0;
  total_in_ = 0;
  total_out_ = 0;
  return out;
}

std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  Resampler r(from_rate, to_rate);
  // Compared after clamping, so rates 0 and 1 count as equal and the samples are copied unchanged.
  if (r.from_rate() == r.to_rate()) return {samples.begin(), samples.end()};
  std::vector<float> out = r.process(samples);
  std::vector<float> rest = r.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace tavro::audio_resample
