// The sound analysis behind the five-byte signature: 20 ms frames, voiced at
// an RMS of 0.001, loudness and zero-crossing rates of up to 5 voiced seconds
// and the energy of two Goertzel bands.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qev/media/ovidra_capture.hpp"
#include "tavro/support/zeroing_allocator.hpp"

namespace qev::media {

namespace {

using tavro::support::release_zeroed;
using tavro::support::ZeroingVector;

constexpr double kVoicedRms = 0.001, kVoicedLimit = 5.0;
constexpr double kLowBands[] = {180.0, 360.0, 720.0}, kHighBands[] = {1440.0, 2880.0};

// Goertzel recurrence: the power at one frequency from two running values, without a full
// transform. The closing formula needs no phase.
double band_power(std::span<const float> frame, double hz, double rate) {
  const double c = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0.0, s2 = 0.0;
  for (float x : frame) {
    const double s = double(x) + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  // Rounding can push a power near zero below it, and NaN would spoil the running band sums, so
  // both count as 0.
  return std::isnan(p) || p < 0.0 ? 0.0 : p;
}

std::uint8_t to_byte(double x) {
  // Values outside 0 to 1 are cut off before scaling; 0.5 gives 127.5 and rounds to 128.
  return static_cast<std::uint8_t>(std::clamp(std::round(std::clamp(x, 0.0, 1.0) * 255.0), 0.0, 255.0));
}

// 90th minus 10th percentile of a sorted copy (zeroed as it is released).
double spread(const ZeroingVector<double>& values) {
  ZeroingVector<double> sorted(values);
  std::sort(sorted.begin(), sorted.end());
  // values must not be empty, or size() - 1 would wrap; signature_bytes checks this. Indexes are
  // cut to whole numbers: six values give m1 = 5 and the difference of entries 4 and 0.
  const double m1 = double(sorted.size() - 1);
  return sorted[static_cast<std::size_t>(0.9 * m1)] - sorted[static_cast<std::size_t>(0.1 * m1)];
}

class SoundAnalysis final : public OvidraAnalyzer {
 public:
  // Splits the input into whole frames whatever the block size, carrying the remainder in
  // pending_. A refused block also clears all that was gathered before it.
  Push push(std::span<const float> samples, double rate) override {
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return reset(), Push::RefusedRate;
    if (!std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
      return reset(), Push::RefusedSample;
    // 48000 Hz gives 960 samples. The lowest accepted rate still gives 160, so the loop below
    // always advances.
    const auto frame = static_cast<std::size_t>(0.02 * rate);
    // Leftover samples of another rate cannot share a frame with new ones and are dropped; the
    // totals and lists go on.
    if (rate_ != rate) {
      release_zeroed(pending_);
      pending_.reserve(frame);
      rate_ = rate;
    }
    if (loudness_.empty()) {
      // Five voiced seconds are about 250 frames, so the lists need not grow and leave old copies
      // behind.
      loudness_.reserve(256);
      crossing_.reserve(256);
    }
    if (!pending_.empty()) {
      // The partial frame is filled first, which keeps the samples in order.
      const std::size_t take = std::min(frame - pending_.size(), samples.size());
      pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (pending_.size() == frame) {
        ZeroingVector<float> whole;
        // The swap empties pending_ and leaves the samples in a local buffer that is zeroed when
        // it is released.
        whole.swap(pending_);
        accumulate(whole, rate);
        pending_.reserve(frame);
      }
    }
    // Whole frames are read straight from the caller's block; fewer than frame samples remain to
    // be stored.
    for (; samples.size() >= frame; samples = samples.subspan(frame)) accumulate(samples.first(frame), rate);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return Push::Accepted;
  }

  double voiced_seconds() const override { return voiced_; }
  double total_seconds() const override { return total_; }
  double silence_run() const override { return silence_; }

  std::optional<std::array<std::uint8_t, 5>> signature_bytes() const override {
    if (loudness_.empty()) return std::nullopt;
    // If neither band has energy, the tiny floor turns 0 / 0 into a share of 0.
    const double bands = std::max(low_ + high_, std::numeric_limits<double>::denorm_min());
    // The third byte is the rate of changes between voice and silence: 10 changes in 2.5 voiced
    // seconds are 4 a second, times 0.125 is 0.5, stored as 128.
    return std::array<std::uint8_t, 5>{
        to_byte(high_ / bands),
        to_byte(spread(loudness_) / 0.35),
        to_byte(double(transitions_) / std::max(voiced_, 0.001) * 0.125),
        to_byte(spread(crossing_) / 260.0),
        to_byte(std::min(voiced_, kVoicedLimit) / kVoicedLimit),
    };
  }

  void reset() override {
    release_zeroed(pending_);
    release_zeroed(loudness_);
    release_zeroed(crossing_);
    rate_.reset();
    voiced_ = total_ = silence_ = low_ = high_ = 0.0;
    transitions_ = 0;
    previous_ = Frame::None;
  }

 private:
  enum class Frame : std::uint8_t { None, Silent, Voiced };

  void accumulate(std::span<const float> f, double rate) {
    const double n = double(f.size()), d = n / rate;
    total_ += d;
    double sum = 0.0;
    for (float x : f) sum += double(x) * x;
    // Rounded to float before the comparison; the float nearest to 0.001 lies just above the
    // double, so a level of that value counts as voiced.
    const double rms = static_cast<float>(std::sqrt(sum / n));
    const Frame kind = rms >= kVoicedRms ? Frame::Voiced : Frame::Silent;
    // The first frame has nothing before it and counts as no change.
    if (previous_ != Frame::None && previous_ != kind && transitions_ != std::numeric_limits<std::uint64_t>::max())
      ++transitions_;
    previous_ = kind;
    if (kind == Frame::Silent) {
      silence_ += d;
      return;
    }
    silence_ = 0.0;
    // Past the limit a voiced frame still ends the silence run and counts in total_ and
    // transitions_, but the lists and band sums stay fixed.
    if (voiced_ >= kVoicedLimit) return;
    voiced_ += d;
    loudness_.push_back(rms);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < f.size(); ++i) crossings += (f[i - 1] < 0.0f) != (f[i] < 0.0f);
    // Two crossings make one cycle: 8 crossings in 320 samples at 16000 Hz give 8 * 16000 / 640 =
    // 200 Hz.
    crossing_.push_back(f.size() < 2 ? 0.0 : double(crossings) * rate / (2.0 * n));
    for (double hz : kLowBands) low_ += band_power(f, hz, rate);
    for (double hz : kHighBands) high_ += band_power(f, hz, rate);
  }

  std::optional<double> rate_;
  ZeroingVector<double> loudness_, crossing_;
  ZeroingVector<float> pending_;
  double voiced_ = 0.0, total_ = 0.0, silence_ = 0.0, low_ = 0.0, high_ = 0.0;
  std::uint64_t transitions_ = 0;
  Frame previous_ = Frame::None;
};

}  // namespace

std::unique_ptr<OvidraAnalyzer> make_sound_analysis() { return std::make_unique<SoundAnalysis>(); }

}  // namespace qev::media
