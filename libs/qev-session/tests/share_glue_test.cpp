/*
 * Runs the layer between the share rules and the module context against a fake context that
 * records what is sent. The tests hand it actions or a changed rules state, then look at the
 * control messages, the published events and the input state it leaves behind. Order matters in
 * the first test, where local media must be gone by the time peers hear of the stop.
 */
#include <gtest/gtest.h>

#include "module_fakes.hpp"
#include "qev/session/share_glue.hpp"

namespace qev::session::test {
namespace {

std::size_t snapshots(const ShareControl& glue) {
  return std::count_if(glue.events.begin(), glue.events.end(),
                       [](const ShareGlueEvent& e) { return std::holds_alternative<ShareGlueEvent::Snapshot>(e.value); });
}

TEST(ShareGlueTest, LocalEndDetachesBeforeTheStopGoesOut) {
  FakeModuleContext ctx;
  ctx.peers = {"p1"};
  ShareRules rules("me");
  ShareControl glue;
  glue.media.track = std::make_shared<FakeTrack>();
  bool detached_first = false;
  // The fake calls this hook during the send, so it sees the track pointer as it is at that
  // moment. Checking after the call could not tell which step came first.
  ctx.on_send_ctl = [&] { detached_first = !glue.media.track; };
  glue.apply_share_actions(ctx, rules,
                           {ShareAction::LocalEnded{LocalEndReason::Stopped}, ShareAction::SendStop{3},
                            ShareAction::CurrentChanged{ShareKey{"me", 3}, std::nullopt}});
  EXPECT_TRUE(detached_first);
  ASSERT_EQ(ctx.ctl_to("p1").size(), 1u);
  EXPECT_EQ(ctx.ctl_to("p1")[0], (proto::CtlMessage{proto::ShareStop{3}}));
  ASSERT_FALSE(glue.events.empty());
  EXPECT_TRUE(std::holds_alternative<ShareGlueEvent::ShareState>(glue.events.back().value));
}

TEST(ShareGlueTest, ControlEndsWhenItsShareIsNoLongerCurrent) {
  FakeModuleContext ctx;
  ctx.peers = {"p1"};
  ShareRules rules("me");  // no current share any more
  ShareControl glue;
  // The grant is tied to share 3 of "me", while the fresh rules hold no share at all. That
  // mismatch alone makes apply_share_state revoke it, tell "p1" and drop the held input.
  glue.control.grant = ControlGrant{GrantPhase::Receiving, 4, "p1", "me", 3, {}, 9, kNever};
  glue.held.primary = true;
  glue.input_active = true;
  glue.apply_share_state(ctx, rules);
  ASSERT_EQ(ctx.ctl_to("p1").size(), 1u);
  EXPECT_EQ(ctx.ctl_to("p1")[0].kind(), proto::CtlKind::ControlRevoked);
  EXPECT_EQ(snapshots(glue), 1u);
  EXPECT_FALSE(glue.held.primary);
  EXPECT_FALSE(glue.input_active);

  // Nothing changed: nothing published, the held input stays.
  glue.held.primary = true;
  glue.apply_share_state(ctx, rules);
  EXPECT_EQ(snapshots(glue), 1u);
  EXPECT_TRUE(glue.held.primary);
}

TEST(ShareGlueTest, PeersNeedBothControlCapabilitiesAndAnOpenChannel) {
  FakeModuleContext ctx;
  proto::Caps both;
  both.control = both.controlHeldSyncV1 = true;
  proto::Caps old = both;
  // This peer differs from the accepted one in a single capability, so its refusal can only come
  // from controlHeldSyncV1.
  old.controlHeldSyncV1 = false;
  ctx.announced = {{"new", both}, {"old", old}};
  ctx.open = {{"new", ChannelKind::Control}, {"old", ChannelKind::Control}};
  EXPECT_TRUE(peer_can_control(ctx, "new"));
  EXPECT_FALSE(peer_can_control(ctx, "old"));
  EXPECT_FALSE(peer_can_control(ctx, "nobody"));
  ctx.open.clear();
  EXPECT_FALSE(peer_can_control(ctx, "new"));
  // The channel is opened again so that control_available is the only condition left to fail.
  ctx.open = {{"new", ChannelKind::Control}};
  ctx.control_available = false;
  EXPECT_FALSE(peer_can_control(ctx, "new"));
}

TEST(ShareGlueTest, InputFramesAreEncodedAndQueuedOnTheSharersLink) {
  FakeModuleContext ctx;
  proto::ControlInput move;
  move.x = move.y = 0.5;
  proto::ControlInputFrame frame{3, 1, 1, move};
  EXPECT_TRUE(send_input_frame(ctx, "p1", frame));
  ASSERT_EQ(ctx.inputs.size(), 1u);
  EXPECT_EQ(ctx.inputs[0].first, "p1");
  ctx.input_accepted = false;
  EXPECT_FALSE(send_input_frame(ctx, "p1", frame));
  frame.generation = 0;  // not a valid frame: nothing is sent
  EXPECT_FALSE(send_input_frame(ctx, "p1", frame));
  // The two entries are the accepted frame and the one the context turned down. The frame with
  // generation 0 never reached the context, so it added none.
  EXPECT_EQ(ctx.inputs.size(), 2u);
}

}  // namespace
}  // namespace qev::session::test
