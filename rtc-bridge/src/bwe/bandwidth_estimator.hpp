#pragma once
// The send-side bandwidth estimate of one connection: a delay-based part
// (the growth of one-way delay between groups of packets, from transport-wide
// feedback) and a loss-based part (feedback losses, or receiver reports where
// no feedback arrives), combined under the peer's REMB. A pure, time-driven
// state: every input carries the time it happened; nothing reads a clock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace rtc_bridge::bwe {

using Micros = std::int64_t;
inline constexpr Micros kMs = 1000;
inline constexpr Micros kSecond = 1'000'000;

// One sent packet as the peer's feedback reports it. `send_us` is on our
// clock and `arrival_us` on the peer's: only differences of each are used.
struct PacketResult {
  Micros send_us = 0;
  std::optional<Micros> arrival_us;  // none: the peer reports it lost
  std::uint32_t size = 0;            // bytes
  // Its transport-wide number: a batch that does not follow on from the one
  // before tells of a feedback message lost on the way. None: not known.
  std::optional<std::uint16_t> seq;
};

struct EstimatorLimits {
  std::int64_t start_bps = 300'000;
  std::int64_t min_bps = 30'000;
  std::int64_t max_bps = 2'500'000;
};

// The least of a value over the last whole seconds (one minimum per second).
class RecentLeast {
 public:
  explicit RecentLeast(std::size_t seconds) : seconds_(seconds) {}
  // Adds a value seen in `second`; gives the least now kept.
  Micros add(Micros second, Micros value);
  void clear() { per_second_.clear(); }

 private:
  std::size_t seconds_;
  std::deque<std::pair<Micros, Micros>> per_second_;
};

// What the delay detector concluded from the latest groups.
enum class DelaySignal { Normal, Overuse, Underuse };

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(EstimatorLimits limits = {});

  // Transport-wide feedback, in the order the packets were sent.
  void on_feedback(Micros now, std::span<const PacketResult> packets);
  // A receiver report: fraction lost (0..1) over `packets` expected since the
  // last one. Used only while no transport-wide feedback comes.
  void on_receiver_report(Micros now, double fraction_lost, std::uint32_t packets);
  // The peer's REMB: a ceiling until it stops coming.
  void on_remb(Micros now, std::int64_t bps);
  // The senders' maximums changed.
  void set_max(std::int64_t max_bps);

  // The estimate, held lower while feedback about what was sent lately is
  // overdue: a queue on the way there or back holds it, or drops it.
  std::int64_t target_bps(Micros now) const;
  // Throughput the peer acknowledged over the last half second; 0 when unknown.
  std::int64_t acked_bps() const { return acked_bps_; }
  DelaySignal signal() const { return signal_; }

 private:
  struct Group {
    Micros first_send = 0, last_send = 0, first_arrival = 0, last_arrival = 0;
    Micros least_delay = 0;  // of its packets: arrival minus send
    bool valid = false;
  };
  enum class RateState { Hold, Increase, Decrease };

  void note_response(Micros now, std::span<const PacketResult> packets);
  double overdue_factor(Micros now) const;
  void add_arrival(Micros now, const PacketResult& p);
  void close_group(Micros now);
  void detect(Micros now, double trend, double arrival_delta_ms);
  void watch_queue(Micros now, const Group& group);
  void update_delay_rate(Micros now);
  void update_loss(Micros now, double fraction, std::uint32_t packets);
  void clamp();

  EstimatorLimits limits_;
  // Delay part: groups of packets sent within 5 ms.
  Group current_, previous_;
  Micros first_arrival_ = -1;
  double accumulated_delay_ms_ = 0, smoothed_delay_ms_ = 0;
  std::deque<std::pair<double, double>> trend_points_;  // arrival ms, smoothed delay ms
  std::size_t deltas_ = 0;
  double threshold_ms_ = 12.5;
  double previous_trend_ = 0;
  double overuse_ms_ = 0;
  int overuse_count_ = 0;
  Micros last_threshold_update_ = -1;
  DelaySignal signal_ = DelaySignal::Normal;

  // Queue part: the path's own delay is the least seen over the last seconds
  // (arrival minus send, one minimum per second of arrival); what the latest
  // groups show above it waits in a queue, ahead of the audio.
  RecentLeast base_delays_{10};    // by second of arrival
  Micros high_from_arrival_ = -1;  // the first of the latest groups all over the limit
  Micros queue_high_since_ = -1, queue_when_high_ = 0, last_queue_cut_ = -1;
  bool queue_cut_ = false;
  Micros queue_at_cut_ = 0;   // how long the queue was then
  bool overflowing_ = false;  // the last loss window lost more than a tenth

  // Rate control.
  RateState state_ = RateState::Increase;
  bool start_phase_ = true;
  double delay_bps_;
  Micros last_rate_update_ = -1;
  // Throughput at past decreases: the link's capacity, roughly.
  double capacity_bps_ = -1, capacity_var_ = 0.4;

  // Acknowledged throughput over arrival time. The arrivals a lost feedback
  // message would have reported are unknown: that stretch is left out.
  void note_unreported(std::span<const PacketResult> packets);
  void update_acked();
  std::deque<std::pair<Micros, std::uint32_t>> received_;  // arrival, bytes
  struct Unreported {
    Micros from = 0, to = 0;  // arrival times
    std::uint32_t bytes = 0;  // of the packet that arrived at `to`
  };
  std::deque<Unreported> unreported_;
  std::optional<std::uint16_t> last_seq_;
  std::int64_t acked_bps_ = 0;

  // Loss part.
  double loss_bps_;
  std::uint32_t window_lost_ = 0, window_total_ = 0;
  Micros window_start_ = -1;
  Micros last_loss_update_ = -1, last_loss_cut_ = -1;
  Micros last_feedback_ = -1;

  // Response time: from sending a packet to the feedback that reports it. Its
  // least over the last seconds is the path's; the newest reported packet's
  // send time tells how overdue the next report is.
  Micros newest_reported_ = -1;
  RecentLeast base_responses_{10};
  Micros base_response_ = 0;
  // Feedback counts as coming at a pace after a few reports close together;
  // a gap after that is what the hold is for, and does not end it.
  int paced_feedback_ = 0;
  // The estimate when reports began to come late: while they stay late the
  // hold is of it, and what they find holds the estimate itself down.
  double overdue_from_ = -1;

  std::optional<std::int64_t> remb_bps_;
  Micros remb_at_ = 0;
};

}  // namespace rtc_bridge::bwe
