// The door exchange: a tender's door presence challenging a knocking visitor
// session and opening its answer, a session's own door request to a peer, a
// peer's challenge answered by a session, and the listener's own rules.
#include "fixture.hpp"
#include "qev/engine/door.hpp"
#include "qev/engine/door_listener.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

// The envelope as the relay hands it on: written and read again.
proto::Envelope over_wire(const proto::Envelope& env) {
  // Both steps have to succeed, since their results are dereferenced. A field lost in writing or
  // refused in reading shows up here, which handing over the object in memory would hide.
  auto json = env.to_json();
  EXPECT_TRUE(json);
  auto back = proto::Envelope::decode(*json);
  EXPECT_TRUE(back);
  return *back;
}

// Searches from the back for the newest envelope of the type and returns a copy, or nothing if
// none was sent. Callers dereference the result at once, so they call it after a status, event or
// count has shown that the envelope went out.
std::optional<proto::Envelope> last_of(const FakeClient& c, proto::EnvelopeType t) {
  auto all = c.sent_envelopes();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->type == t) return *it;
  return std::nullopt;
}

std::size_t count_of(const FakeClient& c, proto::EnvelopeType t) {
  auto all = c.sent_envelopes();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](auto& e) { return e.type == t; }));
}

// A door offer from `from` answering `challenge` with `answer`.
proto::Envelope offer_for(const proto::Envelope& challenge, const crypto::IdentityKey& from, std::string_view answer,
                          std::optional<std::array<std::uint8_t, 32>> other_nonce = std::nullopt) {
  // The challenge must carry its payload and its sender, as both are dereferenced here and below.
  auto nonce = *door_value(proto::decode_attempt_nonce(*challenge.doorChallenge));
  // Replaced before sealing and signing, so the offer is consistent in itself and differs from a
  // right answer only in belonging to another attempt.
  if (other_nonce) nonce = *other_nonce;
  // The answer is sealed to the key that came in the challenge, so it takes the challenger's
  // matching private half to open it.
  const auto recipient = *door_value(challenge.doorChallenge->recipient_key_bytes());
  auto sealed = crypto::seal_door_offer_payload(recipient, nonce, tavro::support::as_bytes(answer));
  EXPECT_TRUE(sealed);
  const std::string room = keys().room_id.str();
  // The signature covers the room, both ids, the nonce and the sealed bytes. The receiver is the
  // challenge's sender: an offer travels the opposite way to its challenge.
  auto sig = crypto::sign_door_offer(from, room, from.participant_id().view(), *challenge.from, nonce, sealed->enc,
                                     sealed->ciphertext);
  EXPECT_TRUE(sig);
  auto payload = proto::DoorOfferPayload::create(nonce, sealed->enc, sealed->ciphertext);
  return proto::Envelope::door_offer(room, from.participant_id().view(), *challenge.from, std::move(*payload),
                                     from.public_key().view(), sig->view());
}

// The listener on a fake connector: tests hand it lists and envelopes directly and read what it
// sent from the fake client.
struct Tender {
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::unique_ptr<DoorListener> listener;
  // The clock comes from outside so that a test can share one between the listener and a visitor
  // session; advancing it then ages both sides of the exchange together.
  explicit Tender(std::shared_ptr<EngineClock> clock) {
    auto made = DoorListener::connect(*connector, "wss://signal.example.test", kSecret, PresenceMode::Tender, "Owner",
                                      false, std::move(clock));
    EXPECT_TRUE(made);
    listener = std::move(*made);
    listener->resume();
  }
  proto::Participant participant() const { return *connector->first_participant(); }
  // Each Tender has its own connector and connects once, so client 0 is its listener's.
  FakeClient& client() const { return *connector->client(0); }
};

TEST(DoorRoundTrip, ATenderChallengesAKnockingVisitorAndOpensItsInviteCode) {
  Fixture visitor;
  Tender tender(visitor.clock);
  // Taken from the visitor's own connector and not built by hand, so the tender has to read the
  // display name as the session itself wrote it.
  const proto::Participant knocker = *visitor.connector->first_participant();
  const std::string tender_id = tender.listener->own_id();

  // The list has to contain the tender's own entry; a list without it is not taken and would
  // report no knock.
  auto knocks = tender.listener->on_presence(presence({tender.participant(), knocker}));
  ASSERT_TRUE(knocks);
  ASSERT_EQ(knocks->size(), 1u);
  // The name's bytes add up to 65 + 100 + 97 = 262, and 262 modulo 4 is 2.
  EXPECT_EQ((*knocks)[0], (KnockingContact{knocker.id, "Ada", static_cast<std::uint8_t>(('A' + 'd' + 'a') % 4)}));
  ASSERT_EQ(tender.listener->challenge(knocker.id, 77), DoorChallengeStatus::Sent);
  // The refused request 78 does not replace the first one: the invite below still carries 77.
  EXPECT_EQ(tender.listener->challenge(knocker.id, 78), DoorChallengeStatus::AlreadyPending);
  const auto challenge = over_wire(*last_of(tender.client(), proto::EnvelopeType::DoorChallenge));

  visitor.notice(e::Inbound{challenge});
  auto received = visitor.events->next_of<ev::DoorChallengeReceived>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->peer, tender_id);
  // The session gives a received challenge its own number, starting at 1, and an answer has to
  // name that number.
  EXPECT_EQ(received->challenge, 1u);

  const auto code = core::InviteCode::generate();
  ASSERT_TRUE(code);
  visitor.handle().send(cmd::RespondDoorChallenge{tender_id, code->str(), 1});
  auto answered = visitor.events->next_of<ev::DoorChallengeAnswered>();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->challenge, 1u);
  const auto offer = over_wire(*last_of(*visitor.client(), proto::EnvelopeType::DoorOffer));

  auto result = tender.listener->on_envelope(offer, tender.listener->now());
  auto* invite = std::get_if<DoorInvite>(&result);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->code, *code);
  EXPECT_EQ(invite->contact, knocker.id);
  EXPECT_EQ(invite->request, 77u);
  // Opening the offer finishes the attempt, so the listener has nothing pending any more.
  EXPECT_FALSE(tender.listener->has_pending());

  // The same challenge again is a replay: nothing is pending, so the next answer fails.
  visitor.notice(e::Inbound{challenge});
  // 2 is the number the replay would have had if it had been taken as a new challenge. The failure
  // repeats that number, and the count below stays at the one offer sent before.
  visitor.handle().send(cmd::RespondDoorChallenge{tender_id, code->str(), 2});
  auto failed = visitor.events->next_of<ev::DoorChallengeFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->challenge, 2u);
  EXPECT_EQ(count_of(*visitor.client(), proto::EnvelopeType::DoorOffer), 1u);
}

TEST(DoorRoundTrip, AnAnswerNeedsTheChallengesNumberAndComesBeforeItsDeadline) {
  Fixture visitor;
  Tender tender(visitor.clock);
  const proto::Participant knocker = *visitor.connector->first_participant();
  const std::string tender_id = tender.listener->own_id();
  // The tender has to read the visitor as a knocker first; the list holds its own entry as well,
  // without which it would not be taken.
  tender.listener->on_presence(presence({tender.participant(), knocker}));
  ASSERT_EQ(tender.listener->challenge(knocker.id, 1), DoorChallengeStatus::Sent);
  visitor.notice(e::Inbound{*last_of(tender.client(), proto::EnvelopeType::DoorChallenge)});
  ASSERT_TRUE(visitor.events->next_of<ev::DoorChallengeReceived>());

  // A wrong number fails and leaves the challenge; once its time is up the right one fails too.
  visitor.handle().send(cmd::RespondDoorChallenge{tender_id, "ABCD-EFGH-JKLM-NPQR-STUV", 9});
  // The failure is awaited before the clock moves, so it can only come from the wrong number and
  // not from the deadline.
  auto wrong = visitor.events->next_of<ev::DoorChallengeFailed>();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->challenge, 9u);
  visitor.advance(120s);
  visitor.handle().send(cmd::RespondDoorChallenge{tender_id, "ABCD-EFGH-JKLM-NPQR-STUV", 1});
  auto late = visitor.events->next_of<ev::DoorChallengeFailed>();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->challenge, 1u);
  // Neither failed answer put an offer on the wire.
  EXPECT_EQ(count_of(*visitor.client(), proto::EnvelopeType::DoorOffer), 0u);
}

// A session with one peer whose description is verified and whose key is pinned.
struct PeerDoor {
  // Declared before `other_id`, which is computed from it: members are initialised in the order of
  // their declaration.
  crypto::IdentityKey other = crypto::IdentityKey::generate();
  std::string other_id = other.participant_id().str();
  std::unique_ptr<Fixture> f;
  PeerDoor() {
    PeerSetup p = peer(other_id);
    p.verified = true;
    // The pinned key is the public half of `other`, the key that signs this peer's challenges and
    // offers in the tests below.
    p.pinned_key = other.public_key().str();
    f = std::make_unique<Fixture>(std::vector<PeerSetup>{p});
  }
  std::string own_id() const { return f->own_key->participant_id().str(); }
  // Lists the peer and waits until the session has read the list (commands and notices are separate queues).
  void list() {
    f->notice(e::Inbound{presence({listed(other_id, "Bo")})});
    // ASSERT_TRUE leaves the function with a plain return, so this one has to stay void.
    ASSERT_TRUE(f->events->view_where([&](const SessionView& v) {
      return std::any_of(v.participants.begin(), v.participants.end(), [&](auto& p) { return p.name == "Bo"; });
    }));
  }
};

TEST(DoorRequest, APeersOfferAnswersTheOneChallengeOfRepeatedRequests) {
  PeerDoor d;
  Fixture& f = *d.f;
  // Not in the roster yet: refused with the request's id.
  f.handle().send(cmd::RequestDoorOffer{d.other_id, 5});
  // The refusal is awaited before the peer is listed. Commands and notices are separate queues, so
  // otherwise the session could read the list first and accept request 5.
  auto refused = f.events->next_of<ev::DoorOfferFailed>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->request, 5u);

  d.list();
  f.handle().send(cmd::RequestDoorOffer{d.other_id, 6});
  // The second request joins the challenge that is already open and takes over its number: the
  // offer is reported with 7, not 6.
  f.handle().send(cmd::RequestDoorOffer{d.other_id, 7});
  // This can hold as soon as request 6 is handled; the count at the end of the test shows that
  // request 7 sent no second challenge.
  ASSERT_TRUE(eventually([&] { return count_of(*f.client(), proto::EnvelopeType::DoorChallenge) == 1; }));
  const auto challenge = over_wire(*last_of(*f.client(), proto::EnvelopeType::DoorChallenge));
  // The peer checks it as a challenge of the session it knows.
  const std::string own = d.own_id();
  // Seen from the peer's side, which receives the challenge and knows the same room id and bind
  // key as the session.
  DoorCheckContext c{0, 1, keys().room_id.view(), &keys().bind_key, d.other_id, own};
  EXPECT_TRUE(check_peer_door_challenge(challenge, c, f.own_key->public_key().view(), 0));
  // The same envelope fails against another public key, so the check depends on the key the peer
  // knows and not just on the one the envelope brings along.
  EXPECT_FALSE(check_peer_door_challenge(challenge, c, d.other.public_key().view(), 0));

  std::array<std::uint8_t, 32> other_nonce{};
  other_nonce.fill(3);
  const auto code = core::InviteCode::generate();
  ASSERT_TRUE(code);
  // The offer with the foreign nonce goes in first. That the right one is still accepted after it
  // shows that a mismatch does not use up the open challenge.
  f.notice(e::Inbound{over_wire(offer_for(challenge, d.other, code->grouped(), other_nonce))});
  f.notice(e::Inbound{over_wire(offer_for(challenge, d.other, code->grouped()))});
  auto got = f.events->next_of<ev::DoorOfferReceived>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, d.other_id);
  // The peer sent the grouped form, while the event carries the code's `str()` form: the session
  // reads the text as an invite code and writes it anew.
  EXPECT_EQ(got->offer, code->str());
  EXPECT_EQ(got->request, 7u);
  EXPECT_EQ(count_of(*f.client(), proto::EnvelopeType::DoorChallenge), 1u);
}

TEST(DoorRequest, APeersChallengeIsAnsweredWithAnOfferOnlyItsKeyOpens) {
  PeerDoor d;
  Fixture& f = *d.f;
  d.list();
  // The test plays the peer and keeps the whole pair, since it needs the private half to open the
  // session's answer.
  auto pair = crypto::DoorKeyPair::generate();
  ASSERT_TRUE(pair);
  std::array<std::uint8_t, 32> nonce{};
  nonce.fill(9);
  const std::string room = keys().room_id.str();
  // Signing takes the peer's identity key and the room's bind key and yields a signature and a
  // bind tag. Both go into the envelope, next to the same nonce and public key that were signed.
  auto signed_challenge = crypto::sign_door_challenge(d.other, keys().bind_key, room, d.other_id, d.own_id(), nonce,
                                                      pair->public_key());
  ASSERT_TRUE(signed_challenge);
  auto challenge = proto::Envelope::door_challenge(
      room, d.other_id, d.own_id(),
      proto::DoorChallengePayload::create(nonce, pair->public_key(), signed_challenge->bind_tag),
      d.other.public_key().view(), signed_challenge->signature.view());
  f.notice(e::Inbound{over_wire(challenge)});
  auto received = f.events->next_of<ev::DoorChallengeReceived>();
  ASSERT_TRUE(received);
  f.handle().send(cmd::RespondDoorChallenge{d.other_id, "ABCD-EFGH-JKLM-NPQR-STUV", received->challenge});
  ASSERT_TRUE(f.events->next_of<ev::DoorChallengeAnswered>());
  const auto offer = over_wire(*last_of(*f.client(), proto::EnvelopeType::DoorOffer));
  EXPECT_EQ(*offer.pubkey, f.own_key->public_key().str());
  const auto enc = *door_value(offer.doorOffer->enc_bytes());
  const auto ciphertext = *offer.doorOffer->ciphertext_bytes();
  // The ids stand the other way round than in the signed challenge, because the session is now the
  // sender. The nonce is still the challenge's, which ties the answer to it.
  EXPECT_TRUE(crypto::verify_door_offer(f.own_key->public_key(), room, d.own_id(), d.other_id, nonce, enc, ciphertext,
                                        *offer.sig));
  auto plain = crypto::open_door_offer_payload(*pair, nonce, enc, ciphertext);
  ASSERT_TRUE(plain);
  // The opened text is exactly what the command carried, dashes included.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), "ABCD-EFGH-JKLM-NPQR-STUV");
}

TEST(DoorListener, KnockersChatPresencesAndWhatIsNotTaken) {
  auto clock = std::make_shared<VirtualClock>();
  Tender tender(clock);
  auto& l = *tender.listener;
  const std::string a = crypto::IdentityKey::generate().participant_id().str();
  const std::string b = crypto::IdentityKey::generate().participant_id().str();
  const std::string c = crypto::IdentityKey::generate().participant_id().str();
  const auto own = tender.participant();
  const auto chat = listed(b, presence_payload(PresenceMode::Chat, false, "Bo"));
  const auto peek = listed(c, presence_payload(PresenceMode::Peek, false, "peek"));
  // Empties the event queue, so the counts below cover just what the lists cause.
  l.take_events();

  auto first = presence({own, listed(a, "Ann"), chat, peek});
  // The room id is put in lower case to show that the listener compares it without regard to case.
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& ch : first.roomId) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto knocks = l.on_presence(first);
  ASSERT_TRUE(knocks);
  // Of the four entries only Ann is a knocker: the listener's own entry, the chat presence and the
  // peek are left out.
  ASSERT_EQ(knocks->size(), 1u);
  EXPECT_EQ((*knocks)[0].id, a);
  EXPECT_EQ(l.knockers(), std::set<std::string>{a});
  auto events = l.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The event names the chat presence alone; neither the knocker nor the peek is part of this set.
  EXPECT_EQ(std::get<door_event::PresencesChanged>(events[0]).presences, std::set<std::string>{b});

  // Listed again: not reported again. Six entries are not read at all.
  EXPECT_TRUE(l.on_presence(first)->empty());
  // The listener, Ann, the chat, the peek, x and y make six entries. The empty optional says that
  // the list was not taken, unlike the empty vector above, which says that nobody new knocks.
  auto six = presence({own, listed(a, "Ann"), chat, peek, listed(pid(1), "x"), listed(pid(2), "y")});
  EXPECT_FALSE(l.on_presence(six));
  // A list without the listener ends a pending attempt.
  ASSERT_EQ(l.challenge(a, 4), DoorChallengeStatus::Sent);
  // Bo is listed as a chat presence and is no knocker. The answer is NotPossible and not
  // AlreadyPending, although the attempt with Ann is open.
  EXPECT_EQ(l.challenge(b, 5), DoorChallengeStatus::NotPossible);
  // The list is not taken as a source of knocks, yet it has an effect: the open attempt ends and
  // is reported through the events, not through this return value.
  EXPECT_FALSE(l.on_presence(presence({listed(a, "Ann")})));
  events = l.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<door_event::AttemptEnded>(events[1]).request, 4u);
  // A list without the listener does not count as one without the knocker; a list without it does.
  EXPECT_TRUE(l.on_presence(presence({own, listed(a, "Ann")}))->empty());
  EXPECT_TRUE(l.on_presence(presence({own}))->empty());
  // Ann is reported anew because the accepted list before this one no longer held her. Knocks are
  // thus told by comparison with the last accepted list, not with all earlier ones.
  EXPECT_EQ(l.on_presence(presence({own, listed(a, "Ann")}))->size(), 1u);
}

TEST(DoorListener, AnOfferForAnotherAttemptWaitsAndALateOneEndsTheAttempt) {
  auto clock = std::make_shared<VirtualClock>();
  Tender tender(clock);
  auto& l = *tender.listener;
  auto visitor = crypto::IdentityKey::generate();
  const std::string v = visitor.participant_id().str();
  l.on_presence(presence({tender.participant(), listed(v, "Vic")}));
  ASSERT_EQ(l.challenge(v, 3), DoorChallengeStatus::Sent);
  const auto challenge = *last_of(tender.client(), proto::EnvelopeType::DoorChallenge);
  std::array<std::uint8_t, 32> other{};
  // The nonce is not the attempt's, so the result is neither an invite nor an end, and the attempt
  // stays open for the right offer.
  auto result = l.on_envelope(offer_for(challenge, visitor, "ABCD-EFGH-JKLM-NPQR-STUV", other), l.now());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
  EXPECT_TRUE(l.has_pending());
  clock->advance(120s);
  // This offer has the right nonce and fails on time alone. The result names the contact and the
  // request, so the caller can tell which attempt is over.
  result = l.on_envelope(offer_for(challenge, visitor, "ABCD-EFGH-JKLM-NPQR-STUV"), l.now());
  auto* ended = std::get_if<door_event::AttemptEnded>(&result);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->contact, v);
  EXPECT_EQ(ended->request, 3u);
  // Expired challenges go quietly before a new one is sent.
  ASSERT_EQ(l.challenge(v, 4), DoorChallengeStatus::Sent);
  clock->advance(120s);
  // An attempt still open would give AlreadyPending, as in the round trip above; Sent shows that
  // the expired one was dropped on the way.
  EXPECT_EQ(l.challenge(v, 5), DoorChallengeStatus::Sent);
  // Cancelling takes the contact together with the number of the current request, 5 and no longer
  // 4.
  EXPECT_TRUE(l.cancel_challenge(v, 5));
  EXPECT_FALSE(l.has_pending());
  // A dropped listener leaves its room.
  auto client = tender.connector->client(0);
  tender.listener.reset();
  const auto calls = client->log();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "leave"), calls.end());
}

TEST(DoorPeek, ThePresenceListTellsTheOwnersStatus) {
  auto clock = std::make_shared<VirtualClock>();
  FakeConnector connector;
  auto made = DoorListener::connect(connector, "wss://signal.example.test", kSecret, PresenceMode::Peek, "peek", false,
                                    clock);
  ASSERT_TRUE(made);
  // Reading a status does not change the listener, so a single one serves all cases in any order.
  const DoorListener& l = **made;
  const auto own = *connector.first_participant();
  const auto tender = [](int n, bool dnd) { return listed(pid(n), presence_payload(PresenceMode::Tender, dnd, "Ann")); };
  const auto person = listed(pid(3), "Bo");
  // Sealed for another room, a legacy id and upper-case hex never count.
  auto foreign = listed(pid(4), "Cy");
  // Only the key belongs to another room; the associated data fits the entry's id. The entry thus
  // fails because its name cannot be opened with this room's key.
  foreign.displayName = crypto::seal_text("Cy", crypto::RoomKeys::derive("ZZZZ-EFGH-JKLM-NPQR-STUV").seal_key,
                                          tavro::support::as_bytes(std::string(crypto::labels::kDisplayNamePrefix) + pid(4)))
                            ->str();
  const auto legacy = listed("0123456789", "Di");
  auto upper = pid(5);
  // A single upper-case letter is enough to keep the entry from counting.
  upper[31] = 'B';
  const auto shouting = listed(upper, "Ed");
  const auto other_peek = listed(pid(6), presence_payload(PresenceMode::Peek, false, "peek"));
  const auto chat = listed(pid(7), presence_payload(PresenceMode::Chat, false, "Fay"));
  struct Case {
    const char* what;
    std::vector<proto::Participant> list;
    // Empty means that the list is not used at all, which differs from Away, the answer of a valid
    // list with nobody in it who counts.
    std::optional<ContactStatus> status;
  };
  // The rows fix the precedence: Dnd before Available, Available before Busy, and Away when
  // nothing counts. The position in the list does not matter, as the row with the person in front
  // shows. Five entries are still read; six are not, and neither is a list that lacks the peek's
  // own entry.
  const std::vector<Case> cases = {
      {"tender", {own, tender(1, false)}, ContactStatus::Available},
      {"tender and person", {person, own, tender(1, false)}, ContactStatus::Available},
      {"do not disturb wins", {own, tender(1, false), tender(2, true)}, ContactStatus::Dnd},
      {"person", {own, person, other_peek, chat}, ContactStatus::Busy},
      {"nobody readable", {own, foreign, legacy, shouting, other_peek}, ContactStatus::Away},
      {"without the peek", {tender(1, false), person}, std::nullopt},
      {"six entries", {own, tender(1, false), person, foreign, other_peek, chat}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = presence(c.list);
    EXPECT_EQ(l.room_status(env), c.status) << c.what;
    for (char& ch : env.roomId) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(l.room_status(env), c.status) << c.what << " (room in lower case)";
  }
}

TEST(DoorState, KeepsFiveEndedChallengesOnePerParticipant) {
  DoorState s;
  for (int i = 0; i < 7; ++i) {
    // `i % 6` gives p0 to p5 and then p0 once more for number 6.
    s.set_pending({"c" + std::to_string(i), "", "p" + std::to_string(i % 6), static_cast<std::uint64_t>(i), 0});
    s.clear_challenge();
  }
  // The newest entry stands in front. Of the numbers 0 to 6, the five kept are 6, 5, 4, 3 and 2,
  // so index 0 holds 6 and index 4 holds 2.
  ASSERT_EQ(s.history().size(), 5u);
  EXPECT_EQ(s.history()[0].number, 6u);  // p0 again: its older entry went
  EXPECT_EQ(s.history()[4].number, 2u);
  s.set_pending({"x", "", "p9", 9, 10});
  // The challenge was set at time 10 and lasts 25 seconds. One tick before that end it is still
  // pending; at the end itself it is gone.
  s.expire_challenge(10 + 25 * session::kSecond - 1);
  EXPECT_TRUE(s.pending());
  s.expire_challenge(10 + 25 * session::kSecond);
  EXPECT_FALSE(s.pending());
  s.set_pending({"y", "", "p9", 10, 0});
  // A wrong id leaves the pending challenge in place, so the right one can still be taken after
  // it.
  EXPECT_FALSE(s.take_challenge("x"));
  EXPECT_TRUE(s.take_challenge("y"));
  // Number 9 is the expired challenge, so expiry moves a challenge into the history. The taken
  // one, number 10, is not entered there, or it would stand in front.
  EXPECT_EQ(s.history()[0].number, 9u);
}

}  // namespace
}  // namespace qev::engine::testing
