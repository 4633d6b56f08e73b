/*
 * Checks when download progress is reported, how it is written as JSON, which window sizes are
 * recorded and how a window rectangle is fitted into a screen area. Time is passed to the gate as
 * an argument, so the tests step through exact instants without sleeping. The sizes and rectangles
 * include NaN and infinities, which must leave the stored map alone or give no new rectangle.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tavro/support/geometry.hpp"
#include "tavro/support/time_gate.hpp"

namespace ts = tavro::support;
using namespace std::chrono_literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TimeGate, ReportsFirstEveryHundredMsAndCompletion) {
  const ts::TimeGate::Clock::time_point t0{10s};
  struct Step {
    std::chrono::nanoseconds at;
    std::uint64_t chunk;
    std::optional<std::uint64_t> total;
    bool reported;
  };
  // Intervals count from the last report, not the last check. The 150 ms step is only 50 ms after
  // the report at 100 ms, but its chunk lifts the sum from 40 to 110, past the total of 100. The
  // last step comes 101 ms after the report at 151 ms and passes even with an empty chunk.
  const Step steps[] = {
      {0ms, 10, 100, true},                      // first chunk
      {99ms, 10, 100, false},                    // too soon
      {100ms, 10, 100, true},                    // exactly 100 ms after the last report
      {100ms + 99'999'999ns, 10, 100, false},    // one nanosecond short
      {150ms, 70, 100, true},                    // completes the announced length
      {151ms, 5, 100, true},                     // past the total, still reported
      {152ms, 5, std::nullopt, false},           // total withdrawn: back to the interval
      {252ms, 0, std::nullopt, true},
  };
  ts::TimeGate gate;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    // Chunks that were held back count too: the third step reports 30, not 20.
    sum += s.chunk;
    const auto r = gate.check(t0 + s.at, s.chunk, s.total);
    ASSERT_EQ(r.has_value(), s.reported) << "step " << i;
    if (r) {
      EXPECT_EQ(*r, (ts::UpdateProgress{sum, s.total, false})) << "step " << i;
    }
  }
}

TEST(TimeGate, ZeroTotalAlwaysReportsAndBackwardClockWaits) {
  const ts::TimeGate::Clock::time_point t0{10s};
  ts::TimeGate zero;
  // Any count reaches a total of 0, so even checks at the same instant report; no total at all
  // would leave only the interval.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(zero.check(t0, 1, 0).has_value());

  ts::TimeGate gate;
  ASSERT_TRUE(gate.check(t0, 1, std::nullopt));
  EXPECT_FALSE(gate.check(t0 - 5s, 1, std::nullopt));  // clock went back: counts as no time
  // The refused check at t0 - 5s must not become the new reference, or this one would already be
  // 5.099 s later and report.
  EXPECT_FALSE(gate.check(t0 + 99ms, 1, std::nullopt));
  EXPECT_TRUE(gate.check(t0 + 100ms, 1, std::nullopt));
}

TEST(TimeGate, ProgressJson) {
  EXPECT_EQ(ts::to_json({5, 10, false}), R"({"downloaded":5,"total":10,"installing":false})");
  EXPECT_EQ(ts::to_json({5, std::nullopt, true}), R"({"downloaded":5,"total":null,"installing":true})");
}

TEST(RecordSize, InvalidSizesChangeNothing) {
  for (auto [w, h] : {std::pair{0.0, 10.0}, {10.0, -1.0}, {kNaN, 10.0}, {10.0, kInf}, {-kInf, 5.0}}) {
    ts::SizeMap map{{"a", {800, 600}}};
    EXPECT_FALSE(ts::record_size(map, "a", w, h)) << w << "x" << h;
    EXPECT_EQ(map, (ts::SizeMap{{"a", {800, 600}}}));
  }
  // Positive sizes have no lower limit here, however tiny.
  ts::SizeMap tiny;
  EXPECT_TRUE(ts::record_size(tiny, "a", 1e-300, 1e-300));
}

TEST(RecordSize, SlackComparesWithStoredSize) {
  ts::SizeMap map{{"a", {800, 600}}};
  // Both sides differ by 2, which is within the slack, so the stored size stays; the 2.5 further
  // down is beyond it.
  EXPECT_FALSE(ts::record_size(map, "a", 802, 598));
  EXPECT_EQ(map.at("a"), (ts::Size{800, 600}));
  EXPECT_TRUE(ts::record_size(map, "a", 802.5, 600));
  EXPECT_EQ(map.at("a"), (ts::Size{802.5, 600}));
  EXPECT_FALSE(ts::record_size(map, "a", 801, 600));
  EXPECT_TRUE(ts::record_size(map, "b", 10, 10));

  // A change from 0 to 1 is within the slack, yet it is recorded because the stored width is not a
  // usable size.
  ts::SizeMap damaged{{"a", {0, 600}}};
  EXPECT_TRUE(ts::record_size(damaged, "a", 1, 600));
  EXPECT_EQ(damaged.at("a"), (ts::Size{1, 600}));
}

TEST(ClampWindowRect, Table) {
  const ts::Rect area{0, 0, 1920, 1040};
  struct Case {
    ts::Rect window;
    ts::Rect area;
    std::optional<ts::Rect> want;
  };
  // A window whose centre is still on the area moves just far enough: x becomes 1920 - 1000 = 920
  // and y 1040 - 600 = 440. With the centre at (1900, 1200), below the area, it is centred
  // instead: (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220.
  const Case cases[] = {
      {{-10, 0, 800, 600}, area, std::nullopt},                   // within the margin
      {{-20, 0, 800, 600}, area, ts::Rect{0, 0, 800, 600}},       // pulled in
      {{1500, 900, 800, 600}, area, ts::Rect{560, 220, 800, 600}},  // centre off the area
      {{100, 100, 2400, 600}, area, ts::Rect{0, 100, 1920, 600}},   // too wide
      {{1000, 500, 1000, 600}, area, ts::Rect{920, 440, 1000, 600}},
      {{0, 0, 0, 600}, area, std::nullopt},
      {{-500, 0, 800, 600}, {kNaN, 0, 1920, 1040}, std::nullopt},
      {{kInf, 0, 800, 600}, area, std::nullopt},
      {{-500, 0, 800, 600}, {0, 0, 1920, -1}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The margin of 16 leaves an overhang of 10 alone, while one of 20 is pulled in fully to 0,
    // not just back to the margin.
    EXPECT_EQ(ts::clamp_window_rect(cases[i].window, cases[i].area, 16), cases[i].want) << "case " << i;
  }
}

}  // namespace
