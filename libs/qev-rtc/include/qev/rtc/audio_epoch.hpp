#pragma once
// Audio epochs and the audio reading of the platform audio owner.
//
// An `EpochSignal` is a version the owner advances on every change: the upper
// 32 bits count changes, the lower 32 bits count changes in progress (0
// between changes); all ones means it can count no further. An `AudioEpoch`
// remembers the version it saw and stays valid while nothing changed since.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qev::rtc {

class EpochSignal {
 public:
  std::uint64_t version() const { return version_.load(); }
  bool ended() const { return ended_.load(); }
  void end() { ended_.store(true); }
  void advance();

 private:
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
};

struct AudioEpoch {
  std::shared_ptr<EpochSignal> signal;
  std::uint64_t seen = 0;

  // An epoch of the signal as it stands now.
  static AudioEpoch of(std::shared_ptr<EpochSignal> signal);
  bool valid() const;
  // Same signal, same seen version.
  bool same_as(const AudioEpoch& other) const { return signal == other.signal && seen == other.seen; }
};

// Audio figures of one statistics report.
struct AudioSample {
  std::optional<double> total_audio_energy;
  std::optional<double> total_samples_duration;  // seconds
  std::optional<std::uint64_t> sent_total;       // packets sent over the outbound audio streams
  std::optional<float> audio_level;              // (0, 1]
  std::uint64_t reserved = 0;
  bool operator==(const AudioSample&) const = default;
};

struct AudioReading {
  std::optional<double> total_audio_energy;
  std::optional<double> total_samples_duration;
  std::optional<std::uint64_t> sent_total;
  std::optional<float> audio_level;
  std::uint64_t accepted = 0;  // samples taken since the reading appeared
  bool operator==(const AudioReading&) const = default;
};

// What a caller waits on: a change shows as a version other than `version`.
struct AudioWatch {
  std::optional<AudioReading> reading;
  std::optional<AudioEpoch> epoch;  // only with a reading
  std::shared_ptr<EpochSignal> watch;
  std::uint64_t version = 0;
  std::optional<std::chrono::steady_clock::time_point> fresh_until;
};

}  // namespace qev::rtc
