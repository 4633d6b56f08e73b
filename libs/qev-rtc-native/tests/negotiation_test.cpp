/*
 * Drives two real connections through offers, answers, candidates and configuration changes, and
 * checks the states and exact error texts they report. Each test builds its own Loopback, so no
 * signaling state carries over between tests. Within a test the order of calls matters: run blocks
 * until an operation has finished, and the next call meets the state it left behind.
 */
#include <gtest/gtest.h>

#include "loopback.hpp"

namespace qev::rtc::native::test {
namespace {

std::string text_of(const RtcError& e) { return e.display(); }

TEST(Negotiation, ConnectsThroughOfferAnswerAndTrickledCandidates) {
  Loopback pair;
  // Returns once the channels are open on both sides, so the states below can be read without
  // waiting.
  ASSERT_TRUE(pair.connect_all());
  EXPECT_EQ(pair.a->signaling_state(), SignalingState::Stable);
  EXPECT_EQ(pair.b->signaling_state(), SignalingState::Stable);
  EXPECT_EQ(pair.a->connection_state(), PeerConnectionState::Connected);
  // A candidate added before the remote description is refused, so this count stays at zero only
  // because the fixture holds candidates back until the receiving side has one.
  EXPECT_EQ(pair.candidate_failures(), 0);

  const auto a_events = pair.a_log->events();
  const auto candidates = all_of<LocalCandidate>(a_events);
  ASSERT_FALSE(candidates.empty());
  EXPECT_NE(candidates.front().candidate.candidate.find("127.0.0.1"), std::string::npos);
  const auto signaling = all_of<SignalingChanged>(a_events);
  // The offerer passes through HaveLocalOffer and then returns to Stable; with fewer than two
  // changes, front and back would be the same event.
  ASSERT_GE(signaling.size(), 2u);
  EXPECT_EQ(signaling.front().state, SignalingState::HaveLocalOffer);
  EXPECT_EQ(signaling.back().state, SignalingState::Stable);
  // Gathering may complete after the connection is up, so this waits on the live log instead of
  // reading the copy taken above. The predicate runs with the log's mutex held and uses the events
  // it is handed.
  EXPECT_TRUE(pair.a_log->wait_for([](const auto& events) {
    for (auto& g : all_of<IceGatheringChanged>(events))
      if (g.state == IceGatheringState::Complete) return true;
    return false;
  }));
}

TEST(Negotiation, GuardsRefuseWithoutReachingTheStack) {
  Loopback pair;
  auto& a = *pair.a;
  auto& b = *pair.b;

  // Both connections are still in Stable here. The three refusals must come before the first
  // create_offer, which moves a to HaveLocalOffer.
  auto answer = pair.run(a.create_answer());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(text_of(answer.error()), "invalid state: there is no remote offer to answer");
  auto rollback = pair.run(a.rollback());
  ASSERT_FALSE(rollback.ok());
  EXPECT_EQ(text_of(rollback.error()), "invalid state: there is nothing to roll back");
  // An early candidate is refused with an error, not queued, so the caller has to keep it and add
  // it again later.
  auto early = pair.run(a.add_ice_candidate({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0}));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(text_of(early.error()), "the ICE candidate was refused: there is no remote description yet");

  // Two offers in a row: the second replaces the first.
  ASSERT_TRUE(pair.run(a.create_offer(false)).ok());
  auto offer = pair.run(a.create_offer(false));
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->kind, SdpKind::Offer);
  // No separate call sets the local description: create_offer has already applied it by the time
  // it returns.
  EXPECT_EQ(a.signaling_state(), SignalingState::HaveLocalOffer);

  // With this, both sides have a pending local offer.
  auto b_offer = pair.run(b.create_offer(false));
  ASSERT_TRUE(b_offer.ok());
  // Glare: a remote offer over a pending local offer needs a rollback first.
  auto glare = pair.run(a.set_remote_description(*b_offer));
  ASSERT_FALSE(glare.ok());
  EXPECT_EQ(text_of(glare.error()),
            "invalid state: an offer cannot be applied over a pending local offer; roll back first");
  // The stack (webrtcbin 1.22) refuses to roll back a local offer: glare
  // cannot be resolved in place, the connection is rebuilt instead.
  auto rolled = pair.run(a.rollback());
  ASSERT_FALSE(rolled.ok());
  // The wording differs from the guard's "there is nothing to roll back": the guard lets a
  // rollback through in HaveLocalOffer, and the refusal comes from the stack. The pending offer
  // stays in place.
  EXPECT_EQ(text_of(rolled.error()), "invalid state: the engine refuses the call in its present state");
  EXPECT_EQ(a.signaling_state(), SignalingState::HaveLocalOffer);

  // This is a's offer text relabelled as an answer. The guard looks at the kind and the state, not
  // at the SDP itself.
  auto stray_answer = pair.run(b.set_remote_description({offer->sdp, SdpKind::Answer}));
  EXPECT_TRUE(stray_answer.ok()) << "b has a pending local offer, so an answer is let through to the stack";
}

TEST(Negotiation, RemoteOfferStateRules) {
  Loopback pair;
  auto& a = *pair.a;
  auto& b = *pair.b;
  auto offer = pair.run(b.create_offer(false));
  ASSERT_TRUE(offer.ok());
  // Only b has made an offer, so a is still in Stable and takes it without a rollback.
  ASSERT_TRUE(pair.run(a.set_remote_description(*offer)).ok());
  EXPECT_EQ(a.signaling_state(), SignalingState::HaveRemoteOffer);
  auto over = pair.run(a.create_offer(false));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(text_of(over.error()),
            "invalid state: an offer is made in the stable state or over the pending local offer");
  // The same relabelling as in the previous test, but a has no local offer pending, so the guard
  // refuses it.
  auto stray = pair.run(a.set_remote_description({offer->sdp, SdpKind::Answer}));
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(text_of(stray.error()), "invalid state: an answer needs a pending local offer");
}

TEST(Negotiation, BadDescriptionsAndCandidates) {
  Loopback pair;
  // An offer is allowed in Stable, so the guard passes and the failure is reported as
  // BadDescription, not InvalidState.
  auto bad = pair.run(pair.b->set_remote_description({"v=0\r\nthis is not sdp\r\n", SdpKind::Offer}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), RtcErrorKind::BadDescription);
  // Still no remote description: candidates are refused as before.
  auto early = pair.run(pair.b->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 1 typ host", std::nullopt, 0}));
  EXPECT_EQ(text_of(early.error()), "the ICE candidate was refused: there is no remote description yet");

  ASSERT_TRUE(pair.open_all_channels());
  // The same pair negotiates after the failed description, which shows that b remains usable as
  // the answerer.
  ASSERT_TRUE(pair.negotiate());
  // The candidate is addressed once by mid and once by the m-line index alone. Both get the same
  // refusal, now about the line itself, since the remote description is present.
  for (auto mid : {std::optional<std::string>{"0"}, std::optional<std::string>{}}) {
    auto garbage = pair.run(pair.a->add_ice_candidate({"candidate:nonsense", mid, 0}));
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(text_of(garbage.error()), "the ICE candidate was refused: the candidate line is not usable");
  }
}

TEST(Negotiation, IceRestartIsUnsupportedOnThisStack) {
  Loopback pair;
  auto restart = pair.a->restart_ice();
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().kind(), RtcErrorKind::InvalidState);
  auto offer = pair.run(pair.a->create_offer(true));
  ASSERT_FALSE(offer.ok());
  // Both ways of asking for a restart must give an equal error. The offer is refused before
  // anything is applied, so the state remains Stable.
  EXPECT_EQ(offer.error(), restart.error());
  EXPECT_EQ(pair.a->signaling_state(), SignalingState::Stable);
}

TEST(Negotiation, ConfigurationSwitchOnALiveConnection) {
  Loopback pair;
  IceConfig relay{{"stun:127.0.0.1:3478"}, TurnServer{"turn:127.0.0.1:3478", "user", "secret"}, false};
  EXPECT_TRUE(pair.a->set_configuration(relay).ok());
  pair.a->close();
  // The same configuration was accepted a moment earlier, so the error here comes from the close
  // alone.
  auto closed = pair.a->set_configuration(relay);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), RtcErrorKind::Closed);
}

}  // namespace
}  // namespace qev::rtc::native::test
