#include "qev/session/negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"
#include "time_units.hpp"

namespace qev::session {
namespace {

using A = PeerAction;
using proto::DescriptionKind;
using test::s;

proto::IceCandidate cand(std::string line) { return proto::IceCandidate{std::move(line), "0", 0}; }
proto::IceCandidate with_ufrag(const std::string& ufrag, int n = 1) {
  return cand("candidate:" + std::to_string(n) + " 1 udp 2122260223 127.0.0.1 5000 typ host ufrag " + ufrag);
}

Negotiation impolite() { return Negotiation::create(0, "aaa", "bbb"); }
Negotiation polite() { return Negotiation::create(0, "bbb", "aaa"); }

TEST(Negotiation, RolesFollowBytewiseIdOrder) {
  struct Case {
    const char* local;
    const char* remote;
    bool polite;
  };
  const Case cases[] = {
      {"a", "b", false},         {"b", "a", true},         {"ab", "a", true},
      {"a", "ab", false},        {"\x80", "z", true},      {"Z", "a", false},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee", true},
  };
  for (const Case& c : cases) {
    Negotiation mine = Negotiation::create(0, c.local, c.remote);
    Negotiation theirs = Negotiation::create(0, c.remote, c.local);
    EXPECT_EQ(mine.polite, c.polite) << c.local << " vs " << c.remote;
    EXPECT_NE(mine.polite, theirs.polite) << "exactly one offerer";
    EXPECT_EQ(mine.recovery.offerer, !mine.polite);
    EXPECT_EQ(mine.recovery.deadline, 12 * s);
    EXPECT_EQ(mine.peer, c.remote);
  }
}

TEST(Negotiation, FirstOffer) {
  qev::log::Capture cap;
  Negotiation p = polite();
  EXPECT_EQ(p.first_offer(), (PeerActions{A::CreateConnection{}}));
  EXPECT_TRUE(p.first_offer().empty());
  EXPECT_FALSE(p.making_offer);

  Negotiation i = impolite();
  EXPECT_EQ(i.first_offer(), (PeerActions{A::CreateConnection{}, A::MakeOffer{false}}));
  EXPECT_TRUE(i.making_offer);
  EXPECT_TRUE(i.first_offer().empty());
  const auto events = cap.events_for("qev_session::negotiation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "first offer");
  EXPECT_EQ(events[0].value("peer"), "bbb");
}

TEST(Negotiation, NegotiationNeededBeforeAnythingWasNegotiatedDoesNothing) {
  Negotiation p = polite();
  Negotiation i = impolite();
  EXPECT_TRUE(p.on_negotiation_needed().empty());
  EXPECT_TRUE(i.on_negotiation_needed().empty());
}

TEST(Negotiation, PoliteAsksOnceForRenegotiationImpoliteOffers) {
  Negotiation p = polite();
  p.has_local_description = true;
  EXPECT_EQ(p.on_negotiation_needed(), (PeerActions{A::RequestRenegotiation{}}));
  EXPECT_TRUE(p.on_negotiation_needed().empty());
  EXPECT_TRUE(p.on_renegotiation_request().empty());
  p.on_remote_offer();
  EXPECT_EQ(p.on_negotiation_needed(), (PeerActions{A::RequestRenegotiation{}}));

  Negotiation i = impolite();
  i.remote_ufrags = "a=ice-ufrag:x\n";
  EXPECT_EQ(i.on_negotiation_needed(), (PeerActions{A::MakeOffer{false}}));
  // While the offer is out a further wish is remembered.
  EXPECT_TRUE(i.on_renegotiation_request().empty());
  EXPECT_TRUE(i.pending_renegotiation);
}

TEST(Negotiation, RemoteOfferByRoleAndState) {
  struct Case {
    const char* name;
    bool polite;
    OfferState state;
    bool making;
    PeerActions want;
    bool ignore_after;
  };
  const Case cases[] = {
      {"polite stable", true, OfferState::None, false, {A::ApplyRemoteOffer{}}, false},
      {"polite with offer out", true, OfferState::LocalOffer, false,
       {A::Rollback{}, A::ApplyRemoteOffer{}}, false},
      {"polite making offer", true, OfferState::None, true, {A::HoldRemoteOffer{}}, true},
      {"impolite stable", false, OfferState::None, false, {A::ApplyRemoteOffer{}}, false},
      {"impolite making offer", false, OfferState::None, true,
       {A::DropRemoteOffer{DropReason::Glare}}, true},
      {"impolite with offer out", false, OfferState::LocalOffer, false,
       {A::DropRemoteOffer{DropReason::Glare}}, true},
      {"impolite answering", false, OfferState::RemoteOffer, false,
       {A::DropRemoteOffer{DropReason::Glare}}, true},
  };
  for (const Case& c : cases) {
    Negotiation n = c.polite ? polite() : impolite();
    n.offer_state = c.state;
    n.making_offer = c.making;
    n.ignore_offer = true;
    n.renegotiation_requested = true;
    EXPECT_EQ(n.on_remote_offer(), c.want) << c.name;
    EXPECT_EQ(n.ignore_offer, c.ignore_after) << c.name;
    EXPECT_FALSE(n.renegotiation_requested) << c.name;
  }
}

TEST(Negotiation, PoliteHoldsAnOfferAndReplaysIt) {
  for (const bool fails : {false, true}) {
    Negotiation p = polite();
    p.making_offer = true;
    EXPECT_EQ(p.on_remote_offer(), (PeerActions{A::HoldRemoteOffer{}}));
    if (fails) {
      EXPECT_EQ(p.on_offer_failed(), (PeerActions{A::Fail{5}, A::ReplayRemoteOffer{}}));
      EXPECT_EQ(p.on_remote_offer(), (PeerActions{A::ApplyRemoteOffer{}}));
    } else {
      EXPECT_EQ(p.on_local_offer(1 * s),
                (PeerActions{A::SendDescription{DescriptionKind::Offer}, A::ReplayRemoteOffer{}}));
      EXPECT_EQ(p.on_remote_offer(), (PeerActions{A::Rollback{}, A::ApplyRemoteOffer{}}));
    }
    EXPECT_FALSE(p.held_remote_offer);
    EXPECT_FALSE(p.making_offer);
  }
}

TEST(Negotiation, ImpoliteDropsAGlaringOfferAndItsBareCandidates) {
  qev::log::Capture cap;
  Negotiation i = impolite();
  i.first_offer();
  EXPECT_EQ(i.on_remote_offer(), (PeerActions{A::DropRemoteOffer{DropReason::Glare}}));
  EXPECT_TRUE(cap.contains_message("colliding offer ignored"));
  EXPECT_EQ(i.queue_remote_candidate(cand("candidate:1 1 udp 1 10.0.0.1 9 typ host")),
            (PeerActions{A::DropRemoteCandidate{DropReason::IgnoredOffer}}));
  // A candidate with a user fragment may belong to the coming answer: it waits.
  EXPECT_TRUE(i.queue_remote_candidate(with_ufrag("X")).empty());
  EXPECT_EQ(i.queued_candidates.size(), 1u);
  // The answer to our own offer clears the ignore flag.
  EXPECT_EQ(i.on_local_offer(1 * s), (PeerActions{A::SendDescription{DescriptionKind::Offer}}));
  const PeerActions applied = i.on_remote_applied(2 * s, true, "a=ice-ufrag:X\n");
  EXPECT_EQ(applied, (PeerActions{A::AddRemoteCandidates{{with_ufrag("X")}},
                                  A::ApplySenderEncodings{}}));
  EXPECT_FALSE(i.ignore_offer);
}

TEST(Negotiation, RemoteAnswerOnlyForAnOutstandingOffer) {
  Negotiation i = impolite();
  EXPECT_EQ(i.on_remote_answer(), (PeerActions{A::DropRemoteAnswer{DropReason::NoOfferPending}}));
  i.offer_state = OfferState::LocalOffer;
  EXPECT_EQ(i.on_remote_answer(), (PeerActions{A::ApplyRemoteAnswer{}}));
}

TEST(Negotiation, CandidatesWaitForTheirDescription) {
  Negotiation n = polite();
  n.queue_remote_candidate(with_ufrag("A", 1));
  n.queue_remote_candidate(with_ufrag("B", 2));
  n.queue_remote_candidate(cand("candidate:3 1 udp 1 10.0.0.3 9 typ host"));
  n.queue_remote_candidate(with_ufrag("a", 4));  // fragments compare byte for byte
  const PeerActions got = n.on_remote_applied(1 * s, false, ufrag_lines("v=0\r\na=ice-ufrag:A\r\n"));
  EXPECT_EQ(got, (PeerActions{A::AddRemoteCandidates{{with_ufrag("A", 1),
                                                      cand("candidate:3 1 udp 1 10.0.0.3 9 typ host")}},
                              A::MakeAnswer{}}));
  EXPECT_EQ(n.offer_state, OfferState::RemoteOffer);
  ASSERT_EQ(n.queued_candidates.size(), 2u);
  EXPECT_EQ(n.queued_candidates[0], with_ufrag("B", 2));
  // Once a description is in force, matching and bare candidates go straight in.
  EXPECT_EQ(n.queue_remote_candidate(with_ufrag("A", 5)),
            (PeerActions{A::AddRemoteCandidates{{with_ufrag("A", 5)}}}));
  EXPECT_EQ(n.queue_remote_candidate(cand("candidate:6 1 udp 1 10.0.0.6 9 typ host")).size(), 1u);
  EXPECT_TRUE(n.queue_remote_candidate(with_ufrag("C", 7)).empty());
}

TEST(Negotiation, CandidateQueueIsBounded) {
  qev::log::Capture cap;
  Negotiation n = impolite();
  for (int i = 0; i < 129; ++i) n.queue_remote_candidate(with_ufrag("U", i));
  EXPECT_EQ(n.queued_candidates.size(), 128u);
  EXPECT_EQ(n.queued_candidates.front(), with_ufrag("U", 1));
  EXPECT_EQ(n.dropped_candidates, 1u);
  const auto events = cap.events_for("qev_session::negotiation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "candidate queue full, oldest dropped");
  EXPECT_EQ(events[0].value("queued"), "128");
  EXPECT_EQ(events[0].value("peer"), "bbb");
}

TEST(Negotiation, UfragLines) {
  struct Case {
    const char* name;
    std::string description;
    std::string want;
  };
  const Case cases[] = {
      {"crlf", "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\n", "a=ice-ufrag:abcd\n"},
      {"distinct and sorted", "a=ice-ufrag:zz\na=ice-ufrag:AA\nA=ICE-UFRAG:zz\n",
       "a=ice-ufrag:AA\na=ice-ufrag:zz\n"},
      {"trimmed value", "a=ice-ufrag: v1 \t\n", "a=ice-ufrag:v1\n"},
      {"prefix alone does not count", "a=ice-ufrag:\n", ""},
      {"leading space does not count", " a=ice-ufrag:v\n", ""},
      {"unicode separators", "a=ice-ufrag:p\u2028a=ice-ufrag:q\u0085a=ice-ufrag:r\fa=ice-ufrag:s",
       "a=ice-ufrag:p\na=ice-ufrag:q\na=ice-ufrag:r\na=ice-ufrag:s\n"},
      {"none", "v=0\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ufrag_lines(c.description), c.want) << c.name;
}

TEST(Negotiation, RestartWhileAnOfferIsOutWaitsForTheAnswer) {
  Negotiation i = impolite();
  i.first_offer();
  EXPECT_TRUE(i.apply_inputs({{RecoveryStep::Restart{}}}).empty());
  EXPECT_TRUE(i.pending_restart);
  i.on_local_offer(1 * s);
  EXPECT_EQ(i.on_remote_applied(2 * s, true, "a=ice-ufrag:x\n"),
            (PeerActions{A::ApplySenderEncodings{}, A::MakeOffer{true}}));
  EXPECT_FALSE(i.pending_restart);
  EXPECT_FALSE(i.pending_renegotiation);
  // With no exchange open the restart offer goes out at once.
  i.on_local_offer(3 * s);
  i.on_remote_applied(4 * s, true, "a=ice-ufrag:y\n");
  EXPECT_EQ(i.apply_inputs({{RecoveryStep::Restart{}}}), (PeerActions{A::MakeOffer{true}}));
}

TEST(Negotiation, LocalAnswerSettlesAndRunsAPendingOffer) {
  Negotiation i = impolite();
  i.offer_state = OfferState::RemoteOffer;
  i.pending_renegotiation = true;
  EXPECT_EQ(i.on_local_answer(5 * s),
            (PeerActions{A::SendDescription{DescriptionKind::Answer}, A::ApplySenderEncodings{},
                         A::MakeOffer{false}}));
  Negotiation p = polite();
  p.offer_state = OfferState::RemoteOffer;
  p.pending_renegotiation = true;
  p.recovery.deadline.reset();
  EXPECT_EQ(p.on_local_answer(5 * s),
            (PeerActions{A::SendDescription{DescriptionKind::Answer}, A::ApplySenderEncodings{}}));
  EXPECT_EQ(p.recovery.deadline, 17 * s);
}

TEST(Negotiation, RecoveryStepsBecomeActions) {
  qev::log::Capture cap;
  Negotiation i = impolite();
  i.first_offer();
  i.on_local_offer(1);
  i.on_remote_applied(2, true, "a=ice-ufrag:x\n");
  i.queue_remote_candidate(with_ufrag("old"));
  const PeerActions got = i.apply_inputs({{RecoveryStep::Health{LinkHealth::Degraded}},
                                          {RecoveryStep::Rebuild{}},
                                          {RecoveryStep::Stable{4}},
                                          {RecoveryStep::Health{LinkHealth::Failed}}});
  EXPECT_EQ(got, (PeerActions{A::ReportHealth{LinkHealth::Degraded}, A::Rebuild{}, A::ReportRebuilt{},
                              A::ReportHealth{LinkHealth::Degraded}, A::MakeOffer{false},
                              A::CheckMedia{4}, A::ReportHealth{LinkHealth::Failed}, A::Fail{3}}));
  EXPECT_FALSE(i.remote_ufrags);
  EXPECT_TRUE(i.queued_candidates.empty());
  EXPECT_TRUE(i.first_offer_made);
  EXPECT_TRUE(i.making_offer);

  Negotiation p = polite();
  EXPECT_EQ(p.apply_inputs({{RecoveryStep::DeferRestart{}}, {RecoveryStep::Rebuild{}}}),
            (PeerActions{A::Rebuild{}, A::ReportRebuilt{}, A::ReportHealth{LinkHealth::Degraded},
                         A::RequestRenegotiation{}}));
  EXPECT_TRUE(p.renegotiation_requested);
  EXPECT_TRUE(cap.contains_message("recovery deferred to the offerer"));
}

TEST(Negotiation, MediaCheckNeedsTheFiredGeneration) {
  struct Case {
    const char* name;
    MediaCheck check;
    PeerActions want;
  };
  const Case cases[] = {
      {"both notices", {0, 5, false, true}, {A::MediaNoticeA{}, A::MediaNoticeB{}}},
      {"A only", {0, 0, true, true}, {A::MediaNoticeA{}}},
      {"B only", {3, 5, false, false}, {A::MediaNoticeB{}}},
      {"all well", {3, 5, true, true}, {}},
  };
  for (const Case& c : cases) {
    Negotiation n = impolite();
    n.recovery.on_ice_state(0, IceState::Connected);
    n.recovery.on_ice_state(1, IceState::Connected);
    n.recovery.on_deadline(1 + 3 * s);
    ASSERT_EQ(n.recovery.stable_check.state, StableCheckState::Fired);
    EXPECT_TRUE(n.on_media_check(0, c.check).empty()) << c.name << ": older generation";
    EXPECT_EQ(n.recovery.stable_check.state, StableCheckState::Fired) << c.name;
    EXPECT_EQ(n.on_media_check(1, c.check), c.want) << c.name;
    EXPECT_EQ(n.recovery.stable_check.state, StableCheckState::None) << c.name;
    EXPECT_TRUE(n.on_media_check(1, c.check).empty()) << c.name;
  }
}

}  // namespace
}  // namespace qev::session
