/*
 * Turns the bandwidth estimate and the record of unacknowledged packets into a yes or no on
 * holding video back. Sends add to the record, feedback removes from its front and yields round
 * trips, and a snapshot of both feeds the window check.
 */
#include "bwe/congestion_window.hpp"

#include <algorithm>

namespace rtc_bridge::bwe {

std::int64_t congestion_window_bytes(std::int64_t estimate_bps, const InFlight& flight) {
  const Micros span = flight.min_rtt_us + kWindowMargin;
  if (flight.since_feedback_us > span + kFeedbackOverdue) return kWindowFloorBytes;
  // At 1,000,000 bps and a 50 ms least round trip the span is 200 ms, giving 25,000 bytes.
  return std::max(kWindowFloorBytes, estimate_bps * span / 8 / kSecond);
}

bool held_back(bool audio, std::int64_t estimate_bps, const InFlight& flight) {
  if (audio || flight.min_rtt_us < 0) return false;
  return flight.outstanding_bytes >= congestion_window_bytes(estimate_bps, flight);
}

void SentHistory::on_sent(Micros send_us, Micros now_us, std::size_t bytes) {
  if (sent_.size() >= kMaxPackets) {
    outstanding_ -= static_cast<std::int64_t>(sent_.front().bytes);
    sent_.pop_front();
  }
  sent_.push_back({send_us, now_us, bytes});
  outstanding_ += static_cast<std::int64_t>(bytes);
}

void SentHistory::on_feedback(Micros newest_send_us, Micros now_us) {
  Micros left = -1;
  // Stops at the first later send time, so packets must be recorded in send order; `left` ends as
  // the departure of the newest one covered.
  while (!sent_.empty() && sent_.front().send_us <= newest_send_us) {
    left = sent_.front().left_us;
    outstanding_ -= static_cast<std::int64_t>(sent_.front().bytes);
    sent_.pop_front();
  }
  // Feedback on nothing of ours (audio only, or repeated) says nothing new.
  if (left < 0) return;
  last_feedback_us_ = now_us;
  const Micros rtt = std::max<Micros>(now_us - left, 0);
  while (!rtts_.empty() && rtts_.back().rtt_us >= rtt) rtts_.pop_back();
  // Larger or equal round trips behind it are gone: 60, 80 then 70 leaves 60, 70.
  rtts_.push_back({now_us, rtt});
  while (rtts_.size() > 1 && now_us - rtts_.front().at_us > kRttWindow) rtts_.pop_front();
}

InFlight SentHistory::in_flight(Micros now_us) const {
  InFlight f;
  f.outstanding_bytes = outstanding_;
  if (rtts_.empty()) return f;
  f.min_rtt_us = rtts_.front().rtt_us;
  // Silence while nothing is outstanding is no missing feedback.
  if (!sent_.empty())
    f.since_feedback_us =
        std::max<Micros>(now_us - std::max(last_feedback_us_, sent_.front().left_us), 0);
  return f;
}

}  // namespace rtc_bridge::bwe
