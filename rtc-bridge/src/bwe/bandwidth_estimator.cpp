#include "bwe/bandwidth_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace rtc_bridge::bwe {
namespace {

// Packets sent this close together form one group: a frame leaves in a burst.
constexpr Micros kGroupSpan = 5 * kMs;
constexpr Micros kMaxBurst = 100 * kMs;
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseMs = 30.0;
// Higher than the usual 6 ms: the arrival times come from a receiver whose
// threads also decode, and its scheduling must not read as congestion.
constexpr double kMinThreshold = 15.0;
constexpr Micros kAckedWindow = 500 * kMs;
constexpr Micros kLossWindow = 500 * kMs;
// Feedback older than this no longer counts as coming.
constexpr Micros kFeedbackStale = 2 * kSecond;
constexpr Micros kRembStale = 3 * kSecond;
constexpr double kDecreaseFactor = 0.85;
// No cut of the estimate goes under this part of what the peer acknowledged.
constexpr double kLeastOfAcked = 0.5;
// Growth per second: fast until the first sign of a limit, then moderate (at
// least a full packet per 200 ms), and near the link's known capacity
// additive: about one packet (a frame's worth at 30 a second, a full one at
// most) per twice the response time (the feedback's round trip plus 100 ms
// for the detector). Past the capacity the queue then grows slowly enough to
// be caught before audio waits in it for long.
constexpr double kStartGrowth = 1.5;
constexpr double kGrowth = 1.12;
constexpr double kAdditivePerSecond = 1200.0 * 8 / 0.2;
constexpr double kLeastNearCapacityPerSecond = 4'000;
// A queue longer than this (over the least delay of the last ten seconds) is
// cut at once, whatever the trend says: audio waits in it. The trend alone
// lets a queue grow slowly past 100 ms while the rate creeps over the link.
constexpr Micros kQueueLimit = 40 * kMs;
// A queue drains at the link's pace, so its packets arrive spread out: only
// groups over the limit for this long of arrival time count. Packets a stalled
// receiver took in all at once look delayed too, but arrive together.
constexpr Micros kQueueLasting = 60 * kMs;
// A cut takes a round trip to show; another comes only if the queue lasts
// (the encoder may send more than it is told: each cut goes lower).
constexpr Micros kQueueCutEvery = 500 * kMs;
// A cut also leaves room for what waits to drain within about this long,
// by a part of the rate at most: audio waits behind all of it. Only for a
// queue that overflows: one that does not may be a longer path.
constexpr Micros kQueueDrain = kSecond;
constexpr double kMostDrain = 0.35;
// A queue that stays as it is through the cuts is a longer path: it becomes the base.
constexpr Micros kRebaseAfter = 2 * kSecond;
constexpr Micros kQueueMoves = 10 * kMs;
// Feedback later than the path's response time by more than this (a
// receiver that stalls for a quarter second is normal on a busy machine)
// halves the estimate for every kOverdueHalving more. On a link whose
// capacity dropped, both ways queue: the reports of what went over it come
// back a second late or are dropped, and waiting for them lets the queue
// grow to its limit and overflow.
constexpr Micros kOverdueMargin = 300 * kMs;
constexpr Micros kOverdueHalving = 250 * kMs;
// Not below a fifth: lower, a video encoder's rate buffer is left so far
// overspent that it drops every frame for seconds after the link cleared;
// the reports, once they come, cut further where the path needs it.
constexpr double kLeastOverdueFactor = 0.2;
// Held this far down or further, the hold outlasts the late reports.
constexpr double kPersistingOverdue = 0.5;
constexpr Micros kPacedFeedback = 250 * kMs;
constexpr int kPacedCount = 5;
// A peer whose feedback stopped this long ago sends none any more.
constexpr Micros kFeedbackGone = 10 * kSecond;

// Least-squares slope of the points; nullopt when they are all at one time.
std::optional<double> slope_of(const std::deque<std::pair<double, double>>& points) {
  double sx = 0, sy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
  }
  const double mx = sx / static_cast<double>(points.size()),
               my = sy / static_cast<double>(points.size());
  double num = 0, den = 0;
  for (const auto& [x, y] : points) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  if (den == 0) return std::nullopt;
  return num / den;
}

}  // namespace

Micros RecentLeast::add(Micros second, Micros value) {
  if (per_second_.empty() || per_second_.back().first != second) {
    per_second_.emplace_back(second, value);
    while (per_second_.size() > seconds_) per_second_.pop_front();
  } else {
    per_second_.back().second = std::min(per_second_.back().second, value);
  }
  Micros least = value;
  for (const auto& [at, v] : per_second_) least = std::min(least, v);
  return least;
}

BandwidthEstimator::BandwidthEstimator(EstimatorLimits limits)
    : limits_(limits),
      delay_bps_(static_cast<double>(limits.start_bps)),
      loss_bps_(static_cast<double>(limits.max_bps)) {
  clamp();
}

void BandwidthEstimator::set_max(std::int64_t max_bps) {
  limits_.max_bps = std::max(limits_.min_bps, max_bps);
  clamp();
}

void BandwidthEstimator::on_feedback(Micros now, std::span<const PacketResult> packets) {
  if (packets.empty()) return;
  if (last_feedback_ >= 0 && now - last_feedback_ <= kPacedFeedback)
    paced_feedback_ = std::min(paced_feedback_ + 1, kPacedCount);
  else if (last_feedback_ < 0 || now - last_feedback_ > kFeedbackGone)
    paced_feedback_ = 0;
  const double before = std::min(delay_bps_, loss_bps_);
  last_feedback_ = now;
  note_response(now, packets);
  note_unreported(packets);
  if (window_start_ < 0) window_start_ = now;
  for (const auto& p : packets) {
    ++window_total_;
    if (!p.arrival_us) {
      ++window_lost_;
      continue;
    }
    add_arrival(now, p);
  }
  update_acked();
  update_delay_rate(now);
  if (now - window_start_ >= kLossWindow && window_total_ >= 10) {
    const double fraction = static_cast<double>(window_lost_) / window_total_;
    const auto total = window_total_;
    window_lost_ = window_total_ = 0;
    window_start_ = now;
    update_loss(now, fraction, total);
  }
  // Reports that come this late were held in a queue on the way there or
  // back: the hold becomes the estimate's own, or the next report, late
  // too, would lift it back over the path for a moment.
  const double factor = overdue_factor(now);
  if (factor < 1.0) {
    if (overdue_from_ < 0) overdue_from_ = before;
    if (factor <= kPersistingOverdue) delay_bps_ = std::min(delay_bps_, overdue_from_ * factor);
  } else {
    overdue_from_ = -1;
  }
  clamp();
}

void BandwidthEstimator::note_unreported(std::span<const PacketResult> packets) {
  const PacketResult* first = nullptr;
  for (const auto& p : packets)
    if (p.arrival_us && (!first || *p.arrival_us < *first->arrival_us)) first = &p;
  if (packets.front().seq && last_seq_ && first && !received_.empty()) {
    const auto skipped = static_cast<std::int16_t>(*packets.front().seq -
                                                   static_cast<std::uint16_t>(*last_seq_ + 1));
    // From the last arrival reported to the first of this batch, whose own
    // bytes took that unknown time to arrive too.
    const Micros from =
        std::max(received_.back().first, unreported_.empty() ? Micros{0} : unreported_.back().to);
    if (skipped > 0 && *first->arrival_us > from)
      unreported_.push_back({from, *first->arrival_us, first->size});
  }
  if (packets.back().seq &&
      (!last_seq_ || static_cast<std::int16_t>(*packets.back().seq - *last_seq_) > 0))
    last_seq_ = packets.back().seq;
}

void BandwidthEstimator::update_acked() {
  if (received_.empty()) return;
  // Over the last half second of arrivals, less what went unreported.
  const Micros last = received_.back().first;
  while (received_.front().first < last - 2 * kAckedWindow) received_.pop_front();
  while (!unreported_.empty() && unreported_.front().to < received_.front().first)
    unreported_.pop_front();
  std::uint64_t bytes = 0;
  Micros first = last;
  for (const auto& [at, size] : received_) {
    if (at <= last - kAckedWindow) continue;
    bytes += size;
    first = std::min(first, at);
  }
  Micros unknown = 0;
  for (const auto& u : unreported_) {
    if (u.to <= first) continue;
    unknown += std::min(u.to, last) - std::max(u.from, first);
    bytes -= std::min<std::uint64_t>(bytes, u.bytes);
  }
  const Micros span = std::max<Micros>(last - first - unknown, 100 * kMs);
  if (last - received_.front().first >= 100 * kMs || received_.size() >= 10)
    acked_bps_ = static_cast<std::int64_t>(static_cast<double>(bytes) * 8.0 * kSecond /
                                           static_cast<double>(std::min(span, kAckedWindow)));
}

void BandwidthEstimator::note_response(Micros now, std::span<const PacketResult> packets) {
  Micros newest = packets.front().send_us;
  for (const auto& p : packets) newest = std::max(newest, p.send_us);
  if (newest <= newest_reported_) return;  // reordered feedback says nothing newer
  newest_reported_ = newest;
  base_response_ = base_responses_.add(now / kSecond, std::max<Micros>(now - newest, 0));
}

double BandwidthEstimator::overdue_factor(Micros now) const {
  // Overdue only where reports came at a pace: a sender that stops sending
  // gets none either.
  if (newest_reported_ < 0 || paced_feedback_ < kPacedCount || now - last_feedback_ > kFeedbackGone)
    return 1.0;
  const Micros overdue = now - newest_reported_ - base_response_ - kOverdueMargin;
  if (overdue <= 0) return 1.0;
  return std::max(std::exp2(-static_cast<double>(overdue) / kOverdueHalving), kLeastOverdueFactor);
}

void BandwidthEstimator::add_arrival(Micros now, const PacketResult& p) {
  const Micros arrival = *p.arrival_us;
  received_.emplace_back(arrival, p.size);
  if (received_.size() > 1 && arrival < received_[received_.size() - 2].first) {
    // Reordered on the way: keep the list sorted by arrival.
    std::sort(received_.begin(), received_.end());
  }
  if (first_arrival_ < 0) first_arrival_ = arrival;
  const Micros delay = arrival - p.send_us;
  if (!current_.valid) {
    current_ = {p.send_us, p.send_us, arrival, arrival, delay, true};
    return;
  }
  // Packets the receiver took in at once, faster than they were sent (its
  // thread was busy, then read them all), belong to the group before.
  const Micros arrival_gap = arrival - current_.last_arrival;
  const bool burst = arrival_gap <= kGroupSpan &&
                     arrival_gap - (p.send_us - current_.last_send) < 0 &&
                     arrival - current_.first_arrival < kMaxBurst;
  if (p.send_us - current_.first_send > kGroupSpan && !burst) {
    close_group(now);
    current_ = {p.send_us, p.send_us, arrival, arrival, delay, true};
    return;
  }
  current_.least_delay = std::min(current_.least_delay, delay);
  current_.last_send = std::max(current_.last_send, p.send_us);
  current_.last_arrival = std::max(current_.last_arrival, arrival);
}

void BandwidthEstimator::close_group(Micros now) {
  watch_queue(now, current_);
  if (previous_.valid) {
    const Micros send_delta = current_.last_send - previous_.last_send;
    const Micros arrival_delta = current_.last_arrival - previous_.last_arrival;
    if (send_delta > 0 && arrival_delta >= 0) {
      const double delta_ms = static_cast<double>(arrival_delta - send_delta) / kMs;
      deltas_ = std::min<std::size_t>(deltas_ + 1, 1000);
      accumulated_delay_ms_ += delta_ms;
      smoothed_delay_ms_ =
          kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
      trend_points_.emplace_back(static_cast<double>(current_.last_arrival - first_arrival_) / kMs,
                                 smoothed_delay_ms_);
      if (trend_points_.size() > kTrendWindow) trend_points_.pop_front();
      double trend = previous_trend_;
      if (trend_points_.size() == kTrendWindow)
        if (auto s = slope_of(trend_points_)) trend = *s;
      detect(now, trend, static_cast<double>(arrival_delta) / kMs);
    }
  }
  previous_ = current_;
}

void BandwidthEstimator::watch_queue(Micros now, const Group& group) {
  const Micros base = base_delays_.add(group.last_arrival / kSecond, group.least_delay);
  const Micros queue = group.least_delay - base;
  if (queue <= kQueueLimit) {
    high_from_arrival_ = queue_high_since_ = -1;
    return;
  }
  if (high_from_arrival_ < 0) high_from_arrival_ = group.last_arrival;
  if (group.last_arrival - high_from_arrival_ < kQueueLasting) return;
  if (queue_high_since_ < 0) {
    queue_high_since_ = now;
    queue_when_high_ = queue;
  }
  if (std::abs(queue - queue_when_high_) > kQueueMoves) {
    queue_high_since_ = now;  // growing or draining: a queue after all
    queue_when_high_ = queue;
  } else if (now - queue_high_since_ >= kRebaseAfter) {
    base_delays_.clear();
    high_from_arrival_ = queue_high_since_ = -1;
    return;
  }
  if (last_queue_cut_ < 0 || now - last_queue_cut_ >= kQueueCutEvery) {
    queue_cut_ = true;
    queue_at_cut_ = queue;
    last_queue_cut_ = now;
  }
}

void BandwidthEstimator::detect(Micros now, double trend, double arrival_delta_ms) {
  const double modified =
      static_cast<double>(std::min<std::size_t>(deltas_, 60)) * trend * kTrendGain;
  if (modified > threshold_ms_) {
    overuse_ms_ = overuse_count_ == 0 ? arrival_delta_ms / 2 : overuse_ms_ + arrival_delta_ms;
    ++overuse_count_;
    if (overuse_ms_ > kOveruseMs && overuse_count_ > 1 && trend >= previous_trend_) {
      signal_ = DelaySignal::Overuse;
      overuse_ms_ = 0;
      overuse_count_ = 0;
    }
  } else {
    overuse_ms_ = 0;
    overuse_count_ = 0;
    signal_ = modified < -threshold_ms_ ? DelaySignal::Underuse : DelaySignal::Normal;
  }
  previous_trend_ = trend;
  // The threshold follows the trend so that a path's normal jitter stops
  // counting as overuse, but a real jump (15 ms past it) never moves it.
  const double magnitude = std::abs(modified);
  if (last_threshold_update_ < 0) last_threshold_update_ = now;
  if (magnitude <= threshold_ms_ + 15.0) {
    const double k = magnitude < threshold_ms_ ? 0.039 : 0.0087;
    const double dt_ms =
        std::min<double>(static_cast<double>(now - last_threshold_update_) / kMs, 100.0);
    threshold_ms_ =
        std::clamp(threshold_ms_ + k * (magnitude - threshold_ms_) * dt_ms, kMinThreshold, 600.0);
  }
  last_threshold_update_ = now;
}

void BandwidthEstimator::update_delay_rate(Micros now) {
  const double dt =
      last_rate_update_ < 0
          ? 0.0
          : std::min<double>(static_cast<double>(now - last_rate_update_) / kSecond, 1.0);
  last_rate_update_ = now;
  switch (signal_) {
    case DelaySignal::Overuse:
      state_ = RateState::Decrease;
      break;
    case DelaySignal::Underuse:
      state_ = RateState::Hold;
      break;
    case DelaySignal::Normal:
      if (state_ == RateState::Hold) state_ = RateState::Increase;
      break;
  }
  const bool queue_cut = std::exchange(queue_cut_, false);
  if (queue_cut) state_ = RateState::Decrease;
  const double acked = static_cast<double>(acked_bps_);
  // Capacity in kbit/s with a relative variance, as measured at decreases.
  const double sigma =
      capacity_bps_ > 0 ? std::sqrt(capacity_var_ * capacity_bps_ / 1000.0) * 1000.0 : 0.0;
  if (state_ == RateState::Increase) {
    if (capacity_bps_ > 0 && acked > capacity_bps_ + 3 * sigma)
      capacity_bps_ = -1;  // the path grew
    double next;
    // Under a capacity measured before by more than its spread (where an
    // ordinary cut lands too), the estimate grows as though none were known
    // until it is near it again.
    if (capacity_bps_ > 0 && delay_bps_ >= capacity_bps_ - 3 * sigma) {
      const double packet_bits = std::min(delay_bps_ / 30.0, 1200.0 * 8);
      const double response_s = 2.0 * static_cast<double>(base_response_ + 100 * kMs) / kSecond;
      next = delay_bps_ + std::max(packet_bits / response_s, kLeastNearCapacityPerSecond) * dt;
    } else {
      next = delay_bps_ * std::pow(start_phase_ ? kStartGrowth : kGrowth, dt);
      // At least a full packet per 200 ms: from the floor, a multiplicative
      // step alone takes many seconds.
      next = std::max(next, delay_bps_ + kAdditivePerSecond * dt);
    }
    // Never far ahead of what the path has shown it carries, except up to
    // the start rate: an encoder that stopped sending must be let back.
    if (acked > 0)
      next = std::min(next, std::max({delay_bps_, 1.5 * acked + 10'000,
                                      static_cast<double>(limits_.start_bps)}));
    delay_bps_ = next;
  } else if (state_ == RateState::Decrease) {
    // Half at most in one step: a short acknowledged rate can also be an
    // encoder or a receiver that was not scheduled for a moment; a real drop
    // takes a few steps, one per feedback while the overuse lasts.
    double next = delay_bps_;
    if (signal_ == DelaySignal::Overuse)
      next = acked > 0 ? std::max(kDecreaseFactor * acked, 0.5 * delay_bps_)
                       : kDecreaseFactor * delay_bps_;
    // Each queue cut from the lower of what arrives and the estimate (the
    // encoder may send more than it is told). What arrives at under a quarter
    // of the estimate is rather a receiver that was not scheduled, or the
    // call's first packets, than the path: then by half at most. A queue
    // that outlasts the cuts lowers the estimate to half of what arrives,
    // not further: what is queued still drains at that rate.
    if (queue_cut) {
      const double from = acked > 0 ? std::min(acked, delay_bps_) : delay_bps_;
      const bool overflowing =
          overflowing_ || (window_total_ >= 10 && window_lost_ * 10 > window_total_);
      // What drains, drains at the rate that arrives: the room is of that.
      const double drain =
          overflowing ? std::min(static_cast<double>(queue_at_cut_) / kQueueDrain, kMostDrain)
                      : 0.0;
      next = std::min(
          next, from < 0.25 * delay_bps_
                    ? 0.5 * delay_bps_
                    : std::max(kDecreaseFactor * from - drain * acked, kLeastOfAcked * acked));
    }
    // Only the trend's overuse measures the path: a queue can also be a burst
    // (a sender that was not scheduled for a moment) on a path with room.
    if (acked > 0 && signal_ == DelaySignal::Overuse) {
      if (capacity_bps_ > 0 && acked < capacity_bps_ - 3 * sigma)
        capacity_bps_ = -1;  // the path shrank
      if (capacity_bps_ < 0) {
        capacity_bps_ = acked;
      } else {
        capacity_bps_ = 0.95 * capacity_bps_ + 0.05 * acked;
      }
      const double error_kbps = (capacity_bps_ - acked) / 1000.0;
      capacity_var_ = std::clamp(0.95 * capacity_var_ + 0.05 * error_kbps * error_kbps /
                                                            std::max(capacity_bps_ / 1000.0, 1.0),
                                 0.4, 2.5);
    }
    delay_bps_ = std::min(delay_bps_, next);
    start_phase_ = false;
    state_ = RateState::Hold;
  }
  delay_bps_ = std::min(delay_bps_, loss_bps_);
}

void BandwidthEstimator::update_loss(Micros now, double fraction, std::uint32_t) {
  const double dt =
      last_loss_update_ < 0
          ? 0.0
          : std::min<double>(static_cast<double>(now - last_loss_update_) / kSecond, 1.0);
  last_loss_update_ = now;
  const double current = std::min(delay_bps_, loss_bps_);
  const bool reports_only = last_feedback_ < 0 || now - last_feedback_ > kFeedbackStale;
  overflowing_ = fraction > 0.10;
  if (fraction > 0.10) {
    // Once a second at most: what was sent before the last cut took effect
    // is still being lost.
    if (last_loss_cut_ < 0 || now - last_loss_cut_ >= kSecond) {
      // Not under half of what still arrives: the loss may be our own
      // overshoot that the encoder is still taking back.
      loss_bps_ =
          std::max(current * (1 - 0.5 * fraction), kLeastOfAcked * static_cast<double>(acked_bps_));
      last_loss_cut_ = now;
    }
    start_phase_ = false;
  } else if (fraction >= 0.02) {
    loss_bps_ = current;
  } else {
    loss_bps_ = static_cast<double>(limits_.max_bps);
    // Without transport-wide feedback only loss tells us to grow.
    if (reports_only) delay_bps_ = current * std::pow(kGrowth, dt);
  }
  delay_bps_ = std::min(delay_bps_, loss_bps_);
}

void BandwidthEstimator::on_receiver_report(Micros now, double fraction_lost,
                                            std::uint32_t packets) {
  if (last_feedback_ >= 0 && now - last_feedback_ <= kFeedbackStale) return;
  if (packets == 0) return;
  update_loss(now, std::clamp(fraction_lost, 0.0, 1.0), packets);
  clamp();
}

void BandwidthEstimator::on_remb(Micros now, std::int64_t bps) {
  if (bps <= 0) return;
  remb_bps_ = bps;
  remb_at_ = now;
}

std::int64_t BandwidthEstimator::target_bps(Micros now) const {
  const double estimate = std::min(delay_bps_, loss_bps_);
  double target =
      std::min(estimate, (overdue_from_ > 0 ? overdue_from_ : estimate) * overdue_factor(now));
  if (remb_bps_ && now - remb_at_ <= kRembStale) {
    const bool feedback = last_feedback_ >= 0 && now - last_feedback_ <= kFeedbackStale;
    // With our own estimate the peer's is a ceiling; without, it is the estimate.
    target = feedback ? std::min(target, static_cast<double>(*remb_bps_))
                      : static_cast<double>(*remb_bps_);
  }
  return std::clamp(static_cast<std::int64_t>(target), limits_.min_bps, limits_.max_bps);
}

void BandwidthEstimator::clamp() {
  const auto lo = static_cast<double>(limits_.min_bps), hi = static_cast<double>(limits_.max_bps);
  delay_bps_ = std::clamp(delay_bps_, lo, hi);
  loss_bps_ = std::clamp(loss_bps_, lo, hi);
}

}  // namespace rtc_bridge::bwe
