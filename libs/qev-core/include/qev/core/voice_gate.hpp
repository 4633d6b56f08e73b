#pragma once
// The background-voice gate: a level follower with a hold time and gain ramps
// that lets speech at the speaker's level through and lowers everything else
// by up to 30 dB. Runs on the audio capture thread: no allocation, no waiting.
#include <cstddef>
#include <cstdint>

namespace qev::core {

// Samples are floats in the range of 16-bit integers (full scale 32768).
struct VoiceGateState {
  bool tracking = false;
  float speech_level_db = 0.0f;
  float noise_floor_db = 0.0f;
  float hold_s = 0.0f;
  float gain_db = 0.0f;  // applied at the end of the last block (0 = unchanged)
};

// One gate step over a block of `n` samples at `rate` samples per second.
void voice_gate_step(VoiceGateState& state, float* samples, std::size_t n, std::uint32_t rate);

// The process-wide gate: one state behind a mutex and one atomic enabled flag.
class VoiceGate {
 public:
  // Runs one step on the process-wide state (waits for the lock).
  static void process(float* samples, std::size_t n, std::uint32_t rate);
  // Clears tracking, noise floor, hold and gain (waits for the lock).
  static void reset();
  // A change from off to on first resets the state.
  static void set_enabled(bool on);
  static bool enabled();
  // A copy of the process-wide state (waits for the lock); for diagnostics and tests.
  static VoiceGateState snapshot();
};

// The capture path's entry for every captured block: passes the block unchanged
// when disabled, for a negative rate, or when the state is locked elsewhere.
void voice_gate_capture_hook(float* samples, std::size_t n, std::int32_t rate);

}  // namespace qev::core
