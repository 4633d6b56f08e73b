// The send-side estimator on simulated paths: a sender of video frames and
// audio packets at the estimate, a bottleneck with a queue, delay and loss,
// and transport-wide feedback every 50 ms, all on one virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "bwe/bandwidth_estimator.hpp"
#include "bwe/send_rates.hpp"
#include "bwe/send_times.hpp"

namespace rtc_bridge::bwe {
namespace {

// The peer's clock has its own epoch: only differences may matter.
constexpr Micros kPeerEpoch = 987'654'321;

struct Path {
  std::function<double(Micros)> capacity_bps;
  std::function<Micros(Micros)> delay;  // one way, before the queue
  std::function<bool(Micros, std::mt19937&)> lost = [](Micros, std::mt19937&) { return false; };
  std::size_t queue_bytes = 200'000;
  // When set, the queue holds this long of sending instead (a shaper's
  // queue in time: at a lower capacity it holds fewer bytes).
  Micros queue_time = 0;
  // A loaded receiver stamps packets only when its thread runs: at random
  // moments up to this far apart (0: at once).
  Micros receiver_stalls = 0;
  // A real encoder misses its target: its frames carry this much more.
  double video_overshoot = 1.0;
  // Both ends send alike over the same path each way, so one direction's
  // feedback waits behind (or is dropped with) the other direction's media.
  bool both_ways = false;
};

struct Sent {
  Micros send = 0;
  std::optional<Micros> arrival;
  std::uint32_t size = 0;
  bool audio = false;
};

struct Second {
  double sent_bps = 0;
  double loss = 0;
  Micros worst_audio_delay = 0;
  double target_bps = 0;  // at the end of the second
  int frames = 0;         // video frames whose packets all arrived in this second
};

// One direction of the bottleneck: a queue served at the path's capacity.
struct Link {
  Micros free_at = 0;
  std::optional<Micros> carry(const Path& path, Micros now, std::uint32_t size,
                              std::mt19937& random) {
    const double capacity = path.capacity_bps(now);
    const Micros start = std::max(now, free_at);
    const bool fits = path.queue_time > 0
                          ? start - now <= path.queue_time
                          : static_cast<double>(start - now) * capacity / 8 / kSecond + size <=
                                static_cast<double>(path.queue_bytes);
    if (path.lost(now, random) || !fits) return std::nullopt;
    free_at = start + static_cast<Micros>(size * 8.0 * kSecond / capacity);
    return free_at + path.delay(now);
  }
};

// One end's sending: its estimator, its packets, and the feedback on its way back.
struct Sender {
  explicit Sender(EstimatorLimits limits, int seconds)
      : estimator(limits),
        result(static_cast<std::size_t>(seconds)),
        lost(result.size()),
        total(result.size()) {}
  struct Feedback {
    std::optional<Micros> arrival;  // none: dropped on the way
    std::size_t begin = 0, end = 0;
  };
  BandwidthEstimator estimator;
  Link link;
  std::vector<Sent> packets;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // first and end packet
  std::deque<Feedback> feedback;
  std::size_t reported = 0;
  Micros receiver_wakes = 0;
  std::vector<Second> result;
  std::vector<std::uint32_t> lost, total;
};

// Runs `seconds` of a call over the path and reports each second of the
// first end's sending.
std::vector<Second> simulate(const Path& path, EstimatorLimits limits, int seconds,
                             BandwidthEstimator* out = nullptr) {
  std::mt19937 random(7);
  std::vector<Sender> ends;
  ends.emplace_back(limits, seconds);
  if (path.both_ways) ends.emplace_back(limits, seconds);

  auto send = [&](Sender& e, Micros now, std::uint32_t size, bool audio) {
    Sent s{now, std::nullopt, size, audio};
    const auto second = static_cast<std::size_t>(now / kSecond);
    e.result[second].sent_bps += size * 8.0;
    ++e.total[second];
    s.arrival = e.link.carry(path, now, size, random);
    if (s.arrival) {
      if (path.receiver_stalls > 0) {
        while (e.receiver_wakes < *s.arrival)
          e.receiver_wakes +=
              std::uniform_int_distribution<Micros>(kMs, path.receiver_stalls)(random);
        s.arrival = e.receiver_wakes;
      }
      if (audio)
        e.result[second].worst_audio_delay =
            std::max(e.result[second].worst_audio_delay, *s.arrival - now);
    } else {
      ++e.lost[second];
    }
    e.packets.push_back(s);
  };

  for (Micros now = 0; now < seconds * kSecond; now += kMs) {
    for (std::size_t side = 0; side < ends.size(); ++side) {
      auto& e = ends[side];
      // Feedback the sender receives now; what was dropped on the way never comes.
      while (!e.feedback.empty() &&
             (!e.feedback.front().arrival || *e.feedback.front().arrival <= now)) {
        const auto f = e.feedback.front();
        e.feedback.pop_front();
        if (!f.arrival) continue;
        std::vector<PacketResult> results;
        for (std::size_t i = f.begin; i < f.end; ++i) {
          const auto& p = e.packets[i];
          results.push_back(
              {p.send, p.arrival ? std::optional<Micros>(*p.arrival + kPeerEpoch) : std::nullopt,
               p.size, static_cast<std::uint16_t>(i)});
        }
        e.estimator.on_feedback(now, results);
      }
      const auto target = e.estimator.target_bps(now);
      if (now % (20 * kMs) == 0) send(e, now, 100, true);
      if (now % (33 * kMs) == 0) {
        // One frame at the video share of the target, in packets of 1200 bytes.
        auto frame = static_cast<std::int64_t>(
            static_cast<double>(std::max<std::int64_t>(target - 40'000, 10'000)) *
            path.video_overshoot / 8 / 30);
        const std::size_t first = e.packets.size();
        while (frame > 0) {
          send(e, now, static_cast<std::uint32_t>(std::min<std::int64_t>(frame, 1200)), false);
          frame -= 1200;
        }
        e.frames.emplace_back(first, e.packets.size());
      }
      // The receiver reports every 50 ms what arrived by then (and what was
      // lost before it), over the other direction when that carries media too.
      if (now % (50 * kMs) == 0) {
        std::size_t end = e.reported;
        for (std::size_t i = e.reported; i < e.packets.size(); ++i)
          if (e.packets[i].arrival && *e.packets[i].arrival <= now) end = i + 1;
        if (end > e.reported) {
          const auto count = static_cast<std::uint32_t>(end - e.reported);
          const auto arrival = path.both_ways
                                   ? ends[1 - side].link.carry(path, now, 60 + 2 * count, random)
                                   : std::optional<Micros>(now + path.delay(now));
          e.feedback.push_back({arrival, e.reported, end});
          e.reported = end;
        }
      }
      if ((now + kMs) % kSecond == 0)
        e.result[static_cast<std::size_t>(now / kSecond)].target_bps = static_cast<double>(target);
    }
  }
  auto& e = ends.front();
  for (std::size_t i = 0; i < e.result.size(); ++i)
    e.result[i].loss = e.total[i] ? static_cast<double>(e.lost[i]) / e.total[i] : 0;
  for (const auto& [first, end] : e.frames) {
    Micros last = 0;
    bool whole = true;
    for (std::size_t i = first; i < end && whole; ++i) {
      whole = e.packets[i].arrival.has_value();
      if (whole) last = std::max(last, *e.packets[i].arrival);
    }
    if (whole && last / kSecond < seconds)
      ++e.result[static_cast<std::size_t>(last / kSecond)].frames;
  }
  if (out) *out = e.estimator;
  return e.result;
}

double mean_sent(const std::vector<Second>& s, int from, int to) {
  double sum = 0;
  for (int i = from; i < to; ++i) sum += s[static_cast<std::size_t>(i)].sent_bps;
  return sum / (to - from);
}

Path fixed_path(double bps, Micros delay) {
  return {[bps](Micros) { return bps; }, [delay](Micros) { return delay; }};
}

TEST(BandwidthEstimator, RampsToOneMegabitWithoutSustainedLoss) {
  const auto s = simulate(fixed_path(1'000'000, 25 * kMs), {300'000, 30'000, 2'500'000}, 30);
  int reached = -1;
  for (int i = 0; i < 30 && reached < 0; ++i)
    if (s[static_cast<std::size_t>(i)].sent_bps >= 800'000) reached = i;
  ASSERT_GE(reached, 0);
  EXPECT_LT(reached, 10);
  for (std::size_t i = 1; i < s.size(); ++i)
    EXPECT_FALSE(s[i].loss > 0.02 && s[i - 1].loss > 0.02) << "loss at second " << i;
  const double settled = mean_sent(s, 10, 30);
  EXPECT_GE(settled, 700'000);
  EXPECT_LE(settled, 1'000'000);
  for (std::size_t i = 10; i < s.size(); ++i)
    EXPECT_LT(s[i].worst_audio_delay, 200 * kMs) << "second " << i;
}

// Audio shares the bottleneck's queue with video: however the encoder misses
// its target or the receiver's thread stalls, the queue the estimate lets
// build stays short enough that audio arrives within 200 ms.
TEST(BandwidthEstimator, KeepsTheQueueShortForAudio) {
  struct Case {
    double overshoot;
    Micros stalls;
  };
  for (const Case c : {Case{1.0, 0}, Case{1.1, 0}, Case{1.2, 10 * kMs}, Case{1.1, 30 * kMs}}) {
    Path path = fixed_path(1'000'000, 50 * kMs);
    path.video_overshoot = c.overshoot;
    path.receiver_stalls = c.stalls;
    const auto s = simulate(path, {300'000, 30'000, 2'500'000}, 60);
    for (std::size_t i = 10; i < s.size(); ++i)
      EXPECT_LT(s[i].worst_audio_delay, 200 * kMs)
          << "second " << i << ", overshoot " << c.overshoot << ", stalls " << c.stalls;
    const double settled = mean_sent(s, 10, 60);
    EXPECT_GE(settled, 700'000) << c.overshoot;
    EXPECT_LE(settled, 1'000'000) << c.overshoot;
  }
}

TEST(BandwidthEstimator, ReceiveJitterIsNotTakenForCongestion) {
  // A busy receiver, and one whose thread stalls for up to a quarter second.
  for (const Micros stalls : {40 * kMs, 250 * kMs}) {
    Path path = fixed_path(1'000'000, 50 * kMs);
    path.receiver_stalls = stalls;
    const auto s = simulate(path, {300'000, 30'000, 2'500'000}, 30);
    const double settled = mean_sent(s, 10, 30);
    EXPECT_GE(settled, 700'000) << stalls;
    EXPECT_LE(settled, 1'000'000) << stalls;
  }
}

TEST(BandwidthEstimator, FollowsADropFromTwoMegabitsToHalfAMegabit) {
  Path path{[](Micros t) { return t < 15 * kSecond ? 2'000'000.0 : 500'000.0; },
            [](Micros) { return 25 * kMs; }};
  const auto s = simulate(path, {300'000, 30'000, 2'500'000}, 30);
  EXPECT_GE(mean_sent(s, 10, 15), 1'500'000);
  // Within two seconds the estimate is down near the new capacity.
  EXPECT_LE(s[16].target_bps, 600'000);
  const double after = mean_sent(s, 18, 30);
  EXPECT_GE(after, 350'000);
  EXPECT_LE(after, 500'000);
}

// The shaped link's step: 1 Mbit/s to 300 kbit/s with a 400 ms queue, both
// ends sending, so the feedback of each comes back through the other's full
// queue, late, and much of it dropped. The estimate must be under the new
// capacity within a second, audio wait under 200 ms from the second second
// on, and frames arrive again within two. Then, at the new capacity, the
// estimate's climbs over it are slow enough to be caught early: audio never
// waits 200 ms, and 150 ms or more in a quarter of the seconds at most.
TEST(BandwidthEstimator, StepsDownWithinASecondWhenBothDirectionsCongest) {
  struct Case {
    double overshoot;
    Micros stalls;
  };
  for (const Case c : {Case{1.0, 0}, Case{1.15, 0}, Case{1.1, 20 * kMs}}) {
    SCOPED_TRACE(testing::Message() << "overshoot " << c.overshoot << ", stalls " << c.stalls);
    constexpr int kDrop = 20;
    Path path{[](Micros t) { return t < kDrop * kSecond ? 1'000'000.0 : 300'000.0; },
              [](Micros) { return 50 * kMs; }};
    path.queue_time = 400 * kMs;
    path.both_ways = true;
    path.video_overshoot = c.overshoot;
    path.receiver_stalls = c.stalls;
    constexpr int kEnd = 80;
    const auto s = simulate(path, {332'000, 62'000, 1'532'000}, kEnd);
    EXPECT_GE(mean_sent(s, 10, kDrop), 700'000);
    EXPECT_LT(s[kDrop].target_bps, 300'000);
    int long_waits = 0;
    for (int i = kDrop + 2; i < kEnd; ++i) {
      const auto& x = s[static_cast<std::size_t>(i)];
      EXPECT_LT(x.worst_audio_delay, 200 * kMs) << "second " << i;
      long_waits += x.worst_audio_delay >= 150 * kMs;
      EXPECT_GE(x.frames, 10) << "second " << i;
    }
    EXPECT_LE(long_waits, (kEnd - kDrop - 2) / 4);
    const double after = mean_sent(s, kDrop + 2, kEnd);
    EXPECT_GE(after, 150'000);
    EXPECT_LE(after, 300'000);
  }
}

// Feedback that stops coming while it came at a pace holds the estimate
// down by how overdue it is, to a fifth; feedback about recent packets
// lifts that at once.
TEST(BandwidthEstimator, OverdueFeedbackHoldsTheEstimateDown) {
  struct Case {
    Micros silence;    // since the last report
    double low, high;  // of the estimate before
  };
  const Case cases[] = {
      {0, 1.0, 1.0},           {250 * kMs, 1.0, 1.0},
      {500 * kMs, 0.5, 0.65},  {900 * kMs, 0.2, 0.2},     // a fifth at most
      {3 * kSecond, 0.2, 0.2}, {11 * kSecond, 1.0, 1.0},  // a peer that stopped sending feedback
  };
  for (const auto& c : cases) {
    // Two seconds of reports every 50 ms about what was sent 100 ms earlier.
    BandwidthEstimator e({500'000, 30'000, 5'000'000});
    Micros now = 0;
    for (; now <= 2 * kSecond; now += 50 * kMs) {
      const PacketResult p{now - 100 * kMs, now - 60 * kMs + kPeerEpoch, 1200, std::nullopt};
      e.on_feedback(now, {&p, 1});
    }
    now -= 50 * kMs;
    const double before = static_cast<double>(e.target_bps(now));
    const double ratio = static_cast<double>(e.target_bps(now + c.silence)) / before;
    EXPECT_GE(ratio, c.low) << c.silence;
    EXPECT_LE(ratio, c.high) << c.silence;
    // Late feedback about packets sent just before it ends the hold.
    const PacketResult p{now + c.silence - 100 * kMs, now + c.silence + kPeerEpoch, 1200,
                         std::nullopt};
    e.on_feedback(now + c.silence, {&p, 1});
    EXPECT_GE(static_cast<double>(e.target_bps(now + c.silence)), 0.8 * before) << c.silence;
  }
}

// Reports that come late, and with gaps (the rest dropped on the way), keep
// the hold: a late report is about packets sent long ago, so it says the
// path still queues, and the estimate does not jump back over it.
TEST(BandwidthEstimator, LateReportsKeepTheHold) {
  struct Case {
    Micros every;  // one late report this often
    Micros late;   // about packets sent this long before it
    double high;   // of the estimate before, at most, while they come and after
  };
  const Case cases[] = {
      {300 * kMs, 900 * kMs, 0.3}, {100 * kMs, 900 * kMs, 0.3}, {400 * kMs, 700 * kMs, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "every " << c.every << ", late " << c.late);
    BandwidthEstimator e({500'000, 30'000, 5'000'000});
    Micros now = 0;
    for (; now <= 2 * kSecond; now += 50 * kMs) {
      const PacketResult p{now - 100 * kMs, now - 60 * kMs + kPeerEpoch, 1200, std::nullopt};
      e.on_feedback(now, {&p, 1});
    }
    const double before = static_cast<double>(e.target_bps(now - 50 * kMs));
    // The queues fill: nothing comes for a second, then reports of old packets.
    now += kSecond;
    const Micros late_until = now + 2 * kSecond;
    for (; now <= late_until; now += c.every) {
      const PacketResult p{now - c.late, now - c.late + 40 * kMs + kPeerEpoch, 1200, std::nullopt};
      e.on_feedback(now, {&p, 1});
      EXPECT_LE(static_cast<double>(e.target_bps(now)), c.high * before) << now;
      EXPECT_LE(static_cast<double>(e.target_bps(now + c.every - kMs)), c.high * before) << now;
    }
    // Timely again: the estimate goes on from where the hold left it.
    const PacketResult p{now - 100 * kMs, now - 60 * kMs + kPeerEpoch, 1200, std::nullopt};
    e.on_feedback(now, {&p, 1});
    EXPECT_LE(static_cast<double>(e.target_bps(now)), 0.6 * before);
  }
}

// What arrived in the stretches whose feedback was lost is unknown, not
// nothing: the acknowledged rate is of what was reported, over the time it
// covers. Without transport-wide numbers nothing tells a gap.
TEST(BandwidthEstimator, AcknowledgedRateLeavesOutUnreportedStretches) {
  struct Case {
    int dropped_of_three;  // feedback messages lost of every three
    bool numbered;
    double low, high;  // of the rate sent
  };
  const Case cases[] = {
      {0, true, 0.9, 1.1}, {1, true, 0.9, 1.1}, {2, true, 0.85, 1.15}, {0, false, 0.9, 1.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dropped_of_three << " of 3 lost, numbered " << c.numbered);
    BandwidthEstimator e({500'000, 30'000, 5'000'000});
    // 1200 bytes every 9.6 ms: 1 Mbit/s, reported every 48 ms.
    std::vector<PacketResult> batch;
    int reports = 0;
    for (int i = 0; i < 300; ++i) {
      const Micros send = i * 9600;
      PacketResult p{send, send + 30 * kMs + kPeerEpoch, 1200, std::nullopt};
      if (c.numbered) p.seq = static_cast<std::uint16_t>(i + 65'400);  // wraps
      batch.push_back(p);
      if (batch.size() < 5) continue;
      if (reports++ % 3 >= c.dropped_of_three) e.on_feedback(send + 40 * kMs, batch);
      batch.clear();
    }
    EXPECT_GE(e.acked_bps(), c.low * 1'000'000);
    EXPECT_LE(e.acked_bps(), c.high * 1'000'000);
  }
}

TEST(BandwidthEstimator, BurstyLossOnAnAmplePathDoesNotCollapseTheRate) {
  // 100 ms of 50 % loss every second (5 % on average) from second 15 on.
  Path path = fixed_path(6'000'000, 25 * kMs);
  path.lost = [](Micros t, std::mt19937& random) {
    return t >= 15 * kSecond && t % kSecond < 100 * kMs && std::bernoulli_distribution(0.5)(random);
  };
  const auto s = simulate(path, {300'000, 30'000, 2'000'000}, 35);
  const double before = mean_sent(s, 10, 15);
  EXPECT_GE(before, 1'800'000);
  double loss = 0;
  for (int i = 15; i < 35; ++i) {
    EXPECT_GE(s[static_cast<std::size_t>(i)].sent_bps, before / 2) << "second " << i;
    loss += s[static_cast<std::size_t>(i)].loss / 20;
  }
  EXPECT_NEAR(loss, 0.05, 0.02);  // the path did lose what the test says
}

TEST(BandwidthEstimator, DelaySpikeWithoutLossLowersAndRecovers) {
  // The one-way delay climbs by 200 ms over half a second, stays, and falls back.
  Path path{[](Micros) { return 6'000'000.0; },
            [](Micros t) {
              const double s = static_cast<double>(t) / kSecond;
              double extra = 0;
              if (s >= 15 && s < 15.5)
                extra = (s - 15) / 0.5;
              else if (s >= 15.5 && s < 16.5)
                extra = 1;
              else if (s >= 16.5 && s < 17.5)
                extra = 1 - (s - 16.5);
              return 25 * kMs + static_cast<Micros>(extra * 200 * kMs);
            }};
  const auto s = simulate(path, {300'000, 30'000, 1'500'000}, 35);
  for (const auto& second : s) EXPECT_EQ(second.loss, 0);
  EXPECT_GE(s[14].target_bps, 1'400'000);
  double lowest = 1e12;
  for (int i = 15; i < 18; ++i)
    lowest = std::min(lowest, s[static_cast<std::size_t>(i)].target_bps);
  EXPECT_LT(lowest, 0.9 * s[14].target_bps);
  EXPECT_GE(s[32].target_bps, 1'400'000);
}

// A route that stays 100 ms longer looks like a queue at first; once cuts do
// not shorten it, it is the path's delay and the rate comes back.
TEST(BandwidthEstimator, ALongerPathIsNotAQueueForLong) {
  Path path{[](Micros) { return 1'500'000.0; },
            [](Micros t) { return t < 15 * kSecond ? 25 * kMs : 125 * kMs; }};
  const auto s = simulate(path, {300'000, 30'000, 1'200'000}, 40);
  EXPECT_GE(s[14].target_bps, 1'100'000);
  for (int i = 15; i < 40; ++i)
    EXPECT_GE(s[static_cast<std::size_t>(i)].target_bps, 0.4 * s[14].target_bps) << i;
  EXPECT_GE(mean_sent(s, 30, 40), 1'000'000);
}

TEST(BandwidthEstimator, NeverLeavesItsLimits) {
  BandwidthEstimator capped({300'000, 30'000, 800'000});
  const auto ample =
      simulate(fixed_path(10'000'000, 10 * kMs), {300'000, 30'000, 800'000}, 20, &capped);
  for (const auto& second : ample) EXPECT_LE(second.target_bps, 800'000);
  EXPECT_EQ(ample.back().target_bps, 800'000);
  capped.set_max(500'000);
  EXPECT_EQ(capped.target_bps(20 * kSecond), 500'000);
  // A path that loses almost everything still leaves the floor.
  Path dead = fixed_path(1'000'000, 10 * kMs);
  dead.lost = [](Micros, std::mt19937& random) { return std::bernoulli_distribution(0.9)(random); };
  for (const auto& second : simulate(dead, {300'000, 50'000, 800'000}, 20))
    EXPECT_GE(second.target_bps, 50'000);
}

// Without transport-wide feedback only receiver reports steer the estimate.
TEST(BandwidthEstimator, ReceiverReportsAloneGrowHoldAndCut) {
  struct Case {
    double fraction;
    double low, high;  // of the start, after five reports a second apart
  };
  const Case cases[] = {{0.0, 1.5, 1.9}, {0.01, 1.5, 1.9}, {0.05, 1.0, 1.0}, {0.3, 0.2, 0.5}};
  for (const auto& c : cases) {
    BandwidthEstimator e({500'000, 30'000, 5'000'000});
    for (int i = 0; i <= 5; ++i) e.on_receiver_report(i * kSecond, c.fraction, 100);
    const double ratio = static_cast<double>(e.target_bps(5 * kSecond)) / 500'000;
    EXPECT_GE(ratio, c.low) << c.fraction;
    EXPECT_LE(ratio, c.high) << c.fraction;
  }
}

TEST(BandwidthEstimator, ReportsAreIgnoredWhileFeedbackComes) {
  BandwidthEstimator e({500'000, 30'000, 5'000'000});
  const PacketResult p{0, 1000, 1200, std::nullopt};
  e.on_feedback(0, {&p, 1});
  e.on_receiver_report(kSecond, 0.5, 100);
  EXPECT_EQ(e.target_bps(kSecond), 500'000);
  // Once feedback stopped for longer than two seconds, reports count again.
  e.on_receiver_report(4 * kSecond, 0.5, 100);
  EXPECT_LT(e.target_bps(4 * kSecond), 500'000);
}

TEST(BandwidthEstimator, RembIsACeilingOrTheEstimateItself) {
  BandwidthEstimator e({500'000, 30'000, 5'000'000});
  e.on_remb(0, 2'000'000);
  // No feedback of ours: the peer's estimate is the target, within our limits.
  EXPECT_EQ(e.target_bps(0), 2'000'000);
  e.on_remb(0, 9'000'000);
  EXPECT_EQ(e.target_bps(0), 5'000'000);
  // With our own feedback it only caps.
  const PacketResult p{0, 1000, 1200, std::nullopt};
  e.on_feedback(0, {&p, 1});
  e.on_remb(0, 200'000);
  EXPECT_EQ(e.target_bps(0), 200'000);
  e.on_remb(0, 2'000'000);
  EXPECT_EQ(e.target_bps(0), 500'000);
  // A REMB that stopped coming no longer counts.
  EXPECT_EQ(e.target_bps(10 * kSecond), 500'000);
  e.on_remb(10 * kSecond, 0);  // nonsense is ignored
  EXPECT_EQ(e.target_bps(10 * kSecond), 500'000);
}

// Each slot holds the newest packet that maps to it; a number looked up
// after its slot was taken again (or never written) has no time.
TEST(SendTimes, KeepsTheNewestPacketOfEachSlot) {
  SendTimes times;
  times.sent(0, 0);
  times.sent(7, 1'000);
  times.sent(65'535, 2'000);
  times.sent(9 + SendTimes::kSlots, 3'000);
  times.sent(9, 4'000);  // after: it holds the slot
  struct Case {
    std::uint16_t seq;
    std::optional<Micros> when;
  };
  const Case cases[] = {{0, 0},
                        {7, 1'000},
                        {65'535, 2'000},
                        {9, 4'000},
                        {9 + SendTimes::kSlots, std::nullopt},
                        {8, std::nullopt},
                        {7 + SendTimes::kSlots, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(times.when(c.seq), c.when) << c.seq;
}

TEST(SendRates, SplitsAudioFirstThenVideoByMaximums) {
  struct Case {
    std::int64_t target;
    std::vector<EncoderShare> encoders;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // Audio takes its maximum first; two cameras share the rest by their maximums.
      {1'032'000,
       {{true, 32'000}, {false, 1'500'000, 1'000'000}, {false, 500'000, 400'000}},
       {32'000, 750'000, 250'000}},
      {1'532'000,
       {{true, 32'000}, {false, 1'500'000, 1'000'000}, {false, 200'000, 150'000}},
       {32'000, 1'323'529, 176'470}},
      // Plenty: every encoder at its maximum, never above.
      {9'000'000,
       {{true, 32'000}, {false, 1'500'000, 1'400'000}, {false, 200'000, 190'000}},
       {32'000, 1'500'000, 200'000}},
      // Just started, nothing used yet: each gets up to its start rate, so a
      // screen with a high maximum leaves the camera its share (the
      // estimate's start is the sum of the start rates).
      {452'000,
       {{true, 32'000}, {false, 120'000}, {false, 1'500'000}},
       {32'000, 120'000, 300'000}},
      {9'000'000,
       {{true, 32'000}, {false, 1'500'000}, {false, 200'000}},
       {32'000, 300'000, 200'000}},
      // Less than audio needs: audio gets it all, video its floor.
      {20'000, {{false, 800'000}, {true, 32'000}}, {30'000, 20'000}},
      // A maximum under the floor is still a maximum.
      {20'000, {{true, 32'000}, {false, 10'000}}, {20'000, 10'000}},
      // An idle screen (black frames) leaves what it does not use to the
      // camera, which gets up to twice what it used, up to its maximum.
      {452'000,
       {{true, 32'000}, {false, 120'000, 30'000}, {false, 1'500'000, 2'000}},
       {32'000, 60'000, 30'000}},
      {452'000,
       {{true, 32'000}, {false, 120'000, 110'000}, {false, 1'500'000, 2'000}},
       {32'000, 120'000, 30'000}},
      // Both busy: the maximums share what there is.
      {1'032'000,
       {{true, 32'000}, {false, 1'500'000, 900'000}, {false, 500'000, 400'000}},
       {32'000, 750'000, 250'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_target(c.target, c.encoders), c.expected) << c.target;
}

TEST(SendRates, VideoIsPacedFasterOnlyWhereTheEstimateLeavesRoom) {
  struct Case {
    std::int64_t target;
    std::vector<EncoderShare> encoders;
    double factor;
  };
  const Case cases[] = {
      // The estimate holds the camera: a burst goes no faster than 1.1 times.
      {832'000, {{true, 32'000}, {false, 1'500'000, 900'000}}, 1.1},
      // Its maximum holds it, with room to spare: 1.5 times.
      {5'000'000, {{true, 32'000}, {false, 1'500'000, 1'400'000}}, 1.5},
      // Some room: as much as there is.
      {1'632'000, {{true, 32'000}, {false, 1'200'000, 1'000'000}, {false, 50'000, 40'000}}, 1.28},
      // No video: nothing to pace.
      {100'000, {{true, 32'000}}, 1.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(video_pacing_factor(c.target, c.encoders, split_target(c.target, c.encoders)),
                c.factor, 0.001)
        << c.target;
}

TEST(SendRates, VideoIsHalvedInSizeWhenTheRateCannotCarryIt) {
  constexpr std::int64_t k720p = 1280 * 720, kVga = 640 * 480, k320x240 = 320 * 240;
  struct Case {
    std::int64_t bps, pixels;
    int current;
    bool may_grow;
    int halvings;
  };
  const Case cases[] = {
      {1'000'000, k720p, 0, false, 0},
      {520'000, k720p, 0, false, 0},
      {480'000, k720p, 0, false, 1},  // down at once
      {50'000, k720p, 0, false, 2},   // as far as needed, at most twice
      {10'000, k720p, 0, false, 2},
      {600'000, k720p, 1, true, 1},  // back up only with room to spare
      {900'000, k720p, 1, true, 0},
      {900'000, k720p, 1, false, 1},   // not yet
      {4'000'000, k720p, 2, true, 1},  // one step at a time
      {100'000, k720p, 1, false, 2},
      {200'000, kVga, 0, false, 0},
      {100'000, kVga, 0, false, 1},
      {10'000, kVga, 0, false, 1},  // 320 × 240 at least
      {10'000, k320x240, 0, false, 0},
      {10'000, k320x240, 1, false, 0},  // a smaller picture drops what it cannot have
  };
  for (const auto& c : cases)
    EXPECT_EQ(video_halvings(c.bps, c.pixels, c.current, c.may_grow), c.halvings)
        << c.bps << " for " << c.pixels << " from " << c.current;
}

// A rate that swings around a size's limit keeps the smaller size; one that
// stays up for a whole hold gets the bigger one back, a step at a time.
TEST(SendRates, AHalvedVideoGrowsOnlyAfterAWholeHoldWithRoom) {
  constexpr std::int64_t k720p = 1280 * 720, kSecond = 1'000'000;
  struct Step {
    std::int64_t at_s, bps;
    int halvings;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"down at once, as far as needed", {{0, 1'000'000, 0}, {1, 400'000, 1}, {2, 100'000, 2}}},
      {"a swing above the limit within the hold",
       {{0, 100'000, 2}, {2, 250'000, 2}, {4, 110'000, 2}, {6, 250'000, 2}, {9, 250'000, 2}}},
      {"a whole hold with room: up one",
       {{0, 100'000, 2}, {1, 200'000, 2}, {4, 200'000, 2}, {6, 200'000, 1}}},
      {"a dip in the hold keeps it",
       {{0, 100'000, 2}, {1, 200'000, 2}, {3, 130'000, 2}, {5, 200'000, 2}, {6, 200'000, 2},
        {10, 200'000, 1}}},
      {"up again only after another hold",
       {{0, 100'000, 2}, {1, 900'000, 2}, {5, 900'000, 1}, {8, 900'000, 1}, {10, 900'000, 0}}},
      {"room for the size but not for its keyframe",
       {{0, 100'000, 2}, {1, 150'000, 2}, {6, 150'000, 2}}},
  };
  for (const auto& c : cases) {
    HalvingsRule rule(kHalvingsHoldUs);
    for (const auto& step : c.steps)
      EXPECT_EQ(rule.update(step.bps, k720p, step.at_s * kSecond), step.halvings)
          << c.what << " at " << step.at_s << " s";
  }
}

// The encoder's dropped frames step the size down a window at a time, as far
// as the smallest size; a size that sends every frame for a whole hold steps
// back up, and a step up that drops again waits twice as long for the next.
TEST(SendRates, DroppedFramesStepTheSizeDownAndAWholeCleanHoldStepsItUp) {
  constexpr std::int64_t kLink = 426 * 240, kSecond = 1'000'000;
  struct Step {
    std::int64_t at_s;
    std::uint64_t taken, made;
    int steps;
  };
  struct Case {
    const char* what;
    std::int64_t pixels;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"drops: a step each judged window down to the smallest size",
       kLink,
       {{0, 0, 0, 0},
        {1, 20, 10, 0},
        {2, 40, 20, 0},
        {4, 80, 40, 1},
        {6, 120, 60, 1},
        {8, 160, 80, 2},
        {10, 200, 100, 2},
        {12, 240, 120, 3},
        {16, 320, 160, 3}}},
      {"a few drops keep the size", kLink, {{0, 0, 0, 0}, {2, 40, 37, 0}, {4, 80, 74, 0}}},
      {"nothing taken in: no judgement", kLink, {{0, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}}},
      {"a clean hold steps up; drops right after go back and double the hold, a step up that "
       "holds brings the hold back",
       kLink,
       {{0, 0, 0, 0},
        {2, 40, 40, 0},
        {4, 80, 60, 1},
        {6, 120, 100, 1},
        {12, 240, 220, 1},
        {14, 280, 260, 0},
        {16, 320, 300, 0},
        {18, 360, 320, 1},
        {20, 400, 360, 1},
        {36, 720, 680, 1},
        {38, 760, 720, 0},
        {40, 800, 760, 0},
        {42, 840, 800, 0},
        {44, 880, 820, 1},
        {46, 920, 860, 1},
        {52, 1040, 980, 1},
        {54, 1080, 1020, 0}}},
      {"moderate drops neither step down nor up",
       kLink,
       {{0, 0, 0, 0},
        {2, 40, 40, 0},
        {4, 80, 60, 1},
        {14, 280, 260, 1},
        {16, 320, 296, 1},
        {18, 360, 332, 1}}},
      {"a picture as small as the least is never stepped",
       160 * 90,
       {{0, 0, 0, 0}, {2, 40, 10, 0}, {4, 80, 20, 0}, {6, 120, 30, 0}}},
      {"a new encoder's counts start a new window, its first not judged",
       kLink,
       {{0, 100, 100, 0}, {1, 120, 120, 0}, {2, 5, 0, 0}, {4, 45, 20, 0}, {6, 85, 40, 1}}},
  };
  for (const auto& c : cases) {
    QualitySteps rule(kQualityWindowUs, kQualityUpHoldUs);
    for (const auto& step : c.steps)
      EXPECT_EQ(rule.update(step.taken, step.made, c.pixels, step.at_s * kSecond), step.steps)
          << c.what << " at " << step.at_s << " s";
  }
  EXPECT_DOUBLE_EQ(QualitySteps::factor(0), 1.0);
  EXPECT_DOUBLE_EQ(QualitySteps::factor(2), 0.5625);
}

// Feedback every 50 ms where video arrives, every 250 ms at an audio call's
// rate (or before anything arrived).
TEST(SendRates, FeedbackIsSparseOnlyAtAnAudioCallsRate) {
  struct Case {
    std::int64_t bps, interval_us;
  };
  const Case cases[] = {{0, 250'000},      {-5, 250'000},      {46'000, 250'000},
                        {60'000, 250'000}, {99'999, 250'000},  {100'000, 50'000},
                        {160'000, 50'000}, {1'500'000, 50'000}};
  for (const auto& c : cases)
    EXPECT_EQ(feedback_interval_us(c.bps), c.interval_us) << c.bps << " bit/s";
}

TEST(SendRates, ReadsRembAndRefusesWhatIsNotOne) {
  using Bytes = std::vector<std::uint8_t>;
  // "REMB", one SSRC, exponent 3, mantissa 0x1E848 (125000): 1 Mbit/s.
  EXPECT_EQ(parse_remb(Bytes{'R', 'E', 'M', 'B', 1, 0x0D, 0xE8, 0x48, 0, 0, 0, 1}), 1'000'000);
  EXPECT_EQ(parse_remb(Bytes{'R', 'E', 'M', 'B', 0, 0xFC, 0xFF, 0xFF}), std::int64_t{1} << 46);
  EXPECT_FALSE(
      parse_remb(Bytes{'R', 'E', 'M', 'B', 2, 0x0D, 0xE8, 0x48, 0, 0, 0, 1}));  // SSRCs cut off
  EXPECT_FALSE(parse_remb(Bytes{'R', 'E', 'M', 'X', 0, 0x0D, 0xE8, 0x48}));
  EXPECT_FALSE(parse_remb(Bytes{'R', 'E', 'M'}));
}

}  // namespace
}  // namespace rtc_bridge::bwe
