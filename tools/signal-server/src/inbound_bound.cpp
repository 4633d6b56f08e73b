// The token buckets of one connection and the server's lost time.
#include "inbound_bound.hpp"

#include <algorithm>

namespace qev::signal_server::impl {

namespace {
// A read this soon after the reader began to wait may have come from what the
// WebSocket or TLS layer had buffered already: it does not show the member idle.
constexpr auto kPromptRead = std::chrono::milliseconds(5);
// Never idle and read at this share of its rate or more: at its bound, not under it.
constexpr double kFullRate = 0.9;

double seconds(InboundBound::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

InboundBound::InboundBound(InboundLimits limits, Clock::time_point start)
    : limits_(limits),
      frames_(limits.frame_burst),
      bytes_(limits.byte_burst),
      last_(start),
      busy_since_(start) {}

void InboundBound::idle(Clock::time_point at, Clock::duration lost) {
  idle_ = Idle{at, lost};
}

// `capped_seconds` of the time come last and fill the buckets no further than their bursts.
void InboundBound::refill(double full, double capped) {
  frames_ += full * limits_.frames_per_second;
  bytes_ += full * limits_.bytes_per_second;
  if (capped <= 0) return;
  frames_ = std::min(limits_.frame_burst, frames_ + capped * limits_.frames_per_second);
  bytes_ = std::min(limits_.byte_burst, bytes_ + capped * limits_.bytes_per_second);
}

InboundBound::Verdict InboundBound::admit(std::size_t bytes, Clock::time_point now,
                                          Clock::duration lost) {
  bool was_idle = false;
  if (idle_ && idle_->at >= last_ && now - idle_->at >= kPromptRead) {
    // Busy until the reader began to wait: in full. Then idle, up to the
    // bursts; the time the server lost meanwhile counts last and in full (the
    // member may have sent all along while nobody read).
    const auto waited = now - idle_->at;
    const auto held_up = std::clamp(lost - idle_->lost, Clock::duration{}, waited);
    refill(seconds(idle_->at - last_), seconds(waited - held_up));
    refill(seconds(held_up), 0);
    was_idle = true;
    busy_since_ = idle_->at;
    busy_frames_ = busy_bytes_ = 0;
  } else if (now > last_) {
    refill(seconds(now - last_), 0);
  }
  last_ = std::max(last_, now);
  idle_.reset();
  // Idle with full buckets: whatever waiting came before is forgiven.
  if (was_idle && frames_ >= limits_.frame_burst && bytes_ >= limits_.byte_burst) throttled_ = {};
  frames_ -= 1;
  bytes_ -= static_cast<double>(bytes);
  // A debt is paid off by waiting until the bucket is back at zero.
  double wait = 0;
  if (frames_ < 0) wait = std::max(wait, -frames_ / limits_.frames_per_second);
  if (bytes_ < 0) wait = std::max(wait, -bytes_ / limits_.bytes_per_second);
  const auto delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  throttled_ += delay;
  busy_frames_ += 1;
  busy_bytes_ += static_cast<double>(bytes);
  const auto busy = now - busy_since_;
  const double full = kFullRate * seconds(busy);
  const bool at_bound =
      busy > limits_.flood_close_after && (busy_frames_ >= full * limits_.frames_per_second ||
                                           busy_bytes_ >= full * limits_.bytes_per_second);
  return Verdict{now + delay, throttled_ > limits_.flood_close_after || at_bound};
}

StallClock::Clock::duration StallClock::late(Clock::time_point now) const {
  const auto gap = now - last_;
  return gap > 2 * period_ ? gap - period_ : Clock::duration{};
}

void StallClock::tick(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now <= last_) return;
  lost_ += late(now);
  last_ = now;
}

StallClock::Clock::duration StallClock::lost(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return lost_ + (now > last_ ? late(now) : Clock::duration{});
}

}  // namespace qev::signal_server::impl
