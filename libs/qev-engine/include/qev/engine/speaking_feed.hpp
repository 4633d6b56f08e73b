#pragma once
// Turns the local audio source's statistics into observations for the
// speaking detectors, once per tick. Repeated snapshots (same generation) are
// filtered so a stalled source does not look like fresh silence or speech.
// Pure: the caller passes `now` and the flags it read under its own lock.
#include <cstdint>
#include <optional>

#include "qev/media/speaking.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine {

// A statistics snapshot of the platform audio source.
struct AudioSourceStats {
  std::optional<double> total_energy;
  std::optional<double> total_duration;  // seconds
  std::optional<std::uint64_t> progress_marker;
  std::optional<float> level;
  std::uint64_t generation = 0;
};

// The observation a snapshot gives: totals before a bare level before a bare marker.
media::SpeakingObservation observation_of(const AudioSourceStats& stats);

struct SpeakingFeedState {
  media::SpeakingDetector detector;
  std::optional<session::SessionTime> last_feed;
  std::optional<std::uint64_t> last_generation;
  media::GateChange last_change = media::GateChange::Unchanged;
};

struct MutedSpeakingFeedState {
  media::SpeakingDetector detector;
  bool active = false;
  std::optional<std::uint64_t> last_generation;
  media::GateChange last_change = media::GateChange::Unchanged;
};

media::SpeakingReport feed_speaking_detector(SpeakingFeedState& state, session::SessionTime now, bool wanted,
                                             bool source_active, const AudioSourceStats* stats);
media::GateChange feed_muted_speaking_detector(MutedSpeakingFeedState& state, session::SessionTime now,
                                               bool wanted, const AudioSourceStats* stats);

// What the session knows at a tick.
struct SpeakingTickInput {
  bool muted = false;
  bool customizing = false;
  bool stopped = false;
  bool peer_established = false;  // one peer not closing with its link connected
  bool source_active = false;
  std::optional<AudioSourceStats> source_stats;
  std::optional<AudioSourceStats> track_stats;  // the local audio track's, for the stall watch
};

struct SpeakingTickOutput {
  media::GateChange speaking = media::GateChange::Unchanged;
  media::GateChange muted_speaking = media::GateChange::Unchanged;
  bool track_stalled = false;
};

// The three detectors of a session and the step it runs on every tick.
struct SpeakingFeeds {
  SpeakingFeedState speaking;
  MutedSpeakingFeedState muted_speaking;
  SpeakingFeedState stall_watch;

  SpeakingTickOutput tick(session::SessionTime now, const SpeakingTickInput& in);
};

}  // namespace qev::engine
