// The pacer's schedule: a burst leaves spread at its rate, a little at once,
// and never waits much longer than its bound however much is queued.
#include <gtest/gtest.h>

#include "bwe/pacer.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::size_t kPacket = 1200;

// The times the packets of one burst of `count` leave, all handed over at 0.
std::vector<std::int64_t> burst(PacingBudget& budget, int count) {
  std::vector<std::int64_t> out;
  std::int64_t now = 0;
  for (int i = 0; i < count; ++i) {
    now =
        std::max(now, budget.book(now, kPacket, kPacket * static_cast<std::size_t>(count - 1 - i)));
    out.push_back(now);
  }
  return out;
}

TEST(Pacer, SpreadsABurstAtItsRateAndStaysWithinItsDelay) {
  struct Case {
    std::int64_t bps;
    int packets;
    std::int64_t gap_us;   // between packets once pacing started
    std::int64_t last_us;  // when the last one leaves, at most
  };
  // 1.2 Mbit/s: 8 ms a packet. A keyframe of 10 packets: about 75 ms in all.
  // 100 packets would take 800 ms: sent faster, within the bound.
  // Below the floor the floor's rate holds.
  for (const auto& c :
       {Case{1'200'000, 10, 8'000, 10 * 8'000}, Case{1'200'000, 100, 0, kMaxPacerDelayUs + 8'000},
        Case{10'000, 3, 96'000, 2 * 96'000}}) {
    SCOPED_TRACE(c.bps);
    PacingBudget budget;
    budget.set_rate(c.bps);
    const auto times = burst(budget, c.packets);
    EXPECT_EQ(times.front(), 0);
    EXPECT_LE(times.back(), c.last_us);
    if (c.gap_us > 0) EXPECT_EQ(times.back() - times[times.size() - 2], c.gap_us);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);
  }
}

TEST(Pacer, LetsALittleGoAtOnceAndForgetsIdleTime) {
  PacingBudget budget;
  budget.set_rate(9'600'000);  // 1 ms a packet
  // Within the burst allowance (5 ms), six packets leave at once.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(budget.book(0, kPacket, 0), 0);
  EXPECT_GT(budget.book(0, kPacket, 0), 0);
  // After a second of nothing there is no debt and no saved-up credit beyond the allowance.
  const std::int64_t later = 1'000'000;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(budget.book(later, kPacket, 0), later);
  EXPECT_GT(budget.book(later, kPacket, 0), later);
}

TEST(Pacer, AStoppedPacerNoLongerWaits) {
  Pacer pacer;
  pacer.set_bitrate(10'000);
  pacer.stop();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) pacer.wait(kPacket, 0);  // ~2 s at the floor's rate
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace rtc_bridge::impl
