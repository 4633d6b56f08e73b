/*
 * Passes captured audio to the consumer under the control lock, so no chunk starts once a stop has
 * cleared `running`. A refused buffer ends the capture. The end marker goes out once at most.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "capture_control.hpp"
#include "qev/log/log.hpp"

namespace gofa::audio::impl {

bool deliver(Control& control, std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
  if (channels < 1 || channels > 8 || rate < 8000 || rate > 384000 || samples.size() % channels != 0 ||
      samples.size() / channels > kMaxBufferFrames ||
      !std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }))
    return false;
  // For 2 channels a chunk is 8192 samples, so a buffer of 10000 goes out as 8192 and then 1808.
  const std::size_t chunk = std::size_t{channels} * kChunkFrames;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    // Taken anew per chunk, so a stop can get in between two chunks.
    std::lock_guard lock(control.mu);
    if (!control.running) return true;
    try {
      control.consumer(samples.subspan(at, std::min(chunk, samples.size() - at)), channels, rate);
    } catch (const std::exception& e) {
      QEV_WARN("gofa_audio::mic").field("error", e.what()).msg("microphone consumer failed; capture ends");
      return false;
    } catch (...) {
      QEV_WARN("gofa_audio::mic").msg("microphone consumer failed; capture ends");
      return false;
    }
  }
  return true;
}

void end_by_itself(Control& control) {
  std::lock_guard lock(control.mu);
  if (!control.running) return;
  // Cleared before the marker, so a second call returns above.
  control.running = false;
  const float marker[1] = {std::numeric_limits<float>::quiet_NaN()};
  try {
    control.consumer(marker, 1, 0);
  } catch (...) {
    QEV_WARN("gofa_audio::mic").msg("microphone consumer failed on the end marker");
  }
}

}  // namespace gofa::audio::impl
