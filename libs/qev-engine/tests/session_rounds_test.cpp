// Consent rounds and Ovidra proofs through a running session: the commands,
// the peers' control messages, a newcomer joining a granted round, the end
// of the call; and a challenge proof in both directions.
#include "fixture.hpp"
#include "qev/crypto/statements.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;
using Phase = std::uint8_t;

proto::Caps caps_with(bool consent, bool ovidra) {
  proto::Caps c;
  c.recordingConsentV2 = consent;
  c.ovidraProofV2 = ovidra;
  return c;
}

PeerSetup ready_peer(std::string id, proto::Caps caps) {
  PeerSetup p = peer(std::move(id));
  p.verified = true;
  p.link_state = 1;
  p.hello = caps;
  return p;
}

proto::Hello hello_of(proto::Caps caps) {
  proto::Hello h;
  h.app = "qev";
  h.ver = "0.19.2";
  h.os = "linux";
  h.caps = caps;
  return h;
}

// Lists the participants and waits until the session has read the list.
void list(Fixture& f, std::vector<proto::Participant> people) {
  std::vector<std::string> wanted;
  for (const auto& p : people) wanted.push_back(p.id);
  f.notice(e::Inbound{presence(std::move(people))});
  ASSERT_TRUE(f.events->view_where([&](const SessionView& v) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& id) {
      return std::any_of(v.participants.begin(), v.participants.end(),
                         [&](const ParticipantView& p) { return p.id == id && !p.name.empty(); });
    });
  }));
}

std::vector<std::string> ids(std::initializer_list<std::string> l) { return l; }

TEST(SessionConsent, AnOwnRoundIsGrantedPausedForANewcomerAndGrantedAgain) {
  const std::string a = pid(1), b = pid(2), c = pid(3);
  Fixture f({ready_peer(a, caps_with(true, false)), ready_peer(b, caps_with(true, false))});
  list(f, {listed(a, "A"), listed(b, "B")});

  f.handle().send(cmd::StartRecordingConsent{});
  auto asking = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(asking);
  EXPECT_EQ(asking->phase, Phase{4});
  EXPECT_FALSE(asking->requester);
  const proto::Uuid round = asking->round;
  for (auto& link : f.links) {
    ASSERT_TRUE(eventually([&] { return posted<proto::RecordingRequest>(*link).size() == 1; }));
    EXPECT_EQ(posted<proto::RecordingRequest>(*link)[0].round, round);
  }

  f.report(a, ctl_message(proto::RecordingConsent{round, true}));
  auto one = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->phase, Phase{4});
  EXPECT_EQ(one->consenters, ids({a}));
  f.report(b, ctl_message(proto::RecordingConsent{round, true}));
  auto granted = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->phase, Phase{5});

  // A newcomer pauses the recording until it, too, has consented.
  f.notice(e::Inbound{presence({listed(a, "A"), listed(b, "B"), listed(c, "C")})});
  auto paused = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->phase, Phase{6});
  ASSERT_EQ(f.starter->count(), 1u);
  const auto newcomer = f.starter->started()[0];
  auto& worker = f.starter->senders[0];
  for (PeerEventKind k : {PeerEventKind(peer_ev::LinkState{1}), PeerEventKind(peer_ev::ChannelState{ChannelKind::Ctl, true}),
                          PeerEventKind(peer_ev::Verified{"key"}), ctl_message(hello_of(caps_with(true, false)))})
    ASSERT_TRUE(worker.push(PeerEvent{c, newcomer.incarnation, 0, std::move(k)}));
  // The state after the request may be posted a moment after the request itself.
  ASSERT_TRUE(eventually([&] {
    return posted<proto::RecordingRequest>(*newcomer.link).size() == 1 &&
           posted<proto::RecordingState>(*newcomer.link).size() >= 2;
  }));
  EXPECT_EQ(posted<proto::RecordingRequest>(*newcomer.link).size(), 1u);
  EXPECT_EQ(posted<proto::RecordingState>(*newcomer.link).size(), 2u);  // before and after the request
  ASSERT_TRUE(worker.push(PeerEvent{c, newcomer.incarnation, 0, ctl_message(proto::RecordingConsent{round, true})}));
  auto again = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, Phase{5});
  EXPECT_EQ(again->consenters, ids({a, b, c}));

  f.handle().send(cmd::StopRecordingConsent{round});
  auto ended = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->phase, Phase{2});
  f.handle().send(cmd::StopRecordingConsent{round});
  auto stale = f.events->next_of<ev::RecordingNotice>();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->reason, RecordingNoticeReason::RoundStale);
}

// Consent asked right after the call connected: a peer whose control
// channel and hello are still on the way is asked once they arrive, and a
// request that arrives before its sender's link is up is taken up then.
TEST(SessionConsent, ARequestWaitsForPeersNotReadyYet) {
  const std::string a = pid(1), b = pid(2);
  PeerSetup late = peer(b);
  late.ctl_open = false;
  late.link_state = 1;
  late.verified = true;
  Fixture f({ready_peer(a, caps_with(true, false)), late});
  list(f, {listed(a, "A"), listed(b, "B")});

  f.handle().send(cmd::StartRecordingConsent{});
  auto asking = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(asking);
  EXPECT_EQ(asking->phase, Phase{4}) << "the round opens instead of being refused";
  const proto::Uuid round = asking->round;
  ASSERT_TRUE(eventually([&] { return posted<proto::RecordingRequest>(*f.links[0]).size() == 1; }));
  EXPECT_TRUE(posted<proto::RecordingRequest>(*f.links[1]).empty());
  f.report(b, peer_ev::ChannelState{ChannelKind::Ctl, true});
  f.report(b, ctl_message(hello_of(caps_with(true, false))));
  ASSERT_TRUE(eventually([&] { return posted<proto::RecordingRequest>(*f.links[1]).size() == 1; }));
  EXPECT_EQ(posted<proto::RecordingRequest>(*f.links[1])[0].round, round);
  f.report(a, ctl_message(proto::RecordingConsent{round, true}));
  f.report(b, ctl_message(proto::RecordingConsent{round, true}));
  ASSERT_TRUE(f.events->next_of<ev::RecordingState>());  // a consented
  auto granted = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->phase, Phase{5});
  EXPECT_EQ(granted->consenters, ids({a, b}));

  // The other way round: this session is asked before its link to the initiator is up.
  PeerSetup initiator = ready_peer(a, caps_with(true, false));
  initiator.link_state = 0;
  Fixture g({initiator});
  list(g, {listed(a, "A")});
  proto::Uuid foreign;
  foreign.bytes.fill(0x42);
  g.report(a, ctl_message(proto::RecordingRequest{foreign}));
  g.report(a, peer_ev::LinkState{1});
  auto requested = g.events->next_of<ev::RecordingRequested>();
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->requester, a);
  EXPECT_EQ(requested->round, foreign);
}

// The participants asked are the announced ones and the peers with a working
// link: a peer whose link ended and that is no longer listed does not refuse
// the round for everyone.
TEST(SessionConsent, APeerBeingTornDownIsNotAsked) {
  const std::string a = pid(1), b = pid(2);
  PeerSetup ending = ready_peer(b, caps_with(true, false));
  ending.link_gone = true;
  Fixture f({ready_peer(a, caps_with(true, false)), ending});
  list(f, {listed(a, "A")});

  f.handle().send(cmd::StartRecordingConsent{});
  auto asking = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(asking);
  EXPECT_EQ(asking->phase, Phase{4});
  ASSERT_TRUE(eventually([&] { return posted<proto::RecordingRequest>(*f.links[0]).size() == 1; }));
  EXPECT_TRUE(posted<proto::RecordingRequest>(*f.links[1]).empty());
  EXPECT_FALSE(std::any_of(
      f.events->seen_.begin(), f.events->seen_.end(),
      [](const SessionEvent& e) { return std::holds_alternative<ev::RecordingNotice>(e); }));
}

TEST(SessionConsent, RefusalTimeoutForeignRoundAndTheEndOfTheCall) {
  const std::string a = pid(1);
  Fixture f({ready_peer(a, caps_with(true, false))});
  const std::string own = f.own_key->participant_id().str();
  list(f, {listed(a, "A")});
  const auto next_state = [&](Phase phase) {
    auto s = f.events->next_of<ev::RecordingState>();
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_EQ(s->phase, phase);
    }
    return s ? s->round : proto::Uuid{};
  };

  f.handle().send(cmd::StartRecordingConsent{});
  const auto first = next_state(4);
  f.report(a, ctl_message(proto::RecordingConsent{first, false}));
  next_state(0);  // one refusal declines the round

  f.handle().send(cmd::StartRecordingConsent{});
  const auto second = next_state(4);
  EXPECT_NE(second, first);
  f.clock->advance(30s);
  // The next command finds the answer time over: timeout first, then the new round.
  f.handle().send(cmd::StartRecordingConsent{});
  EXPECT_EQ(next_state(1), second);
  const auto third = next_state(4);
  f.handle().send(cmd::StopRecordingConsent{third});
  next_state(2);

  proto::Uuid foreign;
  foreign.bytes.fill(0x42);
  f.report(a, ctl_message(proto::RecordingRequest{foreign}));
  auto requested = f.events->next_of<ev::RecordingRequested>();
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->requester, a);
  f.handle().send(cmd::RespondRecordingConsent{true, foreign});
  ASSERT_TRUE(eventually([&] { return posted<proto::RecordingConsent>(*f.links[0]).size() == 1; }));
  EXPECT_EQ(posted<proto::RecordingConsent>(*f.links[0])[0], (proto::RecordingConsent{foreign, true}));
  proto::RecordingState active{foreign, proto::RecordingPhase::Active, std::nullopt, {*core::ParticipantId::parse(own)}};
  f.report(a, ctl_message(active));
  auto following = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(following);
  EXPECT_EQ(following->phase, Phase{5});
  EXPECT_EQ(following->requester, a);
  f.handle().send(cmd::StopRecordingConsent{foreign});
  auto refused = f.events->next_of<ev::RecordingNotice>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, RecordingNoticeReason::NotRequester);

  f.handle().send(cmd::Leave{});
  auto left = f.events->next_of<ev::RecordingState>();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->phase, Phase{2});
  EXPECT_EQ(left->round, foreign);
  EXPECT_TRUE(f.events->next_of<ev::Ended>());
}

std::string identity_of(std::uint8_t n) {
  std::array<std::uint8_t, 5> sig{n, 1, 2, 3, 4};
  std::array<std::uint8_t, 8> seed{n};
  return core::OvidraIdentity::derive(sig, seed).str();
}

TEST(SessionOvidra, ChallengeProofsInBothDirections) {
  auto other = crypto::IdentityKey::generate();
  const std::string p = other.participant_id().str();
  const proto::Caps caps = caps_with(false, true);
  PeerSetup setup = ready_peer(p, caps);
  setup.pinned_key = other.public_key().str();
  setup.hello.reset();  // known once its hello arrives
  Fixture f({setup});
  const std::string own = f.own_key->participant_id().str();
  const std::string room = keys().room_id.str();
  const std::string seed = identity_of(2);
  auto advertised = listed(p, "Pat");
  advertised.ovidraSeed = seed;
  advertised.ovidraSig = crypto::sign_ovidra_proof_v1(other, room, p, seed)->str();
  list(f, {advertised});

  f.report(p, ctl_message(hello_of(caps)));
  FakeLink& link = *f.links[0];
  ASSERT_TRUE(eventually([&] { return posted<proto::OvidraChallenge>(link).size() == 1; }));
  const auto challenge = posted<proto::OvidraChallenge>(link)[0].challenge;
  // A proof of another challenge is ignored and leaves the real one outstanding.
  auto wrong = challenge;
  wrong[0] ^= 1;
  auto sign = [&](const std::array<std::uint8_t, 32>& c) {
    return crypto::sign_ovidra_proof_v2(other, room, p, own, c, seed)->str();
  };
  f.report(p, ctl_message(proto::OvidraProof{wrong, seed, sign(wrong)}));
  f.report(p, ctl_message(proto::OvidraProof{challenge, seed, sign(challenge)}));
  ASSERT_TRUE(f.events->view_where([&](const SessionView& v) {
    return std::any_of(v.participants.begin(), v.participants.end(),
                       [&](const ParticipantView& x) { return x.id == p && x.ovidra_identity == seed; });
  }));
  // A repeated hello keeps what the proof showed (and asks for no new proof).
  f.report(p, ctl_message(hello_of(caps)));
  f.report(p, ctl_message(proto::Speaking{true}));
  auto after = f.events->view_where([&](const SessionView& v) {
    return std::any_of(v.participants.begin(), v.participants.end(),
                       [&](const ParticipantView& x) { return x.id == p && x.speaking; });
  });
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::any_of(
      after->participants.begin(), after->participants.end(),
      [&](const ParticipantView& x) { return x.id == p && x.ovidra_identity == seed; }));
  EXPECT_EQ(posted<proto::OvidraChallenge>(link).size(), 1u);

  // A new own identity asks the peer to challenge again, and the answer proves it.
  const std::string mine = identity_of(1);
  f.handle().send(cmd::SetOvidraIdentity{mine});
  ASSERT_TRUE(eventually([&] { return posted<proto::OvidraRefresh>(link).size() == 1; }));
  const auto refresh = posted<proto::OvidraRefresh>(link)[0].requestId;
  std::array<std::uint8_t, 32> asked{};
  asked.fill(7);
  f.report(p, ctl_message(proto::OvidraChallenge{asked, refresh}));
  ASSERT_TRUE(eventually([&] { return posted<proto::OvidraProof>(link).size() == 1; }));
  const auto proof = posted<proto::OvidraProof>(link)[0];
  EXPECT_EQ(proof.challenge, asked);
  EXPECT_EQ(proof.seed, mine);
  EXPECT_TRUE(crypto::verify_ovidra_proof_v2(f.own_key->public_key(), room, own, p, asked, mine, proof.sig));
  // The same identity again changes nothing.
  f.handle().send(cmd::SetOvidraIdentity{mine});
  f.handle().send(cmd::SetOvidraIdentity{identity_of(3)});
  ASSERT_TRUE(eventually([&] { return posted<proto::OvidraRefresh>(link).size() == 2; }));
  EXPECT_EQ(posted<proto::OvidraRefresh>(link)[1].requestId, refresh + 1);
}

// A peer replaces its identity mid-call: its new presence (a presence proof)
// or its answer to our next challenge proves the new seed, whichever of the
// two comes first, and the roster shows it verified.
TEST(SessionOvidra, AnIdentityReplacedMidCallIsShownVerified) {
  struct Case {
    const char* name;
    bool challenges;   // both hellos announce challenge proofs
    bool proof_first;  // the answer overtakes the presence with the new seed
  };
  for (const Case c : {Case{"presence proof", false, false},
                       Case{"challenge answered after the presence", true, false},
                       Case{"challenge answered before the presence", true, true}}) {
    SCOPED_TRACE(c.name);
    auto other = crypto::IdentityKey::generate();
    const std::string p = other.participant_id().str();
    const proto::Caps caps = caps_with(false, c.challenges);
    PeerSetup setup = ready_peer(p, caps);
    setup.pinned_key = other.public_key().str();
    setup.hello.reset();
    Fixture f({setup});
    const std::string own = f.own_key->participant_id().str();
    const std::string room = keys().room_id.str();
    const auto advertising = [&](const std::string& seed) {
      auto entry = listed(p, "Pat");
      entry.ovidraSeed = seed;
      entry.ovidraSig = crypto::sign_ovidra_proof_v1(other, room, p, seed)->str();
      return entry;
    };
    const auto shown = [&](const std::string& seed) {
      return f.events->view_where([&](const SessionView& v) {
        return std::any_of(
            v.participants.begin(), v.participants.end(),
            [&](const ParticipantView& x) { return x.id == p && x.ovidra_identity == seed; });
      });
    };
    FakeLink& link = *f.links[0];
    const auto answer_challenge = [&](std::size_t n, const std::string& seed) {
      ASSERT_TRUE(eventually([&] { return posted<proto::OvidraChallenge>(link).size() == n; }));
      const auto challenge = posted<proto::OvidraChallenge>(link)[n - 1].challenge;
      f.report(p, ctl_message(proto::OvidraProof{
                      challenge, seed,
                      crypto::sign_ovidra_proof_v2(other, room, p, own, challenge, seed)->str()}));
    };
    const std::string first = identity_of(4), second = identity_of(5);
    list(f, {advertising(first)});
    f.report(p, ctl_message(hello_of(caps)));
    if (c.challenges) answer_challenge(1, first);
    ASSERT_TRUE(shown(first));

    if (!c.challenges) {
      f.notice(e::Inbound{presence({advertising(second)})});
    } else {
      // The peer asks to be challenged again and answers with its new seed.
      f.report(p, ctl_message(proto::OvidraRefresh{1}));
      if (!c.proof_first) f.notice(e::Inbound{presence({advertising(second)})});
      answer_challenge(2, second);
      if (c.proof_first) {
        // The answer is handled before the presence: a later message of the
        // same channel has been.
        f.report(p, ctl_message(proto::Speaking{true}));
        ASSERT_TRUE(f.events->view_where([&](const SessionView& v) {
          return std::any_of(v.participants.begin(), v.participants.end(),
                             [&](const ParticipantView& x) { return x.id == p && x.speaking; });
        }));
        f.notice(e::Inbound{presence({advertising(second)})});
      }
    }
    EXPECT_TRUE(shown(second));
  }
}

}  // namespace
}  // namespace qev::engine::testing
