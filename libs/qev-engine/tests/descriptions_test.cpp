// Offers, answers and candidates from the signaling server: who may send them,
// how a refusal is reported, the key pins of a long session and the envelopes
// held until their sender is a peer.
#include "fixture.hpp"
#include "session_descriptions.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;
using crypto::SignatureError;

constexpr std::string_view kSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";

// A remote participant with a key of its own; its id is derived from the key.
struct Remote {
  // The key is declared before the id and so is built first, which the id needs as it is computed
  // from it.
  explicit Remote(int n) : key(crypto::IdentityKey::from_seed(seed(n))), id(key.participant_id().str()) {}
  // The number's high byte goes into the first place and its low byte into the rest: 1 and 257
  // share the low byte and still give different seeds.
  static std::array<std::uint8_t, 32> seed(int n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(static_cast<std::uint8_t>(n));
    s[0] = static_cast<std::uint8_t>(n >> 8);
    return s;
  }
  crypto::IdentityKey key;
  std::string id;
};

// The signature is made over the room keys, the receiver, the kind and the text, so a test spoils
// an envelope by changing a part after this returns. Any kind but Answer is signed as an Offer.
proto::Envelope offer(const Remote& from, const std::string& to, std::string_view sdp = kSdp,
                      proto::DescriptionKind kind = proto::DescriptionKind::Offer) {
  const auto ck = kind == proto::DescriptionKind::Answer ? crypto::DescriptionKind::Answer : crypto::DescriptionKind::Offer;
  auto s = crypto::sign_description(from.key, keys(), to, ck, sdp);
  return proto::Envelope::description(kind, keys().room_id.view(), from.id, to, sdp, s.pubkey.view(), s.sig.view());
}

proto::Envelope candidate(const std::string& from, const std::string& to, std::string line) {
  return proto::Envelope::ice(keys().room_id.view(), from, to, proto::IceCandidate{std::move(line), "0", 0});
}

// What a link was handed: descriptions and candidates, in order.
std::vector<session::RemoteDescriptionRecord> descriptions(const FakeLink& link) {
  std::vector<session::RemoteDescriptionRecord> out;
  link.each([&](const PeerCommand& c) {
    if (auto* l = std::get_if<peer_cmd::Link>(&c))
      if (auto* d = std::get_if<session::PeerCommand::RemoteDescription>(&l->command.value)) out.push_back(d->record);
  });
  return out;
}

std::vector<proto::IceCandidate> candidates(const FakeLink& link) {
  std::vector<proto::IceCandidate> out;
  link.each([&](const PeerCommand& c) {
    if (auto* l = std::get_if<peer_cmd::Link>(&c))
      if (auto* d = std::get_if<session::PeerCommand::RemoteCandidate>(&l->command.value)) out.push_back(d->candidate);
  });
  return out;
}

// The link the session started last for `id`.
std::shared_ptr<FakeLink> link_of(Fixture& f, const std::string& id) {
  // The loop runs on past a match, so the last start wins; the result is null until the session
  // has started a link for the id, and callers wait for that.
  std::shared_ptr<FakeLink> link;
  for (const auto& s : f.starter->started())
    if (s.peer == id) link = s.link;
  return link;
}

// The session's own id is known once it has handed its participant to the connector, hence the
// wait; the optional must hold a value when it is dereferenced.
std::string own_id(Fixture& f) {
  EXPECT_TRUE(eventually([&] { return f.connector->first_participant().has_value(); }));
  return f.connector->first_participant()->id;
}

// The view once the session has handled everything sent before: a presence
// that lists a bystander is the marker.
std::shared_ptr<const SessionView> view_after_turns(Fixture& f) {
  // The counter is static so that each call lists an id no earlier view contains; a repeated id
  // could match an old view and end the wait too soon.
  static int marker = 100;
  const std::string id = pid(++marker);
  // The list names the marker alone. Since two lists in a row without a participant make it leave,
  // a test that still needs its peer should not call this twice in a row.
  f.notice(e::Inbound{presence({listed(id, "Marker")})});
  auto v = f.events->view_where([&](const SessionView& v) {
    return std::any_of(v.participants.begin(), v.participants.end(),
                       [&](const ParticipantView& p) { return p.id == id; });
  });
  EXPECT_TRUE(v);
  return v ? v : std::make_shared<const SessionView>();
}

CounterValues counters_after_turns(Fixture& f) { return view_after_turns(f)->counters; }

// Only Replayed maps to no fault. A changed identity and a full pin table have faults of their own
// and do not read as a bad signature.
TEST(DescriptionFault, OnlyARealSignatureFailureReadsAsTampering) {
  const std::vector<std::pair<SignatureError, std::optional<PeerFault>>> table{
      {SignatureError::Replayed, std::nullopt},
      {SignatureError::Unsigned, PeerFault::SdpUnsigned},
      {SignatureError::BadKey, PeerFault::SdpSignatureInvalid},
      {SignatureError::BadSignatureText, PeerFault::SdpSignatureInvalid},
      {SignatureError::BadSignature, PeerFault::SdpSignatureInvalid},
      {SignatureError::WrongSigner, PeerFault::SdpSignatureInvalid},
      {SignatureError::IdentityChanged, PeerFault::IdentityChanged},
      {SignatureError::PinsFull, PeerFault::IdentityPinsFull},
  };
  for (const auto& [error, fault] : table) EXPECT_EQ(impl::description_fault(error), fault) << crypto::text(error);
}

TEST(RemoteDescriptions, RefusalsOfAConnectingPeerAreReportedWithTheirCode) {
  const Remote a(1), b(2);
  Fixture f({peer(a.id)});
  const std::string own = own_id(f);
  struct Case {
    std::string name;
    std::function<void(proto::Envelope&)> spoil;
    PeerFault fault;
  };
  const std::vector<Case> cases{
      {"no signature", [](proto::Envelope& e) { e.sig.reset(); }, PeerFault::SdpUnsigned},
      {"empty signature", [](proto::Envelope& e) { e.sig = ""; }, PeerFault::SdpUnsigned},
      {"malformed signature", [](proto::Envelope& e) { e.sig = "AAAA"; }, PeerFault::SdpSignatureInvalid},
      {"changed description", [](proto::Envelope& e) { *e.sdp += "a=x\r\n"; }, PeerFault::SdpSignatureInvalid},
      {"key of another participant",
       [&](proto::Envelope& e) {
         // b signs a statement that names a as its sender.
         const std::string statement = crypto::description_signature_message(
             keys(), a.id, own, crypto::DescriptionKind::Offer, *e.sdp, b.key.public_key().view());
         // The signature of b is genuine and fits the enclosed key; the refusal rests on the
         // sender id, which is derived from the key of a and does not match that of b.
         e.pubkey = b.key.public_key().str();
         e.sig = crypto::SignatureText::encode(b.key.sign(tavro::support::as_bytes(statement))).str();
       },
       PeerFault::SdpSignatureInvalid},
  };
  std::uint64_t refused = 0;
  // Each case signs a text of its own, so that no envelope can pass for a repeat of an earlier
  // one, which would be counted elsewhere and raise no fault.
  for (const auto& c : cases) {
    auto env = offer(a, own, "v=0 " + c.name);
    c.spoil(env);
    f.notice(e::Inbound{env});
    auto fault = f.events->next_of<ev::PeerFault>();
    ASSERT_TRUE(fault) << c.name;
    EXPECT_EQ(fault->peer, a.id) << c.name;
    EXPECT_EQ(fault->fault, static_cast<std::uint8_t>(c.fault)) << c.name;
    ++refused;
  }
  EXPECT_EQ(descriptions(*f.links[0]).size(), 0u);
  const auto counters = counters_after_turns(f);
  // Counter 2 counts the refused descriptions. Counter 3 covers refusals of an established peer,
  // which raise no event, so it stays 0 while this peer is still connecting.
  EXPECT_EQ(counters[2], refused);
  EXPECT_EQ(counters[3], 0u);

  // A valid description afterwards clears the description fault and reaches the link.
  f.notice(e::Inbound{offer(a, own)});
  auto v = f.events->view_where([&](const SessionView& v) {
    for (const auto& p : v.participants)
      if (p.id == a.id) return p.verified && p.fault == kNoFault;
    return false;
  });
  ASSERT_TRUE(v);
  const auto handed = descriptions(*f.links[0]);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].sender, a.id);
  EXPECT_EQ(handed[0].sdp, kSdp);
  EXPECT_EQ(handed[0].key, a.key.public_key().str());
  EXPECT_EQ(handed[0].kind, proto::DescriptionKind::Offer);
}

TEST(RemoteDescriptions, ReplaysAndRefusalsOfAnEstablishedPeerAreOnlyCounted) {
  const Remote a(1);
  PeerSetup established = peer(a.id);
  established.link_state = 1;
  Fixture f({established});
  const std::string own = own_id(f);
  f.notice(e::Inbound{offer(a, own)});
  f.notice(e::Inbound{offer(a, own)});  // the same offer again: a replay
  f.notice(e::Inbound{offer(a, own, kSdp, proto::DescriptionKind::Answer)});  // same text, other kind: no replay
  auto spoiled = offer(a, own, "v=0 later");
  spoiled.sig.reset();
  f.notice(e::Inbound{spoiled});
  const auto counters = counters_after_turns(f);
  // Of the four envelopes the first offer and the answer reach the link. The repeat raises counter
  // 1, and the unsigned one raises counters 2 and 3.
  EXPECT_EQ(counters[1], 1u);
  EXPECT_EQ(counters[2], 1u);
  EXPECT_EQ(counters[3], 1u);
  EXPECT_EQ(descriptions(*f.links[0]).size(), 2u);
  for (const auto& event : f.events->seen_) EXPECT_FALSE(std::holds_alternative<ev::PeerFault>(event));
}

TEST(RemoteDescriptions, MisaddressedEnvelopesAreCountedAndNeitherHeldNorVerified) {
  const Remote a(1);
  Fixture f({peer(a.id)});
  const std::string own = own_id(f);
  std::string upper = a.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto from_upper = offer(a, own);
  // Changed after signing, the sender would fail verification too. Counter 2 at 0 shows that the
  // sender's id is checked first and that its case matters.
  from_upper.from = upper;
  f.notice(e::Inbound{offer(a, pid(7))});  // meant for someone else
  f.notice(e::Inbound{from_upper});
  f.notice(e::Inbound{candidate(a.id, pid(7), "candidate:1 1 udp 1 10.0.0.1 5000 typ host ufrag x")});
  const auto counters = counters_after_turns(f);
  EXPECT_EQ(counters[4], 3u);
  EXPECT_EQ(counters[2], 0u);
  EXPECT_EQ(f.links[0]->size(), 0u);
}

TEST(RemoteCandidates, ReachTheLinkAndAMissingUfragIsCounted) {
  const Remote a(1);
  Fixture f({peer(a.id)});
  const std::string own = own_id(f);
  f.notice(e::Inbound{candidate(a.id, own, "candidate:1 1 udp 1 10.0.0.1 5000 typ host ufrag abc")});
  // A candidate without a ufrag is counted and passed on all the same, so both lines arrive.
  f.notice(e::Inbound{candidate(a.id, own, "candidate:2 1 udp 1 10.0.0.1 5001 typ weird")});
  const auto counters = counters_after_turns(f);
  EXPECT_EQ(counters[8], 1u);
  EXPECT_EQ(candidates(*f.links[0]).size(), 2u);
}

TEST(KeyPins, ASixtyFifthParticipantOfOneSessionStillConnects) {
  Fixture f;
  const std::string own = own_id(f);
  // Each round pins one key: the participant is listed, sends an offer and leaves before the next
  // comes. At the 65th the table holds 64 pins, and one of a departed participant makes room.
  for (int n = 1; n <= 65; ++n) {
    const Remote r(n);
    f.notice(e::Inbound{presence({listed(r.id, "P")})});
    f.notice(e::Inbound{offer(r, own)});
    // Left out of two lists in a row, the participant leaves.
    f.notice(e::Inbound{presence({listed(own, "Me")})});
    f.notice(e::Inbound{presence({listed(own, "Me")})});
  }
  ASSERT_TRUE(eventually([&] { return f.starter->count() == 65; }));
  // A description on the last link proves that the newcomer's offer was accepted, not merely that
  // its link was started.
  auto last = f.starter->started().back();
  ASSERT_TRUE(eventually([&] { return descriptions(*last.link).size() == 1; }));
  auto v = view_after_turns(f);
  EXPECT_EQ(v->pinned_keys, 64u);
  EXPECT_EQ(v->counters[2], 0u);
  for (const auto& event : f.events->seen_) EXPECT_FALSE(std::holds_alternative<ev::PeerFault>(event));
}

TEST(KeyPins, WithSixtyFourPresentParticipantsANewcomerIsRefusedForThatReason) {
  std::vector<PeerSetup> setups;
  std::vector<Remote> remotes;
  // All 65 are peers from the start and stay, so no pin belongs to someone who left and none may
  // be dropped for the newcomer.
  for (int n = 1; n <= 65; ++n) {
    remotes.emplace_back(n);
    setups.push_back(peer(remotes.back().id));
  }
  Fixture f(setups);
  const std::string own = own_id(f);
  for (int n = 0; n < 64; ++n) f.notice(e::Inbound{offer(remotes[n], own)});
  f.notice(e::Inbound{offer(remotes[64], own)});
  // The first fault to arrive must name the 65th peer, so the 64 offers before it passed without
  // one.
  auto fault = f.events->next_of<ev::PeerFault>();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->peer, remotes[64].id);
  EXPECT_EQ(fault->fault, static_cast<std::uint8_t>(PeerFault::IdentityPinsFull));  // not a signature failure
}

TEST(HeldEnvelopes, AreReplayedOnceAfterPresenceAndNeverHeldTwice) {
  const Remote a(1);
  Fixture f;
  const std::string own = own_id(f);
  // The sender is not a peer yet, so this candidate and the offer after it wait, and each raises
  // counter 4.
  f.notice(e::Inbound{candidate(a.id, own, "candidate:1 1 udp 1 10.0.0.1 5000 typ host ufrag abc")});
  f.notice(e::Inbound{offer(a, own)});
  // Listed without a link yet? The presence itself starts the link, then replays.
  f.notice(e::Inbound{presence({listed(a.id, "Ada")})});
  ASSERT_TRUE(eventually([&] { return f.starter->count() == 1; }));
  auto link = f.starter->started()[0].link;
  ASSERT_TRUE(eventually([&] { return descriptions(*link).size() == 1; }));
  EXPECT_EQ(candidates(*link).size(), 1u);
  // Held in arrival order: the candidate first.
  std::vector<std::size_t> kinds;
  link->each([&](const PeerCommand& c) {
    if (auto* l = std::get_if<peer_cmd::Link>(&c)) kinds.push_back(l->command.value.index());
  });
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], 1u);  // RemoteCandidate before RemoteDescription (0)
  EXPECT_EQ(kinds[1], 0u);

  // A second list with the same participant must find nothing left to replay. The offer sent once
  // more is a replay because the held one was verified when it was handed on.
  f.notice(e::Inbound{presence({listed(a.id, "Ada")})});
  f.notice(e::Inbound{offer(a, own)});  // the same offer from the server again
  const auto counters = counters_after_turns(f);
  EXPECT_EQ(descriptions(*link).size(), 1u);
  EXPECT_EQ(counters[4], 2u);  // both held envelopes, once each
  EXPECT_EQ(counters[1], 1u);  // the repeated offer is a replay
}

TEST(HeldEnvelopes, GoAfterFiveSecondsAndTheOldestGivesWayBeyondSixtyFour) {
  const Remote a(1), b(2);
  // A door challenge due with the held offer shows when the tick has run.
  PeerSetup witness = peer(pid(80));
  witness.challenge = PendingDoorChallenge{};
  witness.challenge->deadline = 5 * session::kSecond;
  Fixture f({witness});
  const std::string own = own_id(f);
  f.notice(e::Inbound{offer(a, own)});
  // Waiting for the marker makes sure that the offer is held before the clock moves; otherwise its
  // five seconds could start after the advance and it would still be there for the presence below.
  EXPECT_EQ(counters_after_turns(f)[4], 1u);
  f.advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.events->next_of<ev::DoorChallengeClosed>());
  // The loop sends 65 candidates, 0 to 64, one more than may be held.
  for (int i = 0; i <= 64; ++i)
    f.notice(e::Inbound{candidate(b.id, own, fmt::format("candidate:{} 1 udp 1 10.0.0.1 5000 typ host ufrag u", i))});
  f.notice(e::Inbound{presence({listed(a.id, "Ada"), listed(b.id, "Bo")})});
  ASSERT_TRUE(eventually([&] { return link_of(f, a.id) && link_of(f, b.id); }));
  const auto link_a = link_of(f, a.id), link_b = link_of(f, b.id);
  ASSERT_TRUE(eventually([&] { return candidates(*link_b).size() == 64; }));
  // The space after the number belongs to the comparison: without it candidate 10 would match as
  // well.
  EXPECT_EQ(candidates(*link_b)[0].sdp.substr(0, 12), "candidate:1 ");  // candidate 0 gave way
  EXPECT_EQ(descriptions(*link_a).size(), 0u);  // expired before the presence
}

}  // namespace
}  // namespace qev::engine::testing
