// A session's view in the snapshot, checked as the windows receive it: the
// sections' exact JSON from the snapshot writers.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qev/app/calls/session_view.hpp"

namespace qev::app::calls {
namespace {

using engine::ParticipantView;
using engine::SessionView;
using namespace std::chrono_literals;

// Sets only the id and the name. Every other field keeps its ParticipantView default, so a test
// spells out just the fields its expected result depends on.
ParticipantView participant(std::string id, std::string name) {
  ParticipantView p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// Three others: one connected and arrived, one whose link is up but not yet
// verified (on the relay, with ICE failed), one reconnecting with a failure
// that has no status reason.
SessionView three_way_view() {
  SessionView v;
  // The colour is derived from this id: the bytes 109, 101 and 49 add up to 259, which leaves 3
  // modulo 4, the colour expected in the "me" section.
  v.own_id = "me1";
  v.own_name = "Mia";
  v.muted = true;
  // The hint only counts together with the mute above; the pair is what makes speakingWhileMuted
  // true for the own entry.
  v.muted_speaking_hint = 1;
  v.signaling_view = 3;
  v.signaling_attempt = 2;
  v.connection = engine::ConnectionSummary::Relayed;
  // The last value, 99, does not reach the windows: the expected reactions JSON carries the id,
  // the participant and the emoji only.
  v.reactions.push_back({"r1", "p1", "+1", 99});

  auto p1 = participant("p1", "Alice");
  // A link state of 1 is not enough to be shown as connected. With verified set as well, p1
  // becomes "connected", while p2 has the same link state without it and stays "connecting".
  p1.link_state = 1;
  p1.verified = true;
  p1.control_open = true;
  // Zero is a real reading here and is written as "good". p2 leaves the quality unset and gets
  // null, and the 2 of p3 is written as "poor".
  p1.quality = 0;
  p1.contact_known = true;
  p1.card_contact = "idA";
  p1.ovidra_identity = "seed1";
  p1.camera = true;
  p1.speaking = true;
  auto p2 = participant("p2", "Bob");
  p2.link_state = 1;
  p2.link_detail = 1;
  // Fault 3 shows up twice, as the status reason "iceFailed" and as an error entry for p2. Fault 5
  // on p3 gives an error entry with a more general text and no status reason.
  p2.fault = 3;
  p2.muted = true;
  p2.door_challenge = std::make_pair(std::string("idB"), std::string("CODE"));
  auto p3 = participant("p3", "Cara");
  p3.link_state = 2;
  p3.quality = 2;
  p3.fault = 5;
  v.participants = {p1, p2, p3};
  return v;
}

// Leaves the peer id unset, so entries built here are written with "peerId":null, unlike the peer
// entries that the view update creates itself.
forms::ErrorEntry entry(std::string id, forms::ErrorClass c, forms::ErrorArea a, std::string text) {
  forms::ErrorEntry e;
  e.id = std::move(id);
  e.error_class = c;
  e.area = a;
  e.text = std::move(text);
  return e;
}

// Applies one view to a state that already holds leftovers, then compares each section as raw
// text. Key order and null fields are therefore part of the expectation, and reordering the keys
// in a writer breaks this test.
TEST(SessionViewSnapshot, AThreeWayCallInEverySectionItTouches) {
  test::Fixture f(false);
  const auto now = Clock::time_point{} + 1000s;
  // Seeds values that the view has to clear, replace or carry over. The join error, its key and
  // the awaited name must go, the own id "old" must become "me1", and the sharer must survive,
  // because the view itself says nothing about sharing.
  f.state->update([](state::AppSnapshot& s) {
    s.join.state = forms::JoinState::Joining;
    s.join.error = "alt";
    s.join.error_code = "err.old";
    s.join.waiting_for = "Alice";
    s.me.id = "old";
    s.reactions.open = true;
    s.share.sharer = "p3";
    // The three classes separate what is kept from what is rebuilt: the feature and call entries
    // stay in their order, while "peer:old" disappears because peer entries are made anew from the
    // faults in the view.
    s.errors = {entry("feature:camera", forms::ErrorClass::Feature, forms::ErrorArea::Camera,
                      "Kamera: Zugriff verweigert."),
                entry("peer:old", forms::ErrorClass::Peer, forms::ErrorArea::Signaling, "weg"),
                entry("call", forms::ErrorClass::CallFatal, forms::ErrorArea::Join, "x")};
  });
  // Read after the seeding, which raises the revision too, so that the later check measures the
  // view update alone.
  const std::uint64_t revision = f.state->snapshot().revision;

  PeerContacts contacts;
  // An id without a challenge pair, not stored yet, makes the offer requestable for the connected
  // p1. The pair given for p2 below makes a contact available instead.
  contacts.peers["p1"] = PeerContact{std::nullopt, "idA", std::nullopt, false};
  contacts.peers["p2"] = PeerContact{std::make_pair(std::string("idB"), std::string("CODE")),
                                     std::nullopt, std::nullopt, false};
  contacts.incoming["p1"] = DoorLinkRequest{1, now - 1s};  // still in the map, but run out
  // Still valid for ten seconds, so p3 shows a pending challenge although it is only reconnecting.
  // An incoming request does not need a connected link.
  contacts.incoming["p3"] = DoorLinkRequest{2, now + 10s};
  const SessionView view = three_way_view();
  // Equals the card contact of p1, who has arrived, which is why waitingFor is null in the
  // expected join section.
  const std::optional<std::string> awaited = "idA";
  const auto s = apply_session_view(
      *f.state, ViewContext{view, awaited, contacts, JoinFlags{true, false, false}, now});

  // However many sections change, the whole update counts as a single revision step.
  EXPECT_EQ(s.revision, revision + 1);
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_join(w, s.join); }),
      R"({"join":{"state":"inCall","error":null,"errorCode":null,"code":null,"link":null,"waitingFor":null,)"
      R"("doorChallengePending":true,"doorChallengeResponding":false,"doorChallengeFailed":false}})");
  // The list has one reason for two faulty peers, since the fault of p3 has no reason of its own.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_status(w, s.status); }),
      R"({"status":{"connection":"relayEncrypted","reasons":[{"peerId":"p2","kind":"iceFailed"}]}})");
  EXPECT_EQ(test::section_json([&](auto& w) { forms::write_signaling(w, s.signaling); }),
            R"({"signaling":{"state":"connected","attempt":2}})");
  // The own entry keeps "connecting" and relay false even though the session is joined and
  // relayed; those facts appear in the join, signaling and status sections.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_me(w, s.me); }),
      R"({"me":{"contactAvailable":false,"doorChallengePending":false,"doorOfferPending":false,)"
      R"("doorOfferRequestable":false,"verifiedContact":false,"ovidraSeed":null,"id":"me1","name":"Mia",)"
      R"("colour":3,"muted":true,"camera":false,"speaking":false,"speakingWhileMuted":true,)"
      R"("state":"connecting","relay":false,"quality":null,"sharing":false}})");
  // Entries follow the order of the participants in the view. Only p3 is marked as sharing, from
  // the sharer seeded in the state.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_roster(w, s.roster); }),
      R"({"roster":[)"
      R"({"contactAvailable":false,"doorChallengePending":false,"doorOfferPending":false,)"
      R"("doorOfferRequestable":true,"verifiedContact":true,"ovidraSeed":"seed1","id":"p1","name":"Alice",)"
      R"("colour":1,"muted":false,"camera":true,"speaking":true,"speakingWhileMuted":false,)"
      R"("state":"connected","relay":false,"quality":"good","sharing":false},)"
      R"({"contactAvailable":true,"doorChallengePending":false,"doorOfferPending":false,)"
      R"("doorOfferRequestable":false,"verifiedContact":false,"ovidraSeed":null,"id":"p2","name":"Bob",)"
      R"("colour":2,"muted":true,"camera":false,"speaking":false,"speakingWhileMuted":false,)"
      R"("state":"connecting","relay":true,"quality":null,"sharing":false},)"
      R"({"contactAvailable":false,"doorChallengePending":true,"doorOfferPending":false,)"
      R"("doorOfferRequestable":false,"verifiedContact":false,"ovidraSeed":null,"id":"p3","name":"Cara",)"
      R"("colour":3,"muted":false,"camera":false,"speaking":false,"speakingWhileMuted":false,)"
      R"("state":"reconnecting","relay":false,"quality":"poor","sharing":true}]})");
  // The picker was seeded open, but the own id changed from "old" to "me1", and a new own id
  // closes it.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_reactions(w, s.reactions); }),
      R"({"reactions":{"open":false,"window":"pill","items":[{"id":"r1","participantId":"p1","emoji":"+1"}]}})");
  // Kept entries come first, followed by the rebuilt peer entries in roster order.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_errors(w, s.errors); }),
      R"({"errors":[)"
      R"({"id":"feature:camera","class":"feature","area":"camera","text":"Kamera: Zugriff verweigert.","peerId":null},)"
      R"({"id":"call","class":"callFatal","area":"join","text":"x","peerId":null},)"
      R"({"id":"peer:p2","class":"peer","area":"signaling",)"
      R"("text":"Die Verbindung zur Gegenseite konnte nicht hergestellt werden.","peerId":"p2"},)"
      R"({"id":"peer:p3","class":"peer","area":"signaling",)"
      R"("text":"Die Verbindung zur Gegenseite ist fehlgeschlagen.","peerId":"p3"}]})");
  // No recording round is set in this test, yet the section is still a complete object in the idle
  // state, not null.
  EXPECT_EQ(
      test::section_json([&](auto& w) { forms::write_recording_consent(w, s.recording_consent); }),
      R"({"recordingConsent":{"state":"idle","round":null,"consenters":[],"localNeedsAnswer":false,)"
      R"("mine":false,"initiatorName":null,"requestedAt":null,"stopReason":null}})");
}

// Phase and join state are separate decisions: phases 3 and 5 both show signaling as connected,
// but only 3 turns the join into a call and clears its error and key. The code and the awaited
// name stay in all four cases, as nobody has arrived.
TEST(SessionViewSnapshot, JoinSignalingAndConnectionFollowThePhase) {
  struct Case {
    const char* name;
    std::uint8_t phase;
    engine::ConnectionSummary connection;
    const char* join_signaling_status;
  };
  // With nobody else in the call: only the joined phase (3) makes it a call.
  const Case cases[] = {
      {"joined, direct", 3, engine::ConnectionSummary::Direct,
       R"({"join":{"state":"inCall","error":null,"errorCode":null,"code":"C","link":null,"waitingFor":"W",)"
       R"("doorChallengePending":false,"doorChallengeResponding":false,"doorChallengeFailed":false},)"
       R"("signaling":{"state":"connected","attempt":0},"status":{"connection":"privateP2P","reasons":[]}})"},
      {"connecting: join unchanged", 2, engine::ConnectionSummary::Connecting,
       R"({"join":{"state":"joining","error":"E","errorCode":"K","code":"C","link":null,"waitingFor":"W",)"
       R"("doorChallengePending":false,"doorChallengeResponding":false,"doorChallengeFailed":false},)"
       R"("signaling":{"state":"reconnecting","attempt":0},"status":{"connection":"connecting","reasons":[]}})"},
      {"gave up", 0, engine::ConnectionSummary::Offline,
       R"({"join":{"state":"joining","error":"E","errorCode":"K","code":"C","link":null,"waitingFor":"W",)"
       R"("doorChallengePending":false,"doorChallengeResponding":false,"doorChallengeFailed":false},)"
       R"("signaling":{"state":"offline","attempt":0},"status":{"connection":"offline","reasons":[]}})"},
      {"phase 5 shows connected but is not joined", 5, engine::ConnectionSummary::Relayed,
       R"({"join":{"state":"joining","error":"E","errorCode":"K","code":"C","link":null,"waitingFor":"W",)"
       R"("doorChallengePending":false,"doorChallengeResponding":false,"doorChallengeFailed":false},)"
       R"("signaling":{"state":"connected","attempt":0},"status":{"connection":"relayEncrypted","reasons":[]}})"},
  };
  // Each case gets a fresh snapshot, so a join that one case has moved to inCall cannot leak into
  // the next.
  for (const auto& c : cases) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    // Positional: state, error, error key, code, link, awaited name, then the three challenge
    // flags. A new field in the middle would shift the values after it.
    s.join = {forms::JoinState::Joining, "E", "K", "C", std::nullopt, "W", false, false, false};
    SessionView v;
    v.signaling_view = c.phase;
    v.connection = c.connection;
    apply_to_snapshot(s, v, std::nullopt);
    // The three writers share one object, so their call order has to match the order of the
    // sections in the expected text.
    EXPECT_EQ(test::section_json([&](auto& w) {
                forms::write_join(w, s.join);
                forms::write_signaling(w, s.signaling);
                forms::write_status(w, s.status);
              }),
              c.join_signaling_status)
        << c.name;
  }
}

// Arrival needs both a verified link and an open control channel. With an awaited contact set, the
// card contact must match it too; with none set, whoever arrives ends the wait.
TEST(SessionViewSnapshot, WaitingForClearsOnlyWhenTheAwaitedContactArrived) {
  struct Case {
    const char* name;
    std::optional<std::string> awaited;
    bool verified, control_open;
    bool cleared;
  };
  const Case cases[] = {
      {"anyone arrived", std::nullopt, true, true, true},
      {"the awaited contact arrived", "idA", true, true, true},
      {"someone else arrived", "idX", true, true, false},
      {"link up, control channel not yet", std::nullopt, true, false, false},
      {"control channel open, link not verified", std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    s.join.waiting_for = "Alice";
    SessionView v;
    auto p = participant("p1", "Alice");
    p.link_state = 1;
    p.verified = c.verified;
    p.control_open = c.control_open;
    p.card_contact = "idA";
    v.participants = {p};
    apply_to_snapshot(s, v, c.awaited);
    EXPECT_EQ(!s.join.waiting_for.has_value(), c.cleared) << c.name;
    // Expected in all five cases, also where the wait goes on: being in a call does not depend on
    // the awaited contact having arrived.
    EXPECT_EQ(s.join.state, forms::JoinState::InCall) << c.name;
  }
}

// Two independent rules share one table. Speaking while muted needs the mute and the hint
// together, and the picker stays open only while the own id is unchanged.
TEST(SessionViewSnapshot, SpeakingWhileMutedAndTheReactionPicker) {
  struct Case {
    const char* name;
    bool muted;
    std::uint8_t hint;
    const char* before_id;
    bool speaking_while_muted, picker_open;
  };
  const Case cases[] = {
      {"muted with the hint", true, 1, "me1", true, true},
      {"the hint without mute", false, 1, "me1", false, true},
      {"muted without the hint", true, 0, "me1", false, true},
      {"a new own id closes the picker", true, 1, "earlier", true, false},
  };
  for (const auto& c : cases) {
    auto s = state::AppSnapshot::make(core::Settings{}, "1", state::ShellInfo{});
    // The id from before the update; "earlier" differs from the "me1" in the view and so stands
    // for a different call.
    s.me.id = c.before_id;
    s.reactions.open = true;
    SessionView v;
    v.own_id = "me1";
    v.muted = c.muted;
    v.muted_speaking_hint = c.hint;
    apply_to_snapshot(s, v, std::nullopt);
    EXPECT_EQ(s.me.speaking_while_muted, c.speaking_while_muted) << c.name;
    EXPECT_EQ(s.reactions.open, c.picker_open) << c.name;
  }
}

TEST(SessionViewSnapshot, ColourIsTheByteSumOfTheIdModuloFour) {
  // The empty id sums to 0. For "p5" the sum is 112 + 53 = 165, which leaves 1, the same colour as
  // "p1". Bytes above 127 count as unsigned: 255 + 255 = 510 leaves 2, where signed values would
  // add up to -2.
  const std::pair<const char*, int> cases[] = {{"", 0},   {"a", 1},   {"p1", 1},
                                               {"p5", 1}, {"me1", 3}, {"\xff\xff", 2}};
  for (const auto& [id, colour] : cases) EXPECT_EQ(colour_of(id), colour) << id;
}

TEST(SessionViewSnapshot, AnOutgoingRequestMakesTheOfferPendingNotRequestable) {
  test::Fixture f(false);
  const auto now = Clock::time_point{} + 5s;
  SessionView v = three_way_view();
  PeerContacts contacts;
  contacts.peers["p1"] = PeerContact{std::nullopt, "idA", std::nullopt, false};
  // Without this entry p1 would be requestable, as in the three-way test. A request that is still
  // running, here until second 6 with now at 5, turns that into pending, and the two flags exclude
  // each other.
  contacts.outgoing["p1"] = DoorLinkRequest{7, now + 1s};
  contacts.outgoing["p2"] = DoorLinkRequest{8, now + 1s};  // not connected: never pending
  auto s = apply_session_view(
      *f.state, ViewContext{v, std::nullopt, contacts, JoinFlags{true, true, true}, now});
  // Asserted, not just expected, because the lines below index into the roster.
  ASSERT_EQ(s.roster.size(), 3u);
  EXPECT_TRUE(s.roster[0].door_offer_pending);
  EXPECT_FALSE(s.roster[0].door_offer_requestable);
  EXPECT_FALSE(s.roster[1].door_offer_pending);

  // Stored contacts are neither offered nor requestable; outside a call the join flags fall.
  contacts.peers["p1"].stored = true;
  contacts.outgoing.clear();
  // With nobody else present and phase 2 set below, nothing in the view makes this a call any
  // more.
  v.participants.clear();
  v.signaling_view = 2;
  // The first update left the join state at InCall, and phase 2 does not change the join state, so
  // it has to be put back by hand.
  f.state->update([](state::AppSnapshot& x) { x.join.state = forms::JoinState::Joining; });
  s = apply_session_view(*f.state,
                         ViewContext{v, std::nullopt, contacts, JoinFlags{true, true, true}, now});
  // All three flags were passed in as true, so each of them must have been dropped by the update.
  EXPECT_FALSE(s.join.door_challenge_pending || s.join.door_challenge_responding ||
               s.join.door_challenge_failed);
}

}  // namespace
}  // namespace qev::app::calls
