// The speaking feeds on virtual ticks: which observation a snapshot gives, the
// generation filter, muting, the lack of an established peer and the stall watch.
#include <gtest/gtest.h>

#include "qev/engine/speaking_feed.hpp"

namespace qev::engine {
namespace {

using media::GateChange;
using session::kMillisecond;

// One grid step of 200 ms. Times in these tests are multiples of it, and two loud samples one step
// apart open the gate.
constexpr session::SessionTime kTick = 200 * kMillisecond;

// The progress marker follows the generation, so every new snapshot also counts as progress and
// never looks stalled.
AudioSourceStats loud(std::uint64_t generation) {
  AudioSourceStats s;
  s.level = 0.5f;
  s.progress_marker = generation;
  s.generation = generation;
  return s;
}

// Input for a tick in which the speaking detector is fed. Tests change single fields to mute, stop
// or customize.
SpeakingTickInput talking(std::uint64_t generation) {
  SpeakingTickInput in;
  in.peer_established = true;
  in.source_active = true;
  in.source_stats = loud(generation);
  return in;
}

TEST(SpeakingFeed, ObservationOfASnapshot) {
  struct Case {
    const char* name;
    AudioSourceStats stats;
    // This is the index of the variant's alternative, compared directly with index() below.
    // Reordering the alternatives would break the table.
    int kind;  // 0 no sample, 2 sample
    // Totals need both energy and duration: with energy 2.0 but no duration, the sample has no
    // totals and keeps only its level and marker.
    bool totals, level, marker;
  };
  const Case cases[] = {
      {"totals, level and marker", {2.0, 1.5, 7, 0.25f, 1}, 2, true, true, true},
      {"level only", {std::nullopt, std::nullopt, std::nullopt, 0.25f, 1}, 2, false, true, false},
      {"energy without duration", {2.0, std::nullopt, 7, 0.25f, 1}, 2, false, true, true},
      {"marker only", {std::nullopt, std::nullopt, 7, std::nullopt, 1}, 2, false, false, true},
      {"totals without level", {2.0, 1.5, std::nullopt, std::nullopt, 1}, 2, true, false, false},
      {"empty", {}, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = observation_of(c.stats);
    ASSERT_EQ(static_cast<int>(o.index()), c.kind);
    // Without a sample there is nothing more to compare, and std::get would throw on another
    // alternative.
    if (c.kind != 2) continue;
    const auto& s = std::get<media::SpeakingSample>(o);
    EXPECT_EQ(s.has_totals, c.totals);
    if (c.totals) {
      EXPECT_EQ(s.total_energy, 2.0);
      EXPECT_EQ(s.total_duration, 1.5);
    }
    EXPECT_EQ(s.has_level, c.level);
    if (c.level) {
      EXPECT_EQ(s.level, 0.25f);
    }
    EXPECT_EQ(s.marker.has_value(), c.marker);
  }
}

TEST(SpeakingFeed, ARepeatedGenerationSkipsTheDetector) {
  SpeakingFeedState st;
  const auto s = loud(1);
  EXPECT_EQ(feed_speaking_detector(st, 0, true, true, &s).change, GateChange::Unchanged);
  // Fed again, the loud sample would open the gate 200 ms later; the filter keeps it out.
  const auto r = feed_speaking_detector(st, kTick, true, true, &s);
  EXPECT_EQ(r.change, GateChange::Unchanged);
  EXPECT_FALSE(r.stalled);
  EXPECT_FALSE(st.detector.open());
  // The skipped feed still moves last_feed forward to 200 ms, although the detector got nothing.
  EXPECT_EQ(st.last_feed, kTick);
  const auto next = loud(2);
  // Generation 2 is only the second sample the detector receives, and it opens the gate at 400 ms.
  EXPECT_EQ(feed_speaking_detector(st, 2 * kTick, true, true, &next).change, GateChange::Open);
  EXPECT_EQ(st.last_change, GateChange::Open);
}

TEST(SpeakingFeed, AbsentSnapshotResetsOnlyAnInactiveSource) {
  struct Case {
    bool source_active;
    GateChange after_close_delay;
  };
  // Both runs open the gate first and then pass no snapshot. An active source stays Unchanged and
  // open, while an inactive one closes at once.
  for (const Case c : {Case{true, GateChange::Unchanged}, Case{false, GateChange::Closed}}) {
    SCOPED_TRACE(c.source_active);
    SpeakingFeedState st;
    const auto a = loud(1), b = loud(2);
    feed_speaking_detector(st, 0, true, true, &a);
    ASSERT_EQ(feed_speaking_detector(st, kTick, true, true, &b).change, GateChange::Open);
    // An active source without statistics is silence: the gate holds for its close delay.
    EXPECT_EQ(feed_speaking_detector(st, 2 * kTick, true, c.source_active, nullptr).change, c.after_close_delay);
    EXPECT_EQ(st.detector.open(), c.source_active);
  }
}

TEST(SpeakingFeed, MutingClosesTheGateAndPrimesTheMutedDetector) {
  SpeakingFeeds feeds;
  feeds.tick(0, talking(1));
  // The first tick gives the detector its first sample and the second opens the gate, so there is
  // an open gate for the muting to close.
  ASSERT_EQ(feeds.tick(kTick, talking(2)).speaking, GateChange::Open);

  auto muted = talking(3);
  muted.muted = true;
  auto out = feeds.tick(2 * kTick, muted);
  // Muting closes the gate in the same tick, without waiting for a close delay.
  EXPECT_EQ(out.speaking, GateChange::Closed);
  EXPECT_EQ(out.muted_speaking, GateChange::Unchanged);  // the first snapshot only primes
  EXPECT_TRUE(feeds.muted_speaking.active);
  EXPECT_EQ(feeds.muted_speaking.last_generation, 3u);

  muted.source_stats = loud(3);  // the same generation again says nothing
  EXPECT_EQ(feeds.tick(3 * kTick, muted).muted_speaking, GateChange::Unchanged);
  // Generation 3 primed the detector and its repeat was skipped, so generation 4 is the first
  // sample that counts and generation 5, one step later, opens the hint.
  muted.source_stats = loud(4);
  EXPECT_EQ(feeds.tick(4 * kTick, muted).muted_speaking, GateChange::Unchanged);
  muted.source_stats = loud(5);
  out = feeds.tick(5 * kTick, muted);
  EXPECT_EQ(out.muted_speaking, GateChange::Open);
  // The closing was reported once on muting; later muted ticks must not report it again.
  EXPECT_EQ(out.speaking, GateChange::Unchanged);
  EXPECT_EQ(feeds.muted_speaking.last_change, GateChange::Open);

  // Unmuting resets the hint at once.
  out = feeds.tick(6 * kTick, talking(6));
  EXPECT_EQ(out.muted_speaking, GateChange::Closed);
  EXPECT_FALSE(feeds.muted_speaking.active);
}

TEST(SpeakingFeed, WithoutAnEstablishedPeerBothDetectorsAreReset) {
  struct Case {
    const char* name;
    bool muted, customizing, stopped, established;
  };
  const Case cases[] = {
      {"no established peer", false, false, false, false},
      {"customizing", false, true, false, true},
      {"stopped", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakingFeeds feeds;
    feeds.tick(0, talking(1));
    ASSERT_EQ(feeds.tick(kTick, talking(2)).speaking, GateChange::Open);
    // The loop variable serves as both generation and tick number, so each snapshot is new and no
    // silence comes from the generation filter.
    for (std::uint64_t i = 3; i < 8; ++i) {
      auto in = talking(i);
      in.muted = c.muted;
      in.customizing = c.customizing;
      in.stopped = c.stopped;
      in.peer_established = c.established;
      const auto out = feeds.tick(i * kTick, in);
      // Closed is reported in the first tick only. Later ticks find the gate already closed and
      // report no change, even though the source stays loud.
      EXPECT_EQ(out.speaking, i == 3 ? GateChange::Closed : GateChange::Unchanged);
      EXPECT_EQ(out.muted_speaking, GateChange::Unchanged);
      EXPECT_FALSE(feeds.speaking.detector.open());
      EXPECT_FALSE(feeds.muted_speaking.detector.open());
    }
  }
}

TEST(SpeakingFeed, AStalledTrackIsReportedFromItsOwnDetector) {
  SpeakingFeeds feeds;
  int stalls = 0, first_stall = -1;
  for (int i = 0; i < 40; ++i) {
    auto in = talking(static_cast<std::uint64_t>(i) + 1);
    AudioSourceStats track;
    track.progress_marker = 42;  // never advances
    // The generation advances while the marker stays at 42. With a repeated generation the filter
    // would skip the track's detector and no stall could be seen.
    track.generation = static_cast<std::uint64_t>(i) + 1;
    in.track_stats = track;
    const auto out = feeds.tick(static_cast<std::uint64_t>(i) * kTick, in);
    // The counter rises only on a stall, and its old value is tested, so first_stall keeps the
    // index of the first one.
    if (out.track_stalled && stalls++ == 0) first_stall = i;
  }
  // Tick 0 sets the baseline and ticks 1 to 8 are the idle steps, so the report comes at 8 * 200 =
  // 1600 ms.
  EXPECT_EQ(first_stall, 8);  // a baseline, then eight idle grid steps
  EXPECT_EQ(stalls, 2);       // the detector reports a stall at most twice
  EXPECT_TRUE(feeds.speaking.detector.open());  // the source's own feed is not disturbed

  // Without track statistics no stall is reported. Twenty ticks run well past the eighth, where
  // the stalled track above was first reported.
  SpeakingFeeds without;
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(without.tick(static_cast<std::uint64_t>(i) * kTick, talking(static_cast<std::uint64_t>(i) + 1))
                     .track_stalled);
}

}  // namespace
}  // namespace qev::engine
