/*
 * Checks the gate that decides whether a media track may be heard and sent. Setters change the
 * gate's flags and inform the track directly; apply then brings a peer's sender in line with those
 * flags. The two are separate steps, so a flag change reaches a peer only at the next apply. The
 * fakes log each call, which lets the tests check both the values and the number of calls.
 */
#include "qev/session/track_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev::session {
namespace {

// Stands in for a media track and keeps each enabled value in order, so a repeated or extra call
// shows up as well as a wrong one.
struct FakeTrack {
  std::vector<bool> calls;
  void set_enabled(bool on) { calls.push_back(on); }
};

struct FakePeer {
  std::vector<std::string> calls;
  bool fail = false;
  // Logs the call before returning the error, so a failed attempt is still counted.
  int attach_track(std::uint32_t t, const std::shared_ptr<FakeTrack>& track) {
    calls.push_back("attach " + std::to_string(t) + (track ? " track" : " none"));
    return fail ? -1 : 0;
  }
  int set_sending_track(std::uint32_t t, const std::shared_ptr<FakeTrack>& track) {
    calls.push_back("send " + std::to_string(t) + (track ? " track" : " none"));
    return fail ? -1 : 0;
  }
};

TEST(TrackGate, SetEnabledFollowsBlockedAndMuted) {
  struct Case {
    const char* name;
    TrackGateFlags initial;
    bool on;
    bool changed;
    bool live_after;
    std::vector<bool> informed;
  };
  // The initial flags are, in order, changes, live, muted, blocked and closed. While muted,
  // switching on makes the gate live and counts a change, yet the track is told false.
  const Case cases[] = {
      {"off->on", {}, true, true, true, {true}},
      {"off->on while muted informs false", {0, false, true, false, false}, true, true, true, {false}},
      {"on while blocked stays off", {0, false, false, true, false}, true, false, false, {}},
      {"on->on", {1, true, false, false, false}, true, false, true, {}},
      {"on->off", {1, true, false, false, false}, false, true, false, {false}},
      {"off->off", {}, false, false, false, {}},
      {"closed ignores", {0, false, false, false, true}, true, false, false, {}},
  };
  for (const Case& c : cases) {
    TrackGate gate(c.initial);
    FakeTrack track;
    EXPECT_EQ(gate.set_enabled(&track, c.on), c.changed) << c.name;
    EXPECT_EQ(gate.flags().live, c.live_after) << c.name;
    EXPECT_EQ(gate.flags().changes, c.initial.changes + (c.changed ? 1 : 0)) << c.name;
    EXPECT_EQ(track.calls, c.informed) << c.name;
  }
}

TEST(TrackGate, WithoutATrackNothingIsInformed) {
  TrackGate gate;
  EXPECT_TRUE(gate.set_enabled<FakeTrack>(nullptr, true));
  gate.set_muted<FakeTrack>(nullptr, true);
  gate.block<FakeTrack>(nullptr);
  // Enabling and blocking count as changes, muting does not. The flags move on even when there is
  // no track to inform.
  EXPECT_EQ(gate.flags().changes, 2u);
}

TEST(TrackGate, MuteAndBlock) {
  TrackGate gate;
  FakeTrack track;
  gate.set_enabled(&track, true);
  gate.set_muted(&track, true);
  gate.set_muted(&track, true);  // no change, no call
  gate.set_muted(&track, false);
  EXPECT_EQ(track.calls, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(gate.flags().changes, 1u);

  gate.block(&track);
  EXPECT_FALSE(gate.flags().live);
  EXPECT_EQ(gate.flags().changes, 2u);
  gate.block(&track);
  EXPECT_EQ(gate.flags().changes, 2u);
  // Muting state no longer changes after a block, and nothing re-opens it.
  gate.set_muted(&track, true);
  EXPECT_FALSE(gate.flags().muted);
  EXPECT_FALSE(gate.set_enabled(&track, true));
  // The last false comes from the first block. The second block, the mute and the enable after it
  // add no calls.
  EXPECT_EQ(track.calls, (std::vector<bool>{true, false, true, false}));
}

TEST(TrackGate, ClosedGateIgnoresEnableButKeepsFields) {
  TrackGate gate({3, true, true, false, false});
  gate.close();
  FakeTrack track;
  EXPECT_FALSE(gate.set_enabled(&track, false));
  const auto f = gate.flags();
  // Closing freezes the flags as they were; it does not clear live. Reading live alone therefore
  // does not tell whether the gate still takes changes.
  EXPECT_TRUE(f.live);
  EXPECT_TRUE(f.muted);
  EXPECT_EQ(f.changes, 3u);
  EXPECT_TRUE(track.calls.empty());
}

TEST(TrackGate, ApplyAttachesOnlyThroughAnOpenGate) {
  auto track = std::make_shared<FakeTrack>();
  TrackGate gate;
  FakePeer peer;
  gate.set_enabled(track.get(), true);
  gate.apply(track, peer, 1);
  EXPECT_EQ(peer.calls, (std::vector<std::string>{"attach 1 track"}));
  // The track is enabled twice: once by set_enabled, and again by apply when it attaches.
  EXPECT_EQ(track->calls, (std::vector<bool>{true, true}));

  // Muted: the sender loses its track; unmuting does not re-attach it.
  gate.set_muted(track.get(), true);
  gate.apply(track, peer, 1);
  gate.set_muted(track.get(), false);
  // The unmute told only the track. The peer's sender stays empty until the apply below attaches
  // the track again.
  EXPECT_EQ(peer.calls, (std::vector<std::string>{"attach 1 track", "send 1 none"}));

  gate.apply(track, peer, 1);
  EXPECT_EQ(peer.calls.back(), "attach 1 track");

  // Held back like a muted gate, without counting a change.
  track->calls.clear();
  gate.set_waiting(track.get(), true);
  gate.set_waiting(track.get(), true);
  gate.apply(track, peer, 1);
  EXPECT_EQ(peer.calls.back(), "send 1 none");
  gate.set_waiting(track.get(), false);
  gate.apply(track, peer, 1);
  EXPECT_EQ(peer.calls.back(), "attach 1 track");
  // The false and the first true come from set_waiting, the last true from the apply that
  // attaches. The repeated set_waiting(true) and the apply while waiting add nothing.
  EXPECT_EQ(track->calls, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(gate.flags().changes, 1u);

  // No track in the record: nothing to attach.
  FakePeer other;
  gate.apply(std::shared_ptr<FakeTrack>{}, other, 4);
  // The gate is still open here, but an empty pointer takes the same path as a shut one and clears
  // the sender.
  EXPECT_EQ(other.calls, (std::vector<std::string>{"send 4 none"}));

  // A peer error is ignored.
  FakePeer failing;
  failing.fail = true;
  gate.apply(track, failing, 1);
  // One call means the failed attach is neither retried nor followed by a call that clears the
  // sender.
  EXPECT_EQ(failing.calls.size(), 1u);
}

}  // namespace
}  // namespace qev::session
