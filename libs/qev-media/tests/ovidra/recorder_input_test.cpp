// The recorder input's decisions on the shared state directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ovidra_fakes.hpp"
#include "recorder_state.hpp"

namespace qev::media::impl {
namespace {

using Kind = OvidraPhase::Kind;
constexpr double kRate = 8000.0;

struct Recorder {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::AnalyzerLog> log = std::make_shared<test::AnalyzerLog>();
  RecorderState state{clock, std::make_unique<test::BlockAnalyzer>(log)};

  // Seconds of voice (0.5) or silence (0.0) in blocks of 0.125 s (exact sums).
  void feed(double seconds, float level) {
    const std::vector<float> block(1000, level);
    for (int i = 0; i < int(std::lround(seconds * 8)); ++i) recorder_push(state, block, kRate);
  }
};

TEST(RecorderInput, DecidesOnVoiceAndPauses) {
  {
    Recorder r;  // 3 s of voice, then a pause of 0.3 s: ready at once
    r.feed(3.0, 0.5);
    ASSERT_FALSE(r.state.outcome);
    EXPECT_DOUBLE_EQ(*r.state.progress, 1.0);
    r.feed(0.25, 0.0);
    EXPECT_FALSE(r.state.outcome);
    r.feed(0.125, 0.0);
    ASSERT_TRUE(r.state.outcome);
    EXPECT_EQ(r.state.outcome->kind, Kind::Ready);
    EXPECT_EQ(r.log->resets.load(), 1);  // the analysis is emptied with the outcome
    EXPECT_FALSE(r.state.progress);
  }
  {
    Recorder r;  // five seconds of voice without a pause
    r.feed(4.875, 0.5);
    EXPECT_FALSE(r.state.outcome);
    r.feed(0.125, 0.5);
    ASSERT_TRUE(r.state.outcome);
    EXPECT_EQ(r.state.outcome->kind, Kind::Ready);
  }
  {
    Recorder r;  // six seconds heard, too little of it voice
    r.feed(1.0, 0.5);
    EXPECT_NEAR(*r.state.progress, 1.0 / 3.0, 1e-9);
    r.feed(4.875, 0.0);
    EXPECT_FALSE(r.state.outcome);
    r.feed(0.125, 0.0);
    ASSERT_TRUE(r.state.outcome);
    EXPECT_EQ(r.state.outcome->kind, Kind::Retry);
  }
}

TEST(RecorderInput, UnusableBlocksFailWithCodeThree) {
  const float nan = NAN;
  const std::vector<float> fine(80, 0.5f);
  struct Case {
    std::span<const float> block;
    double rate;
  };
  for (const Case& c : {Case{{&nan, 1}, kRate}, Case{fine, NAN}, Case{fine, 7999.0}}) {
    Recorder r;
    r.feed(1.0, 0.5);
    recorder_push(r.state, c.block, c.rate);
    ASSERT_TRUE(r.state.outcome);
    EXPECT_EQ(*r.state.outcome, OvidraPhase::failed(3));
    EXPECT_EQ(r.state.analyzer->voiced_seconds(), 0.0);
  }
}

TEST(RecorderInput, ALateBlockDecidesAtTheDeadlineWithoutBeingAnalysed) {
  for (const auto& [voice, kind] : {std::pair{3.0, Kind::Ready}, std::pair{2.875, Kind::Retry}}) {
    Recorder r;
    r.state.deadline = r.clock->now() + ovidra_limits::kWindowNs;
    r.feed(voice, 0.5);
    r.clock->advance(std::chrono::seconds(5));
    r.feed(0.125, 0.5);  // would lift 2.875 s over the line if it were analysed
    ASSERT_TRUE(r.state.outcome);
    EXPECT_EQ(r.state.outcome->kind, kind);
    EXPECT_FALSE(r.state.deadline);
  }
}

TEST(RecorderInput, PushesAfterTheEndChangeNothing) {
  Recorder decided;
  decided.feed(5.0, 0.5);
  const auto counter = decided.state.change_counter;
  decided.feed(1.0, 0.5);
  EXPECT_EQ(decided.state.change_counter, counter);

  Recorder stopped;
  stopped.state.raise_stop();
  stopped.feed(1.0, 0.5);
  Recorder finished;
  finished.state.finished.store(true);
  finished.feed(1.0, 0.5);
  for (Recorder* r : {&stopped, &finished}) {
    EXPECT_EQ(r->state.change_counter, 0u);
    EXPECT_EQ(r->state.analyzer->total_seconds(), 0.0);
  }
}

}  // namespace
}  // namespace qev::media::impl
