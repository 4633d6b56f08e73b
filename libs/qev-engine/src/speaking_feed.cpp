/*
 * Turns snapshots of audio statistics into observations for three detectors: speech while unmuted,
 * speech while muted, and a stalled track. SpeakingFeeds::tick decides which feeds are wanted and
 * passes each its snapshot; the feeds drop repeated generations, and observation_of translates the
 * rest. Each feed keeps its own state between ticks, so the ticks must come in time order on the
 * same object.
 */
#include "qev/engine/speaking_feed.hpp"

namespace qev::engine {

using media::GateChange;
using media::SpeakingNoSample;
using media::SpeakingReport;
using media::SpeakingReset;
using media::SpeakingSample;

// Totals count only as a pair. Energy without duration, and with no level or marker, is no sample
// at all; with a marker it is still a sample, carrying the marker alone.
media::SpeakingObservation observation_of(const AudioSourceStats& stats) {
  SpeakingSample s;
  s.marker = stats.progress_marker;
  if (stats.total_energy && stats.total_duration) {
    s.has_totals = true;
    s.total_energy = *stats.total_energy;
    s.total_duration = *stats.total_duration;
  } else if (!stats.level && !stats.progress_marker) {
    return SpeakingNoSample{};
  }
  if (stats.level) {
    s.has_level = true;
    s.level = *stats.level;
  }
  return s;
}

namespace {

// Two snapshots of one generation say nothing new.
bool repeats(const std::optional<std::uint64_t>& seen, const AudioSourceStats& stats) {
  return seen && *seen == stats.generation;
}

}  // namespace

SpeakingReport feed_speaking_detector(SpeakingFeedState& state, session::SessionTime now, bool wanted,
                                      bool source_active, const AudioSourceStats* stats) {
  state.last_feed = now;
  SpeakingReport report;
  if (!stats) {
    report = state.detector.observe(now, wanted && source_active ? media::SpeakingObservation{SpeakingNoSample{}}
                                                                 : media::SpeakingObservation{SpeakingReset{}});
  } else {
    const bool repeated = repeats(state.last_generation, *stats);
    // Noted even while the feed is unwanted, so a snapshot seen then is not taken for a new one
    // when the feed is wanted again.
    state.last_generation = stats->generation;
    if (!wanted) {
      report = state.detector.observe(now, SpeakingReset{});
    } else if (repeated) {
      return {};
    } else {
      report = state.detector.observe(now, observation_of(*stats));
    }
  }
  if (report.change != GateChange::Unchanged) state.last_change = report.change;
  return report;
}

GateChange feed_muted_speaking_detector(MutedSpeakingFeedState& state, session::SessionTime now, bool wanted,
                                        const AudioSourceStats* stats) {
  SpeakingReport report;
  // If activation sees generation 7, that snapshot is only noted; a second 7 is skipped as a
  // repeat, and 8 is the first to reach the detector.
  if (wanted && state.active) {
    if (!stats) {
      report = state.detector.observe(now, SpeakingNoSample{});
    } else {
      const bool repeated = repeats(state.last_generation, *stats);
      state.last_generation = stats->generation;
      if (repeated) return GateChange::Unchanged;
      report = state.detector.observe(now, observation_of(*stats));
    }
  } else if (wanted) {
    state.active = true;
    if (stats) {
      // The first snapshot after activation only primes the filter.
      state.last_generation = stats->generation;
      return GateChange::Unchanged;
    }
    report = state.detector.observe(now, SpeakingNoSample{});
  } else {
    // Clearing this makes the next activation prime again.
    state.active = false;
    if (stats) state.last_generation = stats->generation;
    report = state.detector.observe(now, SpeakingReset{});
  }
  if (report.change != GateChange::Unchanged) state.last_change = report.change;
  return report.change;
}

SpeakingTickOutput SpeakingFeeds::tick(session::SessionTime now, const SpeakingTickInput& in) {
  SpeakingTickOutput out;
  const AudioSourceStats* stats = in.source_stats ? &*in.source_stats : nullptr;
  // This and muted_wanted can't both be true, as they need opposite values of `muted`. Both feeds
  // still run on every tick, so that the unwanted one gets its reset.
  const bool speaking_wanted = !in.muted && !in.customizing && !in.stopped && in.peer_established;
  out.speaking = feed_speaking_detector(speaking, now, speaking_wanted, in.source_active, stats).change;
  const bool muted_wanted = in.muted && !in.customizing && in.peer_established;
  out.muted_speaking = feed_muted_speaking_detector(muted_speaking, now, muted_wanted, stats);
  if (in.track_stats) out.track_stalled = feed_speaking_detector(stall_watch, now, true, true, &*in.track_stats).stalled;
  return out;
}

}  // namespace qev::engine
