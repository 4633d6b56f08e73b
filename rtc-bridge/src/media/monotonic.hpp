#pragma once
// Microseconds of the steady clock: the media paths' timestamps and pacing.
#include <chrono>
#include <cstdint>

namespace rtc_bridge::impl {

inline std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rtc_bridge::impl
