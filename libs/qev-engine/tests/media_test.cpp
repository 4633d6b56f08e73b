// Commands on the local media: muting, customizing, speaking and the camera
// state, as the peers and the server learn them.
#include "fixture.hpp"

namespace qev::engine::testing {
namespace {

std::vector<bool> speaking_sent(const FakeLink& link) {
  std::vector<bool> out;
  link.each([&](const PeerCommand& c) {
    if (auto* m = std::get_if<peer_cmd::SendControlMessage>(&c))
      if (auto* s = std::get_if<proto::Speaking>(&m->message.body)) out.push_back(s->on);
  });
  return out;
}

TEST(LocalStatus, OnlyChangesOfTheEffectiveFlagReachPeersWithAnOpenChannel) {
  PeerSetup closed = peer(pid(2));
  closed.ctl_open = false;
  Fixture f({peer(pid(1)), closed});
  auto& h = f.handle();
  h.send(cmd::LocalSpeaking{true});
  h.send(cmd::SetMuted{true});    // effective: off
  h.send(cmd::SetMuted{true});    // unchanged
  h.send(cmd::SetMuted{false});   // effective: on again
  h.send(cmd::LocalSpeaking{true});
  ASSERT_TRUE(eventually([&] { return speaking_sent(*f.links[0]).size() == 3; }));
  EXPECT_EQ(speaking_sent(*f.links[0]), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(speaking_sent(*f.links[1]).empty());
  // The server learns each muted flag through a fresh presence.
  auto v = f.events->view_where([](const SessionView& v) { return v.speaking && !v.muted; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->active_speaker, v->own_id);
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 3; }));
  EXPECT_FALSE(f.client()->sent().back().isMuted);
  EXPECT_EQ(f.handle().local_media()->audio().mic_hold.word(), (1ull << 32) | 0);  // the repeated mute took no second hold
}

TEST(LocalStatus, MutingWhileSilentSendsNothing) {
  Fixture f({peer(pid(1))});
  f.handle().send(cmd::SetMuted{true});
  f.handle().send(cmd::LocalSpeaking{true});  // speaking while muted: not effective
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.muted; }));
  // The first pack reports "off" once; nothing says "on".
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 1; }));
  for (bool on : speaking_sent(*f.links[0])) EXPECT_FALSE(on);
}

TEST(CameraState, AChangedGateResyncsEveryPeerAndThePresenceOnce) {
  PeerSetup closed = peer(pid(2));
  closed.ctl_open = false;
  Fixture f({peer(pid(1)), closed});
  auto& h = f.handle();
  h.send(cmd::SetCamera{true});
  h.send(cmd::SetCamera{true});  // the gate is already on: nothing
  auto v = f.events->view_where([](const SessionView& v) { return v.camera; });
  ASSERT_TRUE(v);
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 1; }));
  EXPECT_TRUE(f.client()->sent()[0].isCameraEnabled);
  EXPECT_TRUE(f.factory->camera->enabled());
  for (auto& link : f.links) EXPECT_EQ(link->count<peer_cmd::ResyncCameraSender>(), 1u);
  // A stale generation changes nothing.
  h.send(cmd::CameraChanged{0});
  h.send(cmd::SetCustomizing{true});   // holds the camera back, posts nothing
  h.send(cmd::SetCustomizing{false});  // resyncs every peer
  ASSERT_TRUE(eventually([&] { return f.links[1]->count<peer_cmd::ResyncCameraSender>() == 2; }));
  EXPECT_EQ(f.links[0]->count<peer_cmd::ResyncCameraSender>(), 2u);
  EXPECT_EQ(f.client()->sent().size(), 1u);
  EXPECT_TRUE(f.factory->camera->enabled());
}

TEST(CameraState, TheApplicationsSwitchReachesTheSessionThroughItsNotice) {
  Fixture f({peer(pid(1))});
  auto media = f.handle().local_media();
  media->set_video_enabled(true);
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.camera; }));
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 1; }));
  EXPECT_TRUE(f.client()->sent()[0].isCameraEnabled);
  EXPECT_EQ(f.links[0]->count<peer_cmd::ResyncCameraSender>(), 1u);
  EXPECT_TRUE(f.factory->camera->enabled());

  // The hold keeps the picture back without telling the server; its end
  // resyncs the peers' senders.
  media->set_video_gate(true);
  EXPECT_FALSE(f.factory->camera->enabled());
  media->set_video_gate(false);
  EXPECT_TRUE(f.factory->camera->enabled());

  media->set_video_enabled(false);
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 2; }));
  EXPECT_FALSE(f.client()->sent()[1].isCameraEnabled);
  EXPECT_EQ(f.links[0]->count<peer_cmd::ResyncCameraSender>(), 3u);
  EXPECT_FALSE(f.factory->camera->enabled());
}

// A hold's end makes every peer's camera sender follow the gate again (a
// link made while the video was held included); the camera never went off,
// so the server hears nothing.
TEST(CameraState, TheEndOfAHoldResyncsEveryPeerWithoutAPresence) {
  Fixture f({peer(pid(1)), peer(pid(2))});
  auto media = f.handle().local_media();
  media->set_video_enabled(true);
  ASSERT_TRUE(eventually([&] { return f.client()->sent().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return f.links[0]->count<peer_cmd::ResyncCameraSender>() == 1 &&
           f.links[1]->count<peer_cmd::ResyncCameraSender>() == 1;
  }));

  media->set_video_gate(true);
  media->set_video_gate(true);
  EXPECT_FALSE(f.factory->camera->enabled());
  media->set_video_gate(false);
  media->set_video_gate(false);  // no hold to end
  EXPECT_TRUE(f.factory->camera->enabled());
  // A command behind the notices: once it is through, they are too.
  f.handle().send(cmd::LocalSpeaking{true});
  ASSERT_TRUE(eventually([&] { return !speaking_sent(*f.links[0]).empty(); }));
  for (auto& link : f.links) EXPECT_EQ(link->count<peer_cmd::ResyncCameraSender>(), 2u);
  EXPECT_EQ(f.client()->sent().size(), 1u);

  // Once the media stopped, a hold neither starts nor ends.
  media->stop();
  media->set_video_gate(true);
  media->set_video_gate(false);
  f.handle().send(cmd::LocalSpeaking{false});
  ASSERT_TRUE(eventually([&] { return speaking_sent(*f.links[0]).size() == 2; }));
  for (auto& link : f.links) EXPECT_EQ(link->count<peer_cmd::ResyncCameraSender>(), 2u);
}

TEST(ContactChatPolicy, MediaCommandsAreDroppedAndShareIsRefused) {
  Fixture f({}, [](SessionConfig& c) { c.contact_chat = true; });
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.muted; }));
  f.handle().send(cmd::SetMuted{false});
  f.handle().send(cmd::SetCamera{true});
  f.handle().send(cmd::Share{share::Begin{1}});
  auto refused = f.events->next_of<ev::CommandRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, CommandArea::Share);
  f.handle().send(cmd::Annotation{});
  refused = f.events->next_of<ev::CommandRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, CommandArea::Annotation);
  EXPECT_TRUE(f.client()->sent().empty());
}

}  // namespace
}  // namespace qev::engine::testing
