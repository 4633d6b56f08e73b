#pragma once
// Local media objects the factory hands out: tracks and the audio sources the
// engine pushes frames into.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavro/support/result.hpp"
#include "qev/rtc/error.hpp"

namespace qev::rtc {

// 16-bit signed samples, channels interleaved.
struct AudioFrame {
  std::shared_ptr<const std::vector<std::int16_t>> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  std::size_t sample_count() const { return samples ? samples->size() : 0; }
};

// One local audio or video track made by a factory.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // "LocalTrack" with its id, kind and idle flag.
  virtual std::string debug_text() const = 0;
  virtual const std::string& id() const = 0;
  // 0 audio, 1 video.
  virtual std::uint8_t kind() const = 0;
  virtual bool enabled() const = 0;
  // True when the state changed.
  virtual bool set_enabled(bool enabled) = 0;
};

// A source of local audio.
class RtcAudioSource {
 public:
  virtual ~RtcAudioSource() = default;
  virtual std::string debug_text() const = 0;
  // Never waits; callable from any thread.
  virtual tavro::support::Result<void, RtcError> push(AudioFrame frame) = 0;
};

struct AudioTrackPair {
  std::shared_ptr<RtcAudioSource> source;
  std::shared_ptr<LocalTrack> track;
};

}  // namespace qev::rtc
