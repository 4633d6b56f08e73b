#pragma once
// The capture route of the platform audio device: which tracks the device's
// statistics speak for, as the session's tap check reads them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qev/rtc/audio_epoch.hpp"

namespace qev::rtc {

// An opaque handle on a track or sink: three shared references and a word.
// Two handles name the same thing when all four are identical.
struct MediaRef {
  std::shared_ptr<const void> a, b, c;
  std::uint64_t word = 0;
  bool operator==(const MediaRef&) const = default;
  bool same_as(const MediaRef& other) const { return *this == other; }
};

struct CaptureRoute {
  // Statistics taken less than 1 s ago; none otherwise.
  std::optional<AudioReading> stats;
  // The playout track the statistics go with; present with fresh statistics
  // only, and only while it is current and not closed.
  std::optional<MediaRef> remote;
  MediaRef device;
  // When the statistics stop counting as fresh (their time plus 1 s).
  std::optional<std::chrono::steady_clock::time_point> fresh_until;
};

}  // namespace qev::rtc
