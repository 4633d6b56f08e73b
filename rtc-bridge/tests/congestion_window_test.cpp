// The congestion window on a simulated path: a sender that wants more than
// the estimate, feedback that comes late, stops and comes back.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bwe/congestion_window.hpp"

namespace rtc_bridge::bwe {
namespace {

constexpr std::size_t kVideoPacket = 1200;
constexpr Micros kOneWay = 50 * kMs;
constexpr Micros kFeedbackEvery = 50 * kMs;

struct ReturnPath {
  // For feedback the receiver sends at `g`: its delay back, or -1 if lost.
  std::function<Micros(Micros g)> feedback_delay;
};

struct WindowOutcome {
  std::vector<std::int64_t> video_bytes;  // per 100 ms
  std::int64_t worst_outstanding = 0;     // after the first second
  int audio_sent = 0, audio_wanted = 0;
  std::int64_t video_between(Micros from, Micros to) const {
    std::int64_t sum = 0;
    for (auto i = from / (100 * kMs); i < to / (100 * kMs); ++i) sum += video_bytes[i];
    return sum;
  }
};

// Video wants `want_bps` and audio a packet every 20 ms, for `length`.
WindowOutcome run_window(const ReturnPath& path, std::int64_t estimate_bps, std::int64_t want_bps,
                         Micros length) {
  SentHistory history;
  WindowOutcome out;
  out.video_bytes.assign(static_cast<std::size_t>(length / (100 * kMs)), 0);
  struct Feedback {
    Micros at_us, covers_us;
  };
  std::vector<Feedback> coming;
  double budget = 0;
  for (Micros now = 0; now < length; now += kMs) {
    if (now % kFeedbackEvery == 0) {
      // Everything sent a one-way delay ago has arrived by now.
      const Micros delay = path.feedback_delay(now);
      if (delay >= 0 && now >= kOneWay) coming.push_back({now + delay, now - kOneWay});
    }
    for (auto it = coming.begin(); it != coming.end();) {
      if (it->at_us > now) {
        ++it;
        continue;
      }
      history.on_feedback(it->covers_us, now);
      it = coming.erase(it);
    }
    const InFlight flight = history.in_flight(now);
    if (now % (20 * kMs) == 0) {
      ++out.audio_wanted;
      if (!held_back(true, estimate_bps, flight)) ++out.audio_sent;
    }
    const bool held = held_back(false, estimate_bps, flight);
    budget =
        std::min<double>(budget + (held ? kHeldVideoBps : want_bps) / 8.0 / 1000.0, kVideoPacket);
    if (budget >= kVideoPacket) {
      budget -= kVideoPacket;
      history.on_sent(now, now, kVideoPacket);
      out.video_bytes[static_cast<std::size_t>(now / (100 * kMs))] += kVideoPacket;
    }
    if (now >= kSecond)
      out.worst_outstanding =
          std::max(out.worst_outstanding, history.in_flight(now).outstanding_bytes);
  }
  return out;
}

std::int64_t window_bps(std::int64_t bytes, Micros span) {
  return bytes * 8 * kSecond / span;
}

TEST(CongestionWindow, HoldsVideoBackWhileFeedbackIsLateOrMissingButNeverAudio) {
  constexpr std::int64_t kEstimate = 300'000;
  // The least round trip is 100 ms: the window is 200 ms at the estimate.
  const std::int64_t window = kEstimate * (2 * kOneWay + kWindowMargin) / 8 / kSecond;
  struct Case {
    const char* name;
    std::int64_t want_bps;
    std::function<Micros(Micros)> feedback_delay;
    std::int64_t most_outstanding;            // after the first second
    std::int64_t late_min_bps, late_max_bps;  // video in [3 s, 5 s)
    std::int64_t after_min_bps;               // video in [6 s, 8 s), feedback on time again
  };
  const auto on_time = [](Micros) { return kOneWay; };
  const Case cases[] = {
      // The path carries what the sender wants: the window never gets in the way.
      {"on time", 250'000, on_time, window, 240'000, 255'000, 240'000},
      // From 2 s feedback comes 400 ms late (a full queue on the way back):
      // what is in flight stays within the window and what the floor adds
      // over a round trip; video goes on, under the estimate.
      {"delayed", 1'000'000,
       [](Micros g) { return g >= 2 * kSecond && g < 5 * kSecond ? 400 * kMs : kOneWay; },
       window + kHeldVideoBps * 500 * kMs / 8 / kSecond, kHeldVideoBps, kEstimate, kEstimate},
      // From 2 s to 5 s every feedback is lost: video falls to the floor and
      // stays there until feedback comes back, then goes at its rate again.
      {"lost", 250'000,
       [](Micros g) { return g >= 2 * kSecond && g < 5 * kSecond ? Micros{-1} : kOneWay; },
       window + 3 * kSecond * kHeldVideoBps / 8 / kSecond, 90'000, kHeldVideoBps + 10'000, 240'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_window({c.feedback_delay}, kEstimate, c.want_bps, 8 * kSecond);
    EXPECT_LE(out.worst_outstanding, c.most_outstanding);
    const auto late = window_bps(out.video_between(3 * kSecond, 5 * kSecond), 2 * kSecond);
    EXPECT_GE(late, c.late_min_bps);
    EXPECT_LE(late, c.late_max_bps);
    EXPECT_GE(window_bps(out.video_between(6 * kSecond, 8 * kSecond), 2 * kSecond),
              c.after_min_bps);
    EXPECT_EQ(out.audio_sent, out.audio_wanted);
  }
}

TEST(CongestionWindow, TheRule) {
  // 300 kbit/s over a 100 ms round trip and the margin.
  constexpr Micros kSpan = 100 * kMs + kWindowMargin;
  constexpr std::int64_t kWindow = 300'000 * kSpan / 8 / kSecond;
  struct Case {
    const char* name;
    bool audio;
    InFlight flight;
    bool held;
  };
  const Case cases[] = {
      {"no feedback yet (a peer without it)", false, {1'000'000, -1, 10 * kSecond}, false},
      {"room left", false, {kWindow - 1, 100 * kMs, 0}, false},
      {"window full", false, {kWindow, 100 * kMs, 0}, true},
      {"audio in a full window", true, {1'000'000, 100 * kMs, 0}, false},
      {"feedback a little late", false, {kWindow - 1, 100 * kMs, kSpan + kFeedbackOverdue}, false},
      {"feedback stopped",
       false,
       {kWindowFloorBytes, 100 * kMs, kSpan + kFeedbackOverdue + 1},
       true},
      {"feedback stopped, audio", true, {kWindowFloorBytes, 100 * kMs, 10 * kSecond}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held_back(c.audio, 300'000, c.flight), c.held);
  }
}

TEST(CongestionWindow, HistoryMeasuresTheLeastRoundTripAndForgetsWithoutFeedback) {
  SentHistory h;
  h.on_sent(0, 1'000, 1000);
  h.on_sent(10, 2'000, 1000);
  h.on_sent(20, 3'000, 1000);
  // Feedback on packets not ours (audio) says nothing yet.
  h.on_feedback(-5, 50'000);
  EXPECT_EQ(h.in_flight(50'000).min_rtt_us, -1);
  h.on_feedback(10, 152'000);  // the second left at 2 ms: 150 ms round trip
  auto f = h.in_flight(160'000);
  EXPECT_EQ(f.outstanding_bytes, 1000);
  EXPECT_EQ(f.min_rtt_us, 150'000);
  EXPECT_EQ(f.since_feedback_us, 8'000);
  // A longer round trip later does not replace the least until it is 10 s old.
  h.on_sent(30, 200'000, 1000);
  h.on_feedback(30, 500'000);
  EXPECT_EQ(h.in_flight(500'000).min_rtt_us, 150'000);
  EXPECT_EQ(h.in_flight(500'000).outstanding_bytes, 0);
  EXPECT_EQ(h.in_flight(900'000).since_feedback_us, 0);  // nothing outstanding
  h.on_sent(40, 11 * kSecond, 1000);
  h.on_feedback(40, 11 * kSecond + 400'000);
  EXPECT_EQ(h.in_flight(11 * kSecond + 400'000).min_rtt_us, 400'000);
  // Never acknowledged: bounded.
  for (std::size_t i = 0; i < 2 * SentHistory::kMaxPackets; ++i)
    h.on_sent(100 + static_cast<Micros>(i), 12 * kSecond, 1);
  EXPECT_EQ(h.in_flight(12 * kSecond).outstanding_bytes,
            static_cast<std::int64_t>(SentHistory::kMaxPackets));
}

}  // namespace
}  // namespace rtc_bridge::bwe
