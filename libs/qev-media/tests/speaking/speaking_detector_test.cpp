#include <gtest/gtest.h>

#include "qev/media/speaking.hpp"

namespace qev::media {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

SpeakingSample level(float v) {
  SpeakingSample s;
  s.has_level = true;
  s.level = v;
  return s;
}

SpeakingSample totals(double energy, double duration) {
  SpeakingSample s;
  s.has_totals = true;
  s.total_energy = energy;
  s.total_duration = duration;
  return s;
}

TEST(SpeakingDetector, OpensAfterLoudRunAndThresholdIsInclusive) {
  SpeakingDetector d;
  EXPECT_EQ(d.observe(0, level(0.5f)).change, GateChange::Unchanged);  // one loud sample
  EXPECT_EQ(d.observe(119 * kMs, level(0.035f)).change, GateChange::Unchanged);
  EXPECT_EQ(d.observe(120 * kMs, level(0.035f)).change, GateChange::Open);
  EXPECT_EQ(d.observe(140 * kMs, level(0.9f)).change, GateChange::Unchanged);
}

TEST(SpeakingDetector, QuietDipRestartsTheOpenDelay) {
  SpeakingDetector d;
  d.observe(0, level(0.5f));
  d.observe(60 * kMs, level(0.01f));
  EXPECT_EQ(d.observe(130 * kMs, level(0.5f)).change, GateChange::Unchanged);
  EXPECT_EQ(d.observe(250 * kMs, level(0.5f)).change, GateChange::Open);
}

TEST(SpeakingDetector, ClosesAfterSilenceOfCloseDelay) {
  SpeakingDetector d;
  d.observe(0, level(0.5f));
  ASSERT_EQ(d.observe(120 * kMs, level(0.5f)).change, GateChange::Open);
  const std::uint64_t last = 120 * kMs;
  EXPECT_EQ(d.observe(last + 1190 * kMs, level(0.0f)).change, GateChange::Unchanged);
  EXPECT_EQ(d.observe(last + 1200 * kMs, level(0.0f)).change, GateChange::Closed);
}

TEST(SpeakingDetector, DerivedLevelFromTotals) {
  // Synthetic speech: energy grows by level^2 * duration; silence adds none.
  SpeakingDetector d;
  double energy = 0, duration = 0;
  std::uint64_t t = 0;
  bool opened = false;
  for (int i = 0; i < 10; ++i, t += 20 * kMs) {
    duration += 0.02;
    energy += 0.1 * 0.1 * 0.02;  // level 0.1
    if (d.observe(t, totals(energy, duration)).change == GateChange::Open) opened = true;
  }
  EXPECT_TRUE(opened);
  bool closed = false;
  for (int i = 0; i < 80; ++i, t += 20 * kMs) {
    duration += 0.02;  // silence: energy unchanged
    if (d.observe(t, totals(energy, duration)).change == GateChange::Closed) closed = true;
  }
  EXPECT_TRUE(closed);
}

TEST(SpeakingDetector, ReadyLevelWinsAndFallingTotalsGiveNoLevel) {
  SpeakingDetector d;
  d.observe(0, totals(0, 1));
  auto s = totals(10, 2);  // derived level sqrt(10) would be loud
  s.has_level = true;
  s.level = 0.0f;
  d.observe(10 * kMs, s);
  EXPECT_EQ(d.observe(200 * kMs, s).change, GateChange::Unchanged);
  EXPECT_FALSE(d.open());

  SpeakingDetector e;
  e.observe(0, totals(100, 10));
  e.observe(10 * kMs, totals(100.5, 0.5));  // a new stream: totals fell back
  EXPECT_EQ(e.observe(200 * kMs, totals(100.5, 0.5)).change, GateChange::Unchanged);
  EXPECT_FALSE(e.open());
}

TEST(SpeakingDetector, UnchangedTotalsHoldThenCountAsSilence) {
  SpeakingDetector d;
  double e = 0, dur = 0;
  std::uint64_t t = 0;
  for (; t <= 200 * kMs; t += 20 * kMs) {
    dur += 0.02;
    e += 0.25 * 0.02;
    d.observe(t, totals(e, dur));
  }
  ASSERT_TRUE(d.open());
  const std::uint64_t changed = t - 20 * kMs;
  EXPECT_EQ(d.observe(changed + 100 * kMs, totals(e, dur)).change, GateChange::Unchanged);
  EXPECT_TRUE(d.open());
  // At 300 ms the stall is silence; the gate then closes 1.2 s after the last loud level.
  EXPECT_EQ(d.observe(changed + 300 * kMs, totals(e, dur)).change, GateChange::Unchanged);
  EXPECT_EQ(d.observe(changed + 1200 * kMs, totals(e, dur)).change, GateChange::Closed);
}

TEST(SpeakingDetector, TicksWithoutSamplesCloseAndStallTwice) {
  SpeakingDetector d;
  d.observe(0, level(0.5f));
  d.observe(120 * kMs, level(0.5f));
  ASSERT_TRUE(d.open());
  std::vector<std::uint64_t> stalls;
  bool closed_at_right_time = false;
  for (std::uint64_t t = 140 * kMs; t <= 10'000 * kMs; t += 20 * kMs) {
    const auto r = d.observe(t, SpeakingNoSample{});
    if (r.change == GateChange::Closed) closed_at_right_time = (t == 1320 * kMs);
    if (r.stalled) stalls.push_back(t);
  }
  EXPECT_TRUE(closed_at_right_time);
  ASSERT_EQ(stalls.size(), 2u);
  // Grid anchored at 0: the sample ticks at 0 and 120 ms give the first evaluation;
  // then no-sample evaluations at 200, 400, ... ms; the eighth one stalls.
  EXPECT_EQ(stalls[0], 1600 * kMs);
  EXPECT_EQ(stalls[1], 3200 * kMs);
}

// The owner lowers the count of declared stalls when it dealt with one, and a
// reset of the progress starts the run and the grid afresh but keeps the count.
TEST(SpeakingDetector, TheStallCountFallsOnlyWhenLoweredAndSurvivesAProgressReset) {
  SpeakingDetector d;
  auto stall_times = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t t = from; t <= to; t += 100 * kMs)
      if (d.observe(t, SpeakingNoSample{}).stalled) out.push_back(t);
    return out;
  };
  EXPECT_EQ(stall_times(0, 4000 * kMs), (std::vector<std::uint64_t>{1400 * kMs, 3000 * kMs}));
  EXPECT_EQ(d.stall_count(), 2u);
  EXPECT_TRUE(stall_times(4100 * kMs, 5000 * kMs).empty());  // two declared: no more
  d.lower_stall_count();
  EXPECT_EQ(d.stall_count(), 1u);
  // After a progress reset the run and the grid start at the next observation.
  d.reset_progress();
  EXPECT_EQ(d.stall_count(), 1u);
  EXPECT_EQ(stall_times(5100 * kMs, 9000 * kMs), (std::vector<std::uint64_t>{6500 * kMs}));
  EXPECT_EQ(d.stall_count(), 2u);
  d.lower_stall_count();
  d.lower_stall_count();
  d.lower_stall_count();  // not below 0
  EXPECT_EQ(d.stall_count(), 0u);
}

TEST(SpeakingDetector, ResetClosesAndFirstResetIsQuiet) {
  SpeakingDetector d;
  EXPECT_EQ(d.observe(0, SpeakingReset{}).change, GateChange::Unchanged);
  d.observe(10 * kMs, level(0.5f));
  ASSERT_EQ(d.observe(200 * kMs, level(0.5f)).change, GateChange::Open);
  const auto r = d.observe(210 * kMs, SpeakingReset{});
  EXPECT_EQ(r.change, GateChange::Closed);
  EXPECT_FALSE(r.stalled);
}

TEST(StallDetector, MarkerAndDurationProgress) {
  StallDetector s;
  SpeakingSample a;
  a.marker = 1;
  EXPECT_EQ(s.check(&a), StallResult::Progressing);  // no baseline yet
  EXPECT_EQ(s.check(&a), StallResult::Idle);
  a.marker = 2;
  EXPECT_EQ(s.check(&a), StallResult::Progressing);
  auto t = totals(0, 1.0);
  EXPECT_EQ(s.check(&t), StallResult::Idle);  // duration is new; marker absent and unchanged
  t.total_duration = 1.0005;                  // below the 1 ms step
  EXPECT_EQ(s.check(&t), StallResult::Idle);
  t.total_duration = 0.5;  // going back counts as progress
  EXPECT_EQ(s.check(&t), StallResult::Progressing);
}

}  // namespace
}  // namespace qev::media
