// The send-side estimator on simulated paths: a sender of video frames and
// audio packets at the estimate, a bottleneck with a queue, delay and loss,
// and transport-wide feedback every 50 ms, all on one virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "bwe/bandwidth_estimator.hpp"
#include "bwe/send_rates.hpp"

namespace rtc_bridge::bwe {
namespace {

// The peer's clock has its own epoch: only differences may matter.
constexpr Micros kPeerEpoch = 987'654'321;

struct Path {
  std::function<double(Micros)> capacity_bps;
  std::function<Micros(Micros)> delay;  // one way, before the queue
  std::function<bool(Micros, std::mt19937&)> lost = [](Micros, std::mt19937&) { return false; };
  std::size_t queue_bytes = 200'000;
  // A loaded receiver stamps packets only when its thread runs: at random
  // moments up to this far apart (0: at once).
  Micros receiver_stalls = 0;
  // A real encoder misses its target: its frames carry this much more.
  double video_overshoot = 1.0;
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
};

// Runs `seconds` of a call over the path and reports each second.
std::vector<Second> simulate(const Path& path, EstimatorLimits limits, int seconds,
                             BandwidthEstimator* out = nullptr) {
  BandwidthEstimator estimator(limits);
  std::mt19937 random(7);
  std::vector<Sent> packets;
  std::vector<std::pair<Micros, std::size_t>> feedback_due;  // sender time, end index
  std::size_t reported = 0;
  Micros link_free = 0;
  Micros receiver_wakes = 0;
  std::vector<Second> result(static_cast<std::size_t>(seconds));
  std::vector<std::uint32_t> lost(result.size()), total(result.size());
  std::size_t delivered = 0;

  auto send = [&](Micros now, std::uint32_t size, bool audio) {
    Sent s{now, std::nullopt, size, audio};
    const auto second = static_cast<std::size_t>(now / kSecond);
    result[second].sent_bps += size * 8.0;
    ++total[second];
    const double capacity = path.capacity_bps(now);
    const Micros start = std::max(now, link_free);
    const double queued_bytes = static_cast<double>(start - now) * capacity / 8 / kSecond;
    if (!path.lost(now, random) && queued_bytes + size <= static_cast<double>(path.queue_bytes)) {
      link_free = start + static_cast<Micros>(size * 8.0 * kSecond / capacity);
      s.arrival = link_free + path.delay(now);
      if (path.receiver_stalls > 0) {
        while (receiver_wakes < *s.arrival)
          receiver_wakes +=
              std::uniform_int_distribution<Micros>(kMs, path.receiver_stalls)(random);
        s.arrival = receiver_wakes;
      }
      if (audio)
        result[second].worst_audio_delay =
            std::max(result[second].worst_audio_delay, *s.arrival - now);
    } else {
      ++lost[second];
    }
    packets.push_back(s);
  };

  for (Micros now = 0; now < seconds * kSecond; now += kMs) {
    // Feedback the sender receives now.
    while (!feedback_due.empty() && feedback_due.front().first <= now) {
      std::vector<PacketResult> results;
      for (; delivered < feedback_due.front().second; ++delivered) {
        const auto& p = packets[delivered];
        results.push_back(
            {p.send, p.arrival ? std::optional<Micros>(*p.arrival + kPeerEpoch) : std::nullopt,
             p.size});
      }
      estimator.on_feedback(now, results);
      feedback_due.erase(feedback_due.begin());
    }
    const auto target = estimator.target_bps(now);
    if (now % (20 * kMs) == 0) send(now, 100, true);
    if (now % (33 * kMs) == 0) {
      // One frame at the video share of the target, in packets of 1200 bytes.
      auto frame = static_cast<std::int64_t>(
          static_cast<double>(std::max<std::int64_t>(target - 40'000, 10'000)) *
          path.video_overshoot / 8 / 30);
      while (frame > 0) {
        send(now, static_cast<std::uint32_t>(std::min<std::int64_t>(frame, 1200)), false);
        frame -= 1200;
      }
    }
    // The receiver reports every 50 ms what arrived by then (and what was lost before it).
    if (now % (50 * kMs) == 0) {
      std::size_t end = reported;
      for (std::size_t i = reported; i < packets.size(); ++i)
        if (packets[i].arrival && *packets[i].arrival <= now) end = i + 1;
      if (end > reported) {
        feedback_due.emplace_back(now + path.delay(now), end);
        reported = end;
      }
    }
    if ((now + kMs) % kSecond == 0)
      result[static_cast<std::size_t>(now / kSecond)].target_bps = static_cast<double>(target);
  }
  for (std::size_t i = 0; i < result.size(); ++i)
    result[i].loss = total[i] ? static_cast<double>(lost[i]) / total[i] : 0;
  if (out) *out = estimator;
  return result;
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
  const PacketResult p{0, 1000, 1200};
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
  const PacketResult p{0, 1000, 1200};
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

TEST(SendRates, SplitsAudioFirstThenVideoByMaximums) {
  struct Case {
    std::int64_t target;
    std::vector<EncoderShare> encoders;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // Audio takes its maximum first; two cameras share the rest by their maximums.
      {1'032'000,
       {{true, 32'000}, {false, 1'500'000}, {false, 500'000}},
       {32'000, 750'000, 250'000}},
      {1'532'000,
       {{true, 32'000}, {false, 1'500'000}, {false, 200'000}},
       {32'000, 1'323'529, 176'470}},
      // Plenty: every encoder at its maximum, never above.
      {9'000'000,
       {{true, 32'000}, {false, 1'500'000}, {false, 200'000}},
       {32'000, 1'500'000, 200'000}},
      // Less than audio needs: audio gets it all, video its floor.
      {20'000, {{false, 800'000}, {true, 32'000}}, {30'000, 20'000}},
      // A maximum under the floor is still a maximum.
      {20'000, {{true, 32'000}, {false, 10'000}}, {20'000, 10'000}},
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
      {832'000, {{true, 32'000}, {false, 1'500'000}}, 1.1},
      // Its maximum holds it, with room to spare: 1.5 times.
      {5'000'000, {{true, 32'000}, {false, 1'500'000}}, 1.5},
      // Some room: as much as there is.
      {1'632'000, {{true, 32'000}, {false, 1'200'000}, {false, 50'000}}, 1.28},
      // No video: nothing to pace.
      {100'000, {{true, 32'000}}, 1.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(video_pacing_factor(c.target, c.encoders, split_target(c.target, c.encoders)),
                c.factor, 0.001)
        << c.target;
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
