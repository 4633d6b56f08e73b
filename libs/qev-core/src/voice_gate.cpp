/*
 * Turns an audio block down when it holds no speech: the block's level is measured in decibels,
 * compared with a slowly rising noise floor and a tracked speech level, and turned into a gain
 * that is ramped over the samples in place. The entry points share one process-wide state behind
 * one mutex. Of the two routes that process samples, only the capture hook checks the enabled
 * flag, and it merely tries the lock, so a block that meets a held lock passes through unchanged
 * and leaves the state as it was.
 */
#include "qev/core/voice_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qev::core {

namespace {

constexpr float kFullScale = 32768.0f;
constexpr float kMinLevelDb = -100.0f;
constexpr float kFloorRiseDbPerS = 2.0f;
constexpr float kSpeechAboveFloorDb = 12.0f;
constexpr float kFloorBelowSpeechDb = 24.0f;
constexpr float kSpeechWindowDb = 12.0f;
constexpr float kSpeechRiseRate = 0.3f;
constexpr float kSpeechFallDbPerS = 0.5f;
constexpr float kHoldS = 0.25f;
constexpr float kFadeDbPerS = 600.0f;
constexpr float kMinGainDb = -30.0f;

float block_level_db(const float* samples, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = samples[i] / kFullScale;
    sum += x * x;
  }
  const float mean = sum / static_cast<float>(n);
  // The negated test also catches NaN, so silent or non-finite input yields -100 dB instead of
  // spoiling the running levels.
  if (!(mean > 0.0f) || !std::isfinite(mean)) return kMinLevelDb;
  return std::max(20.0f * std::log10(std::sqrt(mean)), kMinLevelDb);
}

float gain_factor(float gain_db) {
  return gain_db >= 0.0f ? 1.0f : std::pow(10.0f, gain_db / 20.0f);
}

struct Global {
  std::mutex mutex;  // the capture thread only ever tries it
  VoiceGateState state;
  std::atomic<bool> enabled{false};
};

// Constant-initialised: the capture thread never runs a static initialiser.
constinit Global g_gate;

Global& global() { return g_gate; }

}  // namespace

void voice_gate_step(VoiceGateState& st, float* samples, std::size_t n, std::uint32_t rate) {
  if (n == 0 || rate == 0) return;
  const float dt = static_cast<float>(n) / static_cast<float>(rate);
  const float level = block_level_db(samples, n);

  // The floor drops at once to a quieter block but climbs only 2 dB per second, so a short stretch
  // of speech hardly lifts it.
  if (level < st.noise_floor_db)
    st.noise_floor_db = level;
  else
    st.noise_floor_db += kFloorRiseDbPerS * dt;

  bool open = false;
  if (!st.tracking) {
    if (level < st.noise_floor_db + kSpeechAboveFloorDb) return;
    st.tracking = true;
    st.speech_level_db = level;
    open = true;
  } else {
    // Keeps the floor 24 dB under speech: at a speech level of -20 dB it is capped at -44, so the
    // opening threshold is at most -32 however long the talk lasts.
    st.noise_floor_db = std::min(st.noise_floor_db, st.speech_level_db - kFloorBelowSpeechDb);
    if (level >= st.noise_floor_db + kSpeechAboveFloorDb) {
      float& s = st.speech_level_db;
      if (level > s)
        s += (level - s) * std::min(kSpeechRiseRate * dt, 1.0f);
      else if (level >= s - kSpeechWindowDb)
        s += (level - s) * std::min(dt, 1.0f);
      else
        s -= kSpeechFallDbPerS * dt;
      open = level >= s - kSpeechWindowDb;
    }
  }

  const float old_gain = st.gain_db;
  float new_gain = 0.0f;
  if (open) {
    st.hold_s = kHoldS;
  } else {
    st.hold_s = std::max(st.hold_s - dt, 0.0f);
    // Once the hold has run out, a 10 ms block lowers the gain by 6 dB, so 0 reaches -30 in five
    // blocks.
    new_gain = st.hold_s > 0.0f ? 0.0f : std::max(old_gain - kFadeDbPerS * dt, kMinGainDb);
  }

  const float f0 = gain_factor(old_gain);
  const float f1 = gain_factor(new_gain);
  if (!(f0 == 1.0f && f1 == 1.0f)) {
    const float count = static_cast<float>(n);
    // The last sample lands on the new gain, from which the next block starts, so the gain does
    // not jump at block edges.
    for (std::size_t i = 0; i < n; ++i)
      samples[i] *= f0 + (f1 - f0) * static_cast<float>(i + 1) / count;
  }
  st.gain_db = new_gain;
}

void VoiceGate::process(float* samples, std::size_t n, std::uint32_t rate) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  voice_gate_step(g.state, samples, n, rate);
}

void VoiceGate::reset() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.state = VoiceGateState{};
}

void VoiceGate::set_enabled(bool on) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // Off to on: the state is cleared before the first block sees the flag.
  if (on && !g.enabled.load()) g.state = VoiceGateState{};
  g.enabled.store(on);
}

bool VoiceGate::enabled() { return global().enabled.load(); }

VoiceGateState VoiceGate::snapshot() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.state;
}

void voice_gate_capture_hook(float* samples, std::size_t n, std::int32_t rate) {
  auto& g = global();
  if (rate < 0 || !g.enabled.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(g.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  voice_gate_step(g.state, samples, n, static_cast<std::uint32_t>(rate));
}

}  // namespace qev::core
