/*
 * Checks the derived filter parameters, output lengths, independence from block sizes, bounded
 * history, pass-through and frequency response. Whole-buffer results serve as the reference for a
 * resampler fed block by block and flushed. Inputs are seeded noise, constants or sine tones, so
 * nothing has to be loaded.
 */
#include "tavro/audio_resample/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace tavro::audio_resample {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Stricter than comparing floats: 0.0 and -0.0 differ here. The size check comes first so that
// memcmp never reads past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Resampler, DerivedParameters) {
  Resampler down(48000, 16000);
  EXPECT_EQ(down.step_in(), 3U);
  EXPECT_EQ(down.step_out(), 1U);
  EXPECT_DOUBLE_EQ(down.cutoff(), 0.47 / 3);
  EXPECT_NEAR(down.half_width(), 51.06, 0.01);
  EXPECT_EQ(down.reach(), 52);
  EXPECT_EQ(down.table_size(), static_cast<std::size_t>(std::ceil(down.half_width() * 512)) + 2);

  Resampler up(16000, 48000);
  EXPECT_DOUBLE_EQ(up.cutoff(), 0.47);
  EXPECT_NEAR(up.half_width(), 17.02, 0.01);
  EXPECT_EQ(up.reach(), 18);

  // A rate of 0 is raised to 1, so this behaves as 1 to 2.
  Resampler zero(0, 2);
  EXPECT_EQ(zero.from_rate(), 1U);
  EXPECT_EQ(zero.step_in(), 1U);
  EXPECT_EQ(zero.step_out(), 2U);
}

TEST(Resampler, OutputLengthIsCeilOfRatio) {
  struct Case {
    std::uint32_t from, to;
    std::size_t n, want;
  };
  // The expected sizes round up: 22050 to 16000 has steps 441 and 320, and 1000 * 320 / 441 =
  // 725.6 gives 726.
  const Case cases[] = {
      {48000, 16000, 48000, 16000}, {48000, 16000, 48001, 16001}, {48000, 16000, 1, 1},
      {16000, 48000, 100, 300},     {44100, 16000, 441, 160},     {44100, 16000, 442, 161},
      {8000, 16000, 0, 0},          {22050, 16000, 1000, 726},
  };
  for (const auto& c : cases) {
    const auto out = resample_buffer(noise(c.n, 1), c.from, c.to);
    EXPECT_EQ(out.size(), c.want) << c.from << "->" << c.to << " n=" << c.n;
  }
}

TEST(Resampler, BlocksPlusFlushEqualWholeBufferBitForBit) {
  const auto input = noise(30011, 7);
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {{48000, 16000}, {16000, 48000}, {44100, 16000}, {8000, 11025}};
  // 30011 is a multiple of none of these sizes except 1, so the last block is usually short. The
  // sizes also lie on both sides of the 4096-sample trim threshold.
  const std::size_t block_sizes[] = {1, 7, 160, 480, 4097, 10000};
  for (auto [from, to] : rates) {
    const auto whole = resample_buffer(input, from, to);
    for (std::size_t bs : block_sizes) {
      Resampler r(from, to);
      for (int stream = 0; stream < 2; ++stream) {  // the second stream starts clean after flush
        std::vector<float> out;
        for (std::size_t at = 0; at < input.size(); at += bs) {
          const auto part = r.process(std::span(input).subspan(at, std::min(bs, input.size() - at)));
          out.insert(out.end(), part.begin(), part.end());
        }
        const auto rest = r.flush();
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_TRUE(same_bits(out, whole)) << from << "->" << to << " block " << bs << " stream " << stream;
      }
    }
  }
}

TEST(Resampler, HistoryIsTrimmedWhileStreaming) {
  Resampler r(48000, 16000);
  const auto block = noise(480, 3);
  for (int i = 0; i < 1000; ++i) (void)r.process(block);
  // Up to 4096 spent samples may wait for trimming, plus one block and the kernel's reach of 52 on
  // both sides. Untrimmed, the history would hold 480000 samples.
  EXPECT_LT(r.history_size(), 4096U + 480U + 2 * 52U);
}

TEST(Resampler, EqualRatesPassThrough) {
  Resampler r(16000, 16000);
  const auto block = noise(333, 5);
  EXPECT_TRUE(same_bits(r.process(block), block));
  EXPECT_TRUE(r.flush().empty());
  EXPECT_TRUE(same_bits(resample_buffer(block, 0, 1), block));
}

TEST(Resampler, ConstantStaysNearOneAwayFromEnds) {
  const std::vector<float> ones(48000, 1.0F);
  const auto out = resample_buffer(ones, 48000, 16000);
  // The first output sees only the centre and later half of the kernel. With a centre weight of
  // about 0.31, the weights add up to roughly (1 + 0.31) / 2 = 0.66.
  EXPECT_LT(out.front(), 0.75F);  // the samples before the start count as absent
  // 100 outputs are 300 input samples at this ratio, well beyond the reach of 52, so the kernel
  // lies fully inside the input.
  for (std::size_t i = 100; i < out.size() - 100; ++i) ASSERT_NEAR(out[i], 1.0F, 2e-3F) << i;
}

TEST(Resampler, KeepsPassBandAndRemovesAliases) {
  auto tone = [](double freq, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / 48000.0));
    return v;
  };
  auto rms = [](const std::vector<float>& v) {
    double s = 0;
    // Skips 200 samples at each end, where the kernel runs past the input and would distort the
    // level.
    for (std::size_t i = 200; i < v.size() - 200; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(v.size() - 400));
  };
  // A unit sine has an RMS of sqrt(0.5), so the 1 kHz tone must pass almost unchanged.
  EXPECT_NEAR(rms(resample_buffer(tone(1000, 48000), 48000, 16000)), std::sqrt(0.5), 0.01);
  // 12 kHz is above the 8 kHz that the output rate can carry; unfiltered, it would reappear at 4
  // kHz.
  EXPECT_LT(rms(resample_buffer(tone(12000, 48000), 48000, 16000)), 0.01);
}

}  // namespace
}  // namespace tavro::audio_resample
