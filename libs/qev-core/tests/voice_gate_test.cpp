#include "qev/core/voice_gate.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace qev::core {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms

// A square wave of amplitude `a` has exactly the level 20·log10(a / 32768).
std::vector<float> block_at_db(float db, std::size_t n = kBlock) {
  const float a = 32768.0f * std::pow(10.0f, db / 20.0f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2) ? -a : a;
  return v;
}

// Runs one block and returns whether the samples were left exactly as they were.
bool step_unchanged(VoiceGateState& st, std::vector<float> block) {
  const auto before = block;
  voice_gate_step(st, block.data(), block.size(), kRate);
  return block == before;
}

TEST(VoiceGate, SilenceNoiseAndOpening) {
  VoiceGateState st;
  auto zeros = std::vector<float>(kBlock, 0.0f);
  EXPECT_TRUE(step_unchanged(st, zeros));
  EXPECT_FLOAT_EQ(st.noise_floor_db, -100.0f);
  EXPECT_FALSE(st.tracking);

  st = VoiceGateState{};
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(step_unchanged(st, block_at_db(-60.0f)));
  EXPECT_FALSE(st.tracking);
  // A steady level drops the floor to it, the next block lets it rise by 2 dB/s again.
  EXPECT_GE(st.noise_floor_db, -60.0f - 1e-3f);
  EXPECT_LE(st.noise_floor_db, -60.0f + 0.02f + 1e-3f);

  // 11 dB above the floor does not open; 12 dB does, unchanged, setting the speech level.
  const float floor = st.noise_floor_db;
  EXPECT_TRUE(step_unchanged(st, block_at_db(floor + 0.02f + 11.0f)));
  EXPECT_FALSE(st.tracking);
  const float open_level = st.noise_floor_db + 0.02f + 12.1f;
  EXPECT_TRUE(step_unchanged(st, block_at_db(open_level)));
  EXPECT_TRUE(st.tracking);
  EXPECT_NEAR(st.speech_level_db, open_level, 1e-3);
  EXPECT_FLOAT_EQ(st.hold_s, 0.25f);
  EXPECT_FLOAT_EQ(st.gain_db, 0.0f);
}

TEST(VoiceGate, EmptyBlockOrZeroRateChangesNothing) {
  VoiceGateState st;
  st.noise_floor_db = -50.0f;
  std::vector<float> block = block_at_db(-10.0f);
  const auto before = block;
  voice_gate_step(st, block.data(), 0, kRate);
  voice_gate_step(st, block.data(), block.size(), 0);
  EXPECT_EQ(block, before);
  EXPECT_FLOAT_EQ(st.noise_floor_db, -50.0f);
  EXPECT_FALSE(st.tracking);
}

TEST(VoiceGate, HoldThenFadeThenReopenWithRamps) {
  VoiceGateState st;
  for (int i = 0; i < 10; ++i) step_unchanged(st, block_at_db(-60.0f));
  EXPECT_TRUE(step_unchanged(st, block_at_db(-20.0f)));
  ASSERT_TRUE(st.tracking);

  // A background voice 13 dB below the speaker: held for 0.25 s, then faded by 6 dB a block.
  int held_blocks = 0;
  while (st.gain_db == 0.0f && held_blocks < 40) {
    auto block = block_at_db(-33.0f);
    const auto before = block;
    voice_gate_step(st, block.data(), block.size(), kRate);
    if (st.gain_db == 0.0f) {
      EXPECT_EQ(block, before);
    }
    ++held_blocks;
  }
  EXPECT_GE(held_blocks, 25);
  EXPECT_LE(held_blocks, 26);
  EXPECT_NEAR(st.gain_db, -6.0f, 1e-3);
  for (float want : {-12.0f, -18.0f, -24.0f, -30.0f, -30.0f, -30.0f}) {
    auto block = block_at_db(-33.0f);
    voice_gate_step(st, block.data(), block.size(), kRate);
    EXPECT_NEAR(st.gain_db, want, 1e-3);
  }

  // Faded at -30 dB: the quiet voice stays lowered by the full factor.
  auto quiet = block_at_db(-33.0f);
  const float a_quiet = quiet[0];
  voice_gate_step(st, quiet.data(), quiet.size(), kRate);
  const float f30 = std::pow(10.0f, -30.0f / 20.0f);
  EXPECT_NEAR(quiet[0], a_quiet * f30, 1e-3);
  EXPECT_NEAR(quiet[kBlock - 1], -a_quiet * f30, 1e-3);

  // The speaker again: 0 dB, ramped up across the block, reaching 1 at the last sample.
  auto speech = block_at_db(-20.0f);
  const float a = speech[0];
  voice_gate_step(st, speech.data(), speech.size(), kRate);
  EXPECT_FLOAT_EQ(st.gain_db, 0.0f);
  EXPECT_NEAR(speech[0], a * (f30 + (1.0f - f30) / kBlock), 1e-2);
  EXPECT_NEAR(speech[kBlock / 2 - 1], -a * (f30 + (1.0f - f30) * 0.5f), 1e-1);
  EXPECT_NEAR(speech[kBlock - 1], -a, 1e-2);
}

TEST(VoiceGate, RampDownInsideFirstFadeBlock) {
  VoiceGateState st;
  st.tracking = true;
  st.speech_level_db = -20.0f;
  st.noise_floor_db = -60.0f;
  st.hold_s = 0.0f;
  auto block = block_at_db(-33.0f);
  const float a = block[0];
  voice_gate_step(st, block.data(), block.size(), kRate);
  const float f6 = std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_NEAR(block[0], a * (1.0f + (f6 - 1.0f) / kBlock), 1e-3);
  EXPECT_NEAR(block[kBlock - 1], -a * f6, 1e-3);
}

TEST(VoiceGate, HookAndSwitch) {
  VoiceGate::set_enabled(false);
  VoiceGate::reset();
  auto block = block_at_db(-20.0f);
  const auto before = block;
  voice_gate_capture_hook(block.data(), block.size(), 48000);
  EXPECT_EQ(block, before);
  EXPECT_FALSE(VoiceGate::snapshot().tracking);

  VoiceGate::set_enabled(true);
  voice_gate_capture_hook(block.data(), block.size(), -1);
  EXPECT_FALSE(VoiceGate::snapshot().tracking);
  auto silence = std::vector<float>(kBlock, 0.0f);
  voice_gate_capture_hook(silence.data(), silence.size(), 48000);
  voice_gate_capture_hook(block.data(), block.size(), 48000);
  EXPECT_TRUE(VoiceGate::snapshot().tracking);

  VoiceGate::set_enabled(true);  // on -> on keeps the state
  EXPECT_TRUE(VoiceGate::snapshot().tracking);
  VoiceGate::set_enabled(false);
  EXPECT_TRUE(VoiceGate::snapshot().tracking);
  VoiceGate::set_enabled(true);  // off -> on resets
  EXPECT_FALSE(VoiceGate::snapshot().tracking);
  EXPECT_FLOAT_EQ(VoiceGate::snapshot().noise_floor_db, 0.0f);

  VoiceGate::process(block.data(), block.size(), 48000);
  VoiceGate::reset();
  EXPECT_FALSE(VoiceGate::snapshot().tracking);
  VoiceGate::set_enabled(false);
}

}  // namespace
}  // namespace qev::core
