#pragma once
// The audio reading of the platform audio owner: statistics of the connection
// that carries the call's audio, fed through tickets taken before each
// statistics request. Every operation takes the platform-audio lock, answers
// as unowned while nobody owns the device, and otherwise takes the
// audio-progress lock inside it. Time comes in as `now`.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qev/rtc/audio_epoch.hpp"

namespace qev::rtc::native::impl {

using Clock = std::chrono::steady_clock;
// Unique per live peer connection.
using PeerId = std::uint64_t;

struct SampleTicket {
  std::uint64_t epoch_number = 0;
  std::uint64_t number = 0;
  Clock::time_point taken_at;
};

struct AudioProgress {
  struct Current {
    AudioReading reading;
    Clock::time_point taken_at;
    PeerId peer = 0;
    std::optional<AudioEpoch> epoch;
  };
  std::optional<std::uint64_t> epoch_number = 0;  // advanced at each end of ownership
  std::optional<std::uint64_t> next_ticket = 0;
  std::optional<Current> current;
  std::optional<AudioSample> last_change;
  std::shared_ptr<EpochSignal> change = std::make_shared<EpochSignal>();
  std::map<PeerId, std::uint64_t> last_ticket;
  bool sampling = true;
};

// The platform-audio lock with its flag, and the progress behind its own lock.
struct AudioOwnership {
  std::mutex platform_mu;
  bool owned = false;
  std::mutex progress_mu;
  AudioProgress progress;
};

std::optional<SampleTicket> begin_sample(AudioOwnership& o, Clock::time_point now);
void record_sample(AudioOwnership& o, PeerId peer, std::optional<AudioSample> sample,
                   std::optional<AudioEpoch> epoch, std::optional<SampleTicket> ticket, Clock::time_point now);

struct SampleInterval {
  bool idle = true;
  std::chrono::milliseconds delay{0};
};
SampleInterval sample_interval(AudioOwnership& o, PeerId peer, Clock::time_point now);

std::optional<AudioReading> audio_reading(AudioOwnership& o, Clock::time_point now);
std::optional<std::pair<AudioReading, AudioEpoch>> audio_reading_with_epoch(AudioOwnership& o, Clock::time_point now);
std::optional<AudioWatch> audio_watch(AudioOwnership& o, Clock::time_point now);

// The fresh reading with the connection it came from and its time.
struct CaptureReading {
  AudioReading reading;
  PeerId peer = 0;
  Clock::time_point taken_at;
};
std::optional<CaptureReading> capture_reading(AudioOwnership& o, Clock::time_point now);

// Ownership hooks, called with both locks held.
void progress_on_acquire(AudioProgress& p);
void progress_on_release(AudioProgress& p);

}  // namespace qev::rtc::native::impl
