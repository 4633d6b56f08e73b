// The observer's handler slots and the handlers of one connection, fed by
// hand: no stack needed.
#include <gtest/gtest.h>

#include "observer.hpp"
#include "peer_shared.hpp"

namespace qev::rtc::native {
namespace {

// Reports put into box pass through the observer's slots and the installed handlers to
// peer->events, which appends them here. All of it happens within the call, so the tests can
// inspect events without waiting.
struct Handlers : ::testing::Test {
  std::shared_ptr<impl::PeerShared> peer = std::make_shared<impl::PeerShared>();
  std::vector<RtcPeerEvent> events;
  std::unique_ptr<rtc_bridge::PeerConnectionObserver> box;

  void SetUp() override {
    // The observer and the event sink are in place before the handlers are installed, and box is
    // built on that same observer, so it reaches the slots just filled.
    peer->observer = std::make_shared<impl::PeerObserver>();
    peer->events = [this](RtcPeerEvent e) { events.push_back(std::move(e)); };
    impl::install_peer_handlers(peer);
    box = impl::make_peer_box(peer->observer);
  }
};

TEST_F(Handlers, CandidatesAndStates) {
  // Neither 70000 here nor -1 below fits an unsigned 16-bit index. Both candidates are still
  // reported, with index 0.
  box->on_ice_candidate(rtc_bridge::IceCandidate::from_stack("", 70000, "candidate:1 1 UDP 1 127.0.0.1 9 typ host"));
  box->on_ice_candidate(rtc_bridge::IceCandidate::from_stack("1", -1, "candidate:2 1 UDP 1 127.0.0.1 9 typ host"));
  // The raw value 7 is reported as Closed. The death test below shows that 8 ends the process
  // instead.
  box->on_standardized_ice_connection_change(static_cast<rtc_bridge::IceConnectionState>(7));
  box->on_ice_connection_change(rtc_bridge::IceConnectionState::Failed);  // the legacy report is not used
  box->on_negotiation_needed_event(42);
  // Five reports give four events, since the legacy one adds nothing.
  ASSERT_EQ(events.size(), 4u);
  const auto& first = std::get<LocalCandidate>(events[0]).candidate;
  EXPECT_EQ(first.sdp_mline_index, 0);
  EXPECT_FALSE(first.sdp_mid);
  EXPECT_EQ(std::get<LocalCandidate>(events[1]).candidate.sdp_mid, "1");
  EXPECT_EQ(std::get<LocalCandidate>(events[1]).candidate.sdp_mline_index, 0);
  EXPECT_EQ(std::get<IceConnectionChanged>(events[2]).state, IceConnectionState::Closed);
  EXPECT_TRUE(std::holds_alternative<NegotiationNeeded>(events[3]));
  // A closed state already reported is not reported again.
  box->on_standardized_ice_connection_change(rtc_bridge::IceConnectionState::Closed);
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(Handlers, NothingAfterMutingOrOnceTheRecordIsGone) {
  // Muting is a flag looked at on delivery: the handlers stay installed, and clearing it below
  // leaves the dropped record as the reason for silence.
  peer->events_muted.store(true);
  box->on_negotiation_needed_event(1);
  EXPECT_TRUE(events.empty());
  peer->events_muted.store(false);
  // Keeps the observer alive on its own, so the reports below still meet filled slots and stop at
  // the expired weak reference.
  auto observer = peer->observer;
  peer.reset();  // the handlers hold weak references only
  box->on_signaling_change(rtc_bridge::SignalingState::Stable);
  box->on_ice_candidate(rtc_bridge::IceCandidate::from_stack("0", 0, "candidate:1 1 UDP 1 127.0.0.1 9 typ host"));
  EXPECT_TRUE(events.empty());
}

TEST(HandlerSlotsDeathTest, RangeChecksOnlyWithAHandler) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto observer = std::make_shared<impl::PeerObserver>();
  auto box = impl::make_peer_box(observer);
  box->on_signaling_change(static_cast<rtc_bridge::SignalingState>(9));  // empty slot: ignored
  // With a handler set, the value must be converted for it, and one outside the known states
  // aborts. The abort happens in a child process, so the test goes on.
  observer->signaling.set([](SignalingState) {});
  EXPECT_DEATH(box->on_signaling_change(static_cast<rtc_bridge::SignalingState>(9)), "unknown SignalingState");
  observer->ice_connection.set([](IceConnectionState) {});
  EXPECT_DEATH(box->on_standardized_ice_connection_change(static_cast<rtc_bridge::IceConnectionState>(8)),
               "unknown IceConnectionState");
  auto handlers = std::make_shared<impl::DataChannelHandlers>();
  auto channel_box = impl::make_channel_box(handlers);
  handlers->state.set([](DataChannelState) {});
  EXPECT_DEATH(channel_box->on_state_change(static_cast<rtc_bridge::DataChannelState>(4)),
               "unknown data channel state");
}

}  // namespace
}  // namespace qev::rtc::native
