#include "bwe/send_rates.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace rtc_bridge::bwe {

int video_halvings(std::int64_t bps, std::int64_t pixels, int current, bool may_grow) {
  auto needs = [&](int halvings) {
    return kLeastBitsPerPixel * static_cast<double>(pixels) /
           static_cast<double>(1 << (2 * halvings));
  };
  // As many halvings as the picture allows.
  int most = 0;
  while (most < kMostHalvings && pixels >> (2 * (most + 1)) >= kLeastHalvedPixels) ++most;
  const auto rate = static_cast<double>(bps);
  int n = std::clamp(current, 0, most);
  if (n < most && rate < needs(n)) {
    while (n < most && rate < needs(n)) ++n;
    return n;
  }
  if (n > 0 && may_grow && rate >= kGrowRoom * needs(n - 1)) --n;
  return n;
}

int HalvingsRule::update(std::int64_t bps, std::int64_t pixels, std::int64_t now_us) {
  const int shrunk = video_halvings(bps, pixels, current_, false);
  if (shrunk != current_) {
    change(shrunk, now_us);
    return current_;
  }
  window_low_bps_ = std::min(window_low_bps_, bps);
  // Up only where the whole window had room for the bigger size.
  if (now_us - window_start_us_ >= hold_us_)
    change(std::min(current_, video_halvings(window_low_bps_, pixels, current_, true)), now_us);
  return current_;
}

void HalvingsRule::change(int halvings, std::int64_t now_us) {
  current_ = halvings;
  window_start_us_ = now_us;
  window_low_bps_ = std::numeric_limits<std::int64_t>::max();
}

double QualitySteps::factor(int steps) {
  double f = 1.0;
  for (int i = 0; i < steps; ++i) f *= kQualityStep;
  return f;
}

int QualitySteps::update(std::uint64_t taken, std::uint64_t made, std::int64_t pixels,
                         std::int64_t now_us) {
  if (window_start_us_ < 0 || taken < window_taken_ || made < window_made_) {
    window_start_us_ = now_us;
    window_taken_ = taken;
    window_made_ = made;
    if (changed_us_ == 0) changed_us_ = now_us;
    settling_ = true;
  }
  if (now_us - window_start_us_ < window_us_) return steps_;
  const auto in = taken - window_taken_;
  const auto out = std::min(made - window_made_, in);
  window_start_us_ = now_us;
  window_taken_ = taken;
  window_made_ = made;
  if (in == 0) return steps_;
  // The first window of a size holds its keyframe, after which the encoder
  // drops a few frames to win back its rate whatever the picture.
  if (std::exchange(settling_, false)) return steps_;
  const auto dropped = in - out;
  const bool dropping = dropped * 10 > in;
  const bool clean = dropped * 50 <= in;
  int most = 0;
  while (most < kMostQualitySteps &&
         static_cast<double>(pixels) * factor(most + 1) * factor(most + 1) >=
             static_cast<double>(kLeastSteppedPixels))
    ++most;
  if (dropping && steps_ < most) {
    if (probing_) hold_us_ = std::min(8 * up_hold_us_, 2 * hold_us_);
    step(+1, now_us);
  } else if (dropping && probing_) {
    probing_ = false;
  } else if (!dropping) {
    if (probing_) hold_us_ = up_hold_us_;  // the step up held: the next waits as long as the first
    probing_ = false;
    if (clean && steps_ > 0 && now_us - changed_us_ >= hold_us_) {
      step(-1, now_us);
      probing_ = true;
    }
  }
  return steps_ = std::min(steps_, most);
}

void QualitySteps::step(int by, std::int64_t now_us) {
  steps_ += by;
  probing_ = false;
  settling_ = true;
  changed_us_ = now_us;
}

std::int64_t feedback_interval_us(std::int64_t received_bps) {
  return received_bps >= kFullFeedbackBps ? kLeastFeedbackUs : kMostFeedbackUs;
}

std::vector<std::int64_t> split_target(std::int64_t target,
                                       std::span<const EncoderShare> encoders) {
  std::vector<std::int64_t> out(encoders.size(), 0);
  std::int64_t left = std::max<std::int64_t>(target, 0);
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    if (!encoders[i].audio) continue;
    out[i] = std::min(std::max<std::int64_t>(encoders[i].max_bps, 0), left);
    left -= out[i];
  }
  // Each video encoder's ceiling: its maximum, and twice what it used; one
  // whose use is not known yet (it has just started) its start rate, so that
  // a fresh sender with a high maximum (an idle screen's) does not take the
  // camera's share before anyone knows what it sends.
  std::vector<std::int64_t> ceiling(encoders.size(), 0);
  std::vector<bool> open(encoders.size(), false);
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    const auto& e = encoders[i];
    if (e.audio || e.max_bps <= 0) continue;
    const auto floor = std::min(kVideoFloorBps, e.max_bps);
    ceiling[i] = e.used_bps < 0 ? std::min(e.max_bps, kVideoStartBps)
                                : std::clamp(2 * e.used_bps, floor, e.max_bps);
    open[i] = true;
  }
  // In proportion to the maximums: those that reach their ceilings take
  // them, and the rest is shared again among the others.
  double weights = 0;
  for (bool settled = false; !settled;) {
    settled = true;
    weights = 0;
    for (std::size_t i = 0; i < encoders.size(); ++i)
      if (open[i]) weights += static_cast<double>(encoders[i].max_bps);
    for (std::size_t i = 0; i < encoders.size(); ++i) {
      if (!open[i]) continue;
      const double share =
          static_cast<double>(left) * static_cast<double>(encoders[i].max_bps) / weights;
      if (share >= static_cast<double>(ceiling[i])) {
        out[i] = ceiling[i];
        left -= ceiling[i];
        open[i] = false;
        settled = false;
        break;
      }
    }
  }
  // The last round left the open set as it was: its weights still hold.
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    if (!open[i]) continue;
    const auto share =
        static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(left, 0)) *
                                  static_cast<double>(encoders[i].max_bps) / weights);
    out[i] = std::clamp(share, std::min(kVideoFloorBps, encoders[i].max_bps), ceiling[i]);
  }
  return out;
}

double video_pacing_factor(std::int64_t target, std::span<const EncoderShare> encoders,
                           std::span<const std::int64_t> split) {
  double room = static_cast<double>(target), video = 0;
  for (std::size_t i = 0; i < encoders.size() && i < split.size(); ++i) {
    if (encoders[i].audio)
      room -= static_cast<double>(split[i]);
    else
      video += static_cast<double>(split[i]);
  }
  if (video <= 0) return kMostPacingFactor;
  return std::clamp(room / video, kLeastPacingFactor, kMostPacingFactor);
}

std::optional<std::int64_t> parse_remb(std::span<const std::uint8_t> fci) {
  if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B')
    return std::nullopt;
  const std::size_t ssrcs = fci[4];
  if (fci.size() < 8 + 4 * ssrcs) return std::nullopt;
  const int exponent = fci[5] >> 2;
  const std::uint64_t mantissa = (static_cast<std::uint64_t>(fci[5] & 0x03) << 16) |
                                 (static_cast<std::uint64_t>(fci[6]) << 8) | fci[7];
  // 18 bits shifted by up to 63 would overflow: anything past 2^46 is "no limit" in practice.
  if (exponent > 28) return std::int64_t{1} << 46;
  return static_cast<std::int64_t>(mantissa << exponent);
}

}  // namespace rtc_bridge::bwe
