#include <gtest/gtest.h>

#include "loopback.hpp"
#include "peer.hpp"
#include "qev/log/capture.hpp"

namespace qev::rtc::native::test {
namespace {

// The closed states close() reported, in order.
std::vector<std::size_t> closed_reports(const std::vector<RtcPeerEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) {
    if (auto* s = std::get_if<SignalingChanged>(&e); s && s->state == SignalingState::Closed) out.push_back(0);
    if (auto* i = std::get_if<IceConnectionChanged>(&e); i && i->state == IceConnectionState::Closed) out.push_back(1);
    if (auto* c = std::get_if<ConnectionChanged>(&e); c && c->state == PeerConnectionState::Closed) out.push_back(3);
  }
  return out;
}

TEST(Lifecycle, CloseReportsTheClosedStatesOnceAndThenNothing) {
  Loopback pair;
  ASSERT_TRUE(pair.connect_all());

  pair.a->close();
  auto after = pair.a_log->events();
  EXPECT_EQ(closed_reports(after), (std::vector<std::size_t>{0, 1, 3}));
  const std::size_t count = after.size();

  pair.a->close();  // idempotent
  EXPECT_EQ(pair.a_log->events().size(), count);
  // The stack's own closing reports and b's departure reach a's observer on
  // the signaling thread before this request's completion: all silenced.
  pair.b->close();
  auto fresh = pair.make_peer(std::make_shared<EventLog>());
  ASSERT_TRUE(pair.run(fresh->create_offer(false)).ok());
  EXPECT_EQ(pair.a_log->events().size(), count);

  // Every operation of a closed connection: Closed, without the stack.
  auto& a = *pair.a;
  EXPECT_EQ(pair.run(a.create_offer(false)).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.run(a.create_answer()).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.run(a.set_remote_description({"v=0", SdpKind::Offer})).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.run(a.rollback()).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.run(a.add_ice_candidate({"candidate:x", std::nullopt, 0})).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(a.restart_ice().error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(a.open_channel(ChannelKind::Control).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(a.buffered_amount(ChannelKind::Ctl).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(a.set_low_water(ChannelKind::Ctl, 1).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(a.send(ChannelKind::Ctl, std::vector<std::uint8_t>{'x'}, true).error().kind,
            ChannelSendErrorKind::Unavailable);
  EXPECT_EQ(a.channel_state(ChannelKind::Ctl), DataChannelState::Closed);
  EXPECT_EQ(a.signaling_state(), SignalingState::Closed);
  EXPECT_EQ(a.ice_connection_state(), IceConnectionState::Closed);
  EXPECT_EQ(a.connection_state(), PeerConnectionState::Closed);
  EXPECT_EQ(pair.a_log->events().size(), count);
}

// The stack never notices a silent remote, so a close that took only the
// transport down would leave the other side's channels open for ever.
TEST(Lifecycle, TheRemoteSeesTheChannelsOfAClosedConnectionClose) {
  Loopback pair;
  ASSERT_TRUE(pair.connect_all());

  pair.a->close();
  for (ChannelKind kind : kChannelKinds)
    EXPECT_TRUE(pair.b_log->wait_for([&](const auto& events) {
      return has_channel_state(events, kind, DataChannelState::Closed);
    })) << qev::rtc::text(kind);
}

TEST(Lifecycle, FreshConnectionReportsAllThreeAndDropWithoutCloseWarns) {
  Loopback pair;
  pair.a->close();
  EXPECT_EQ(closed_reports(pair.a_log->events()), (std::vector<std::size_t>{0, 1, 3}));

  qev::log::Capture capture;
  auto log = std::make_shared<EventLog>();
  auto dropped = pair.make_peer(log);
  dropped.reset();
  EXPECT_EQ(closed_reports(log->events()), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(capture.contains_message("a peer connection was dropped without close(); closing it now"));
  capture.clear();
  pair.a.reset();  // already closed: nothing to say
  EXPECT_FALSE(capture.contains_message("dropped without close()"));
}

TEST(Lifecycle, TheFactoryCountsTheConnectionsItHolds) {
  Loopback pair;
  EXPECT_EQ(pair.factory->kept_connection_count(), 2u);  // the pair's own two
  std::vector<std::unique_ptr<RtcPeer>> held;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    held.push_back(pair.make_peer(std::make_shared<EventLog>()));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(pair.factory->kept_connection_count(), 2 + i);
  }
  held[1]->close();
  held[1]->close();  // a second close changes nothing
  EXPECT_EQ(pair.factory->kept_connection_count(), 4u);
  held.clear();  // dropped without close(): closed, so no longer held
  pair.a->close();
  pair.b->close();
  EXPECT_EQ(pair.factory->kept_connection_count(), 0u);
}

TEST(Lifecycle, ClosedConnectionsAreReleasedNotKept) {
  Loopback pair;
  for (int i = 1; i <= 600; ++i) {
    auto peer = pair.make_peer(std::make_shared<EventLog>());
    ASSERT_TRUE(peer) << "connection " << i;
    if (i == 600) {
      ASSERT_TRUE(peer->open_channels().ok());
      ASSERT_TRUE(pair.run(peer->create_offer(false)).ok());
    }
    peer->close();
  }
  EXPECT_EQ(pair.factory->kept_connection_count(), 2u);  // only the pair's own two
}

}  // namespace
}  // namespace qev::rtc::native::test
