/*
 * Checks when LocalMedia calls the video switch and when its revision rises. The fixture records
 * the switch's arguments in order, so a missing or surplus call shows up as well as a wrong value.
 */
#include "qev/files/local_media.hpp"

#include <gtest/gtest.h>

namespace qev::files {
namespace {

struct LocalMediaTest : ::testing::Test {
  void SetUp() override {
    media.set_video_switch([this](bool may_send) { calls.push_back(may_send); });
  }
  LocalMedia media;
  std::vector<bool> calls;
};

TEST_F(LocalMediaTest, SwitchingCountsOnlyChanges) {
  media.set_video_enabled(true);
  media.set_video_enabled(true);
  EXPECT_EQ(media.revision(), 1u);
  media.set_video_enabled(false);
  media.set_video_enabled(false);
  EXPECT_EQ(media.revision(), 2u);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  // The queue holds the revision numbers themselves; after close, a further change adds none.
  EXPECT_EQ(media.notices().drain(), (std::vector<std::uint64_t>{1, 2}));
  media.notices().close();
  media.set_video_enabled(true);
  EXPECT_TRUE(media.notices().drain().empty());
}

TEST_F(LocalMediaTest, GateHoldsTheVideoBack) {
  media.set_video_gate(false);  // unchanged
  EXPECT_TRUE(calls.empty());
  media.set_video_gate(true);
  media.set_video_gate(false);  // opening while off still says no
  media.set_video_enabled(true);
  media.set_video_gate(true);
  // In order: gate closed, gate opened with the video off, video enabled, gate closed again. Only
  // the enabling raises the revision.
  EXPECT_EQ(calls, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(media.revision(), 1u);
}

TEST_F(LocalMediaTest, AStoppedVideoStaysOffAndItsGateIsFixed) {
  media.set_video_enabled(true);
  media.set_video_stopped(true);
  media.set_video_gate(true);
  EXPECT_FALSE(media.video_waiting());
  media.set_video_enabled(true);  // switches the running video off
  EXPECT_FALSE(media.video_on());
  // Neither stopping nor closing the gate afterwards calls the switch.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(media.revision(), 2u);
}

}  // namespace
}  // namespace qev::files
