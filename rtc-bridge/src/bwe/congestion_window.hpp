#pragma once
// How much video may be on its way unacknowledged. When the path's queue
// fills, the transport-wide feedback that would lower the estimate is itself
// delayed or lost on the congested return path, so the estimate alone reacts
// seconds late. Video is held back once the bytes sent but not yet covered
// by feedback exceed what the estimate carries over the least round trip
// plus a margin; when feedback stops altogether the window closes to a
// floor until it comes back. Audio is never held. Pure and time-driven.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "bwe/bandwidth_estimator.hpp"

namespace rtc_bridge::bwe {

// Over the least round trip: feedback comes every 50 ms but a busy machine
// sends it in bunches up to about 200 ms apart; less holds video on a
// path with room.
inline constexpr Micros kWindowMargin = 150 * kMs;
// No feedback for this long past a window's time: it stopped coming.
inline constexpr Micros kFeedbackOverdue = 250 * kMs;
// A closed window still lets this much out, so a stream trickles on and its
// packets ask for feedback again.
inline constexpr std::int64_t kWindowFloorBytes = 2'500;
// Held video is not stopped: it leaves at this rate, well under any link
// worth a call, so the queue drains while a picture still gets through.
inline constexpr std::int64_t kHeldVideoBps = 100'000;
// The least round trip is of the last 10 s (a path may get longer).
inline constexpr Micros kRttWindow = 10 * kSecond;

// What the sender knows of its packets in flight.
struct InFlight {
  std::int64_t outstanding_bytes = 0;
  Micros min_rtt_us = -1;  // -1: no feedback yet, nothing is held
  // Since feedback last covered packets, or the oldest outstanding left if later.
  Micros since_feedback_us = 0;
};

// The bytes that may be outstanding at `estimate_bps`.
std::int64_t congestion_window_bytes(std::int64_t estimate_bps, const InFlight& flight);
// Whether a packet waits for the window to open (video then goes at kHeldVideoBps).
bool held_back(bool audio, std::int64_t estimate_bps, const InFlight& flight);

// The video sent and not yet covered by feedback. A packet is known by its
// send time on the clock the feedback reports (`send_us`), and by when it
// really left (`now_us`, the caller's clock) for the round trip.
class SentHistory {
 public:
  // Without feedback (a peer that negotiated none) the oldest are forgotten.
  static constexpr std::size_t kMaxPackets = 4096;

  void on_sent(Micros send_us, Micros now_us, std::size_t bytes);
  // Feedback covered every packet sent up to `newest_send_us` (received or lost).
  void on_feedback(Micros newest_send_us, Micros now_us);
  InFlight in_flight(Micros now_us) const;

 private:
  struct Sent {
    Micros send_us, left_us;
    std::size_t bytes;
  };
  struct Rtt {
    Micros at_us, rtt_us;
  };
  std::deque<Sent> sent_;
  std::int64_t outstanding_ = 0;
  std::deque<Rtt> rtts_;  // rising round trips: the front is the least
  Micros last_feedback_us_ = -1;
};

}  // namespace rtc_bridge::bwe
