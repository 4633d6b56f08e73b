// The five-byte signature analysis on known signals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qev/media/ovidra_capture.hpp"

namespace qev::media {
namespace {

using Push = OvidraAnalyzer::Push;
using Bytes = std::array<std::uint8_t, 5>;

std::vector<float> tone(double hz, double rate, std::size_t n, double level = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float(level * std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

TEST(SoundAnalysis, SignaturesOfKnownSignals) {
  auto a = make_sound_analysis();
  // One second of silence, then two of a constant level: one start, 2 voiced seconds.
  ASSERT_EQ(a->push(std::vector<float>(8000, 0.0f), 8000.0), Push::Accepted);
  ASSERT_EQ(a->push(std::vector<float>(16000, 0.5f), 8000.0), Push::Accepted);
  EXPECT_EQ(a->signature_bytes(), (Bytes{3, 0, 16, 0, 102}));

  // Two seconds alternating +-0.5: 159 crossings a frame, no transition.
  auto b = make_sound_analysis();
  std::vector<float> alternating(16000);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.5f : 0.5f;
  ASSERT_EQ(b->push(alternating, 8000.0), Push::Accepted);
  EXPECT_EQ(b->signature_bytes(), (Bytes{181, 0, 0, 0, 102}));

  // Brightness follows the bands.
  auto high = make_sound_analysis(), low = make_sound_analysis();
  ASSERT_EQ(high->push(tone(2880.0, 48000.0, 48000), 48000.0), Push::Accepted);
  ASSERT_EQ(low->push(tone(180.0, 48000.0, 48000), 48000.0), Push::Accepted);
  EXPECT_GE((*high->signature_bytes())[0], 250);
  EXPECT_LE((*low->signature_bytes())[0], 5);
}

TEST(SoundAnalysis, RefusalsEmptyTheAnalysis) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double rate : {7999.9, 384000.1, inf, std::numeric_limits<double>::quiet_NaN()}) {
    auto a = make_sound_analysis();
    ASSERT_EQ(a->push(std::vector<float>(800, 0.5f), 8000.0), Push::Accepted);
    EXPECT_EQ(a->push(std::vector<float>(800, 0.5f), rate), Push::RefusedRate) << rate;
    EXPECT_EQ(a->voiced_seconds(), 0.0);
    EXPECT_FALSE(a->signature_bytes());
  }
  auto a = make_sound_analysis();
  EXPECT_EQ(a->push(std::vector<float>(160, 0.5f), 8000.0), Push::Accepted);
  EXPECT_EQ(a->push(std::vector<float>(7680, 0.5f), 384000.0), Push::Accepted);
  std::vector<float> one_bad(160, 0.5f);
  one_bad[100] = float(inf);
  EXPECT_EQ(a->push(one_bad, 8000.0), Push::RefusedSample);
  EXPECT_EQ(a->total_seconds(), 0.0);
}

TEST(SoundAnalysis, FramesSpanBlocksAndRestartOnARateChange) {
  auto a = make_sound_analysis();
  double five_frames = 0.0;
  for (int i = 0; i < 5; ++i) five_frames += 160.0 / 8000.0;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(a->push(std::vector<float>(100, 0.0f), 8000.0), Push::Accepted);
  EXPECT_EQ(a->total_seconds(), five_frames);  // 800 samples: five whole frames
  ASSERT_EQ(a->push(std::vector<float>(159, 0.0f), 8000.0), Push::Accepted);
  EXPECT_EQ(a->total_seconds(), five_frames);  // nothing was left pending before
  EXPECT_EQ(a->silence_run(), five_frames);
  EXPECT_FALSE(a->signature_bytes());  // silence only

  // The pending 159 samples go with the rate change; 882 samples make one frame.
  ASSERT_EQ(a->push(std::vector<float>(882, 0.5f), 44100.0), Push::Accepted);
  EXPECT_EQ(a->total_seconds(), five_frames + 882.0 / 44100.0);
  EXPECT_EQ(a->voiced_seconds(), 882.0 / 44100.0);
}

TEST(SoundAnalysis, VoiceBeyondFiveSecondsOnlyMovesTransitions) {
  auto a = make_sound_analysis();
  ASSERT_EQ(a->push(std::vector<float>(251 * 160, 0.5f), 8000.0), Push::Accepted);
  EXPECT_NEAR(a->voiced_seconds(), 5.02, 1e-9);  // the 251st frame still counted
  const auto before = *a->signature_bytes();
  EXPECT_EQ(before[4], 255);
  ASSERT_EQ(a->push(std::vector<float>(8000, 0.5f), 8000.0), Push::Accepted);
  EXPECT_NEAR(a->voiced_seconds(), 5.02, 1e-9);
  EXPECT_EQ(*a->signature_bytes(), before);
  ASSERT_EQ(a->push(std::vector<float>(160, 0.0f), 8000.0), Push::Accepted);
  ASSERT_EQ(a->push(std::vector<float>(160, 0.5f), 8000.0), Push::Accepted);
  EXPECT_GT((*a->signature_bytes())[2], before[2]);  // a pause and a start still count
}

}  // namespace
}  // namespace qev::media
