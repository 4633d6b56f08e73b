// Peer reports and data-channel intake: stale reports, the effect of each
// kind, rate windows and strikes, hostile frames, and the control messages
// the session handles itself.
#include "fixture.hpp"
#include "qev/core/invite.hpp"
#include "qev/crypto/statements.hpp"
#include "qev/engine/presence.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

// Drives a real session through a fake link starter and a fake clock: Bench pushes reports as a
// peer's link would, and the tests read the outcome from views, counters, events and the commands
// posted back to the link. Handling is asynchronous, so a test first sends a marker report and
// waits for it to show in a view before it checks what came earlier. The last test stands apart
// and checks how link reports translate into these peer events.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string encoded(proto::CtlBody body) { return proto::CtlMessage{std::move(body)}.encode().value(); }

// One session with one listed peer `a` whose link the test drives.
struct Bench {
  // In contact chat the listed name is a presence payload instead of the plain name.
  explicit Bench(bool contact_chat = false)
      : f({}, [contact_chat](SessionConfig& c) { c.contact_chat = contact_chat; }) {
    const std::string name = contact_chat ? presence_payload(PresenceMode::Chat, false, "Ada") : "Ada";
    f.notice(e::Inbound{presence({listed(a, name)})});
    // `link` and `send` index the first started link, so nothing may be sent before the starter
    // has one.
    EXPECT_TRUE(eventually([&] { return f.starter->count() == 1; }));
  }
  FakeLink& link() { return *f.starter->started().at(0).link; }
  // Without `at` the report carries the bench's `epoch`; incarnation 1 is the link under test. A
  // failed assertion here returns from this helper only, so the calling test goes on.
  void send(PeerEventKind kind, std::optional<std::uint32_t> at = {}, std::uint64_t incarnation = 1) {
    std::lock_guard lock(f.starter->mu);
    ASSERT_TRUE(f.starter->senders.at(0).push(PeerEvent{a, incarnation, at.value_or(epoch), std::move(kind)}));
  }
  void ctl(std::string_view text) { send(peer_ev::Message{bytes(text), false, ChannelKind::Ctl, gate}); }
  // Every report sent before has been handled once the marker is in a view.
  const ParticipantView marked(std::uint8_t marker) {
    // The quality value doubles as the marker. Use a new one for each call within a bench, or the
    // view of an earlier call could already satisfy the wait.
    send(peer_ev::Quality{marker});
    auto v = f.events->view_where([&](const SessionView& v) { return of(v) && of(v)->quality == marker; });
    EXPECT_TRUE(v);
    // Returns a copy, as `of` points into a view that ends with this function. After a timeout the
    // test is marked failed and gets a default view.
    return v ? *of(*v) : ParticipantView{};
  }
  // Null if the peer is not listed; the pointer is good only as long as `v` lives.
  const ParticipantView* of(const SessionView& v) const {
    for (const auto& p : v.participants)
      if (p.id == a) return &p;
    return nullptr;
  }
  // Control messages of kind T the session posted to the link.
  template <class T>
  std::size_t sent() {
    std::size_t n = 0;
    link().each([&](const PeerCommand& c) {
      auto* m = std::get_if<peer_cmd::SendControlMessage>(&c);
      if (m && std::holds_alternative<T>(m->message.body)) ++n;
    });
    return n;
  }
  // The tests use 4 for messages after the close, 5 for those refused by the rate window, 6 for
  // malformed ones and 7 for unknown kinds.
  std::uint64_t counter(std::size_t i) { return (*f.handle().counters())[i].load(); }
  // Looks only at events already collected and does not wait, so call it after `marked` or
  // `next_of`.
  std::size_t faults(std::uint8_t code) {
    std::size_t n = 0;
    for (const auto& ev : f.events->seen_)
      if (auto* p = std::get_if<ev::PeerFault>(&ev); p && p->peer == a && p->fault == code) ++n;
    return n;
  }

  Fixture f;
  std::string a = pid(1);
  // Shared with the session through each message; it turns true when remote input has to stop.
  ControlGate gate = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t epoch = 0;  // of the reports sent without one
};

TEST(PeerEvents, ReportsOfAnEarlierLinkOrConnectionAreDropped) {
  Bench b;
  b.send(peer_ev::SelectedPath{1}, 2);
  b.send(peer_ev::SelectedPath{0}, 1);     // an earlier connection
  b.send(peer_ev::SelectedPath{0}, 2, 7);  // another link
  // The epoch is newer here, but a foreign incarnation is enough to drop the report.
  b.send(PeerEventKind{peer_ev::Fault{5}}, 3, 7);
  // The marker needs the newest epoch as well, or it would be dropped as stale and the wait would
  // time out.
  b.epoch = 2;
  const auto v = b.marked(9);
  EXPECT_EQ(v.link_detail, 1);
  EXPECT_EQ(v.fault, kNoFault);
}

TEST(PeerEvents, FaultsClearByTheirGroupAndResetUnverifies) {
  Bench b;
  b.send(peer_ev::Fault{3});
  EXPECT_EQ(b.marked(1).fault, 3);
  b.send(peer_ev::LinkState{1});  // a new connection clears a connection fault
  auto v = b.marked(2);
  EXPECT_EQ(v.fault, kNoFault);
  EXPECT_EQ(v.link_state, 1);
  b.send(peer_ev::Fault{2});
  // The link leaves state 1 and returns to it, so this counts as a new connection, like the one
  // that cleared fault 3.
  b.send(peer_ev::LinkState{2});
  b.send(peer_ev::LinkState{1});  // ... but not an identity fault
  EXPECT_EQ(b.marked(3).fault, 2);
  b.send(peer_ev::Verified{"key"});  // which a verified description clears
  v = b.marked(4);
  EXPECT_EQ(v.fault, kNoFault);
  EXPECT_TRUE(v.verified);
  b.send(peer_ev::Reset{});
  EXPECT_FALSE(b.marked(5).verified);
  // Clearing a fault in the view does not take back its event, and each fault was announced once.
  EXPECT_EQ(b.faults(3), 1u);
  EXPECT_EQ(b.faults(2), 1u);
}

TEST(PeerEvents, AfterCloseOnlyClosingReportsApply) {
  Bench b;
  b.send(peer_ev::ChannelState{ChannelKind::Ctl, true});
  EXPECT_TRUE(b.marked(1).control_open);
  b.send(peer_ev::Closed{});
  b.send(peer_ev::Quality{2});
  b.ctl(encoded(proto::Speaking{true}));
  b.send(peer_ev::ChannelState{ChannelKind::Ptr, false});  // still applied: marks the view
  // A marker cannot be used after the close, since quality reports are ignored by then; the count
  // of the late message serves instead. The dropped quality report does not add to it.
  auto v = b.f.events->view_where([](const SessionView& v) { return v.counters[4] == 1; });
  ASSERT_TRUE(v);
  const auto* p = b.of(*v);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->control_open);
  EXPECT_EQ(p->quality, 1);
  EXPECT_FALSE(p->speaking);
}

TEST(Intake, RateWindowStrikesCloseThePeerOnce) {
  Bench b;
  const std::string on = encoded(proto::Speaking{true});
  // The clock stands still, so all 100 messages fall into one window.
  for (int i = 0; i < 100; ++i) b.ctl(on);
  // The 30 of the window are delivered, the other 70 refused.
  ASSERT_TRUE(eventually([&] { return b.counter(5) == 70; }));
  EXPECT_TRUE(b.gate->load());  // a refused control message stops remote input
  b.f.clock->advance(1s);
  // A new window has room for these 29 frames. Binary data on this channel is malformed, so each
  // one is a strike, and 70 refused plus 29 malformed make 99.
  for (int i = 0; i < 29; ++i) b.send(peer_ev::Message{bytes(on), true, ChannelKind::Ctl, b.gate});
  b.marked(1);
  EXPECT_EQ(b.counter(6), 29u);
  EXPECT_EQ(b.faults(6), 0u);  // 99 strikes within 10 s
  EXPECT_EQ(b.link().count<peer_cmd::ClosePeerLink>(), 0u);

  // Still within the window of 30, this is the 100th strike, which raises fault 6 and closes the
  // link.
  b.send(peer_ev::Message{bytes("{"), false, ChannelKind::Ctl, b.gate});
  ASSERT_TRUE(b.f.events->next_of<ev::PeerFault>());
  EXPECT_EQ(b.faults(6), 1u);
  EXPECT_EQ(b.link().count<peer_cmd::ClosePeerLink>(), 1u);
  // Messages that arrive after the close are merely counted and add no strike to a peer that is
  // already gone.
  b.ctl(on);
  EXPECT_TRUE(eventually([&] { return b.counter(4) == 1; }));
}

TEST(Intake, StrikesOlderThanTenSecondsLapse) {
  Bench b;
  // 30 of these are read and found malformed and 69 are refused, which makes 99 strikes, one short
  // of the limit.
  for (int i = 0; i < 99; ++i) b.send(peer_ev::Message{bytes("x"), false, ChannelKind::Ctl, b.gate});
  b.marked(1);
  // Exactly ten seconds is already enough for the old strikes to lapse, so the next bad frame is
  // the first strike again and not the 100th.
  b.f.clock->advance(10s);
  b.send(peer_ev::Message{bytes("x"), false, ChannelKind::Ctl, b.gate});
  b.marked(2);
  EXPECT_EQ(b.counter(6), 31u);  // 30 within the first window, 69 refused
  EXPECT_EQ(b.counter(5), 69u);
  EXPECT_EQ(b.faults(6), 0u);
}

TEST(Intake, HostileFramesFailCleanly) {
  Bench b;
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string huge = R"({"t":"speaking","on":true,"x":")" + std::string(20000, 'a') + "\"}";
  struct Row {
    std::string name;
    ChannelKind kind;
    bool binary;
    std::string frame;
    bool gate;
    // An index into the session's counters, not an amount.
    std::size_t counter;  // raised by one; 0 for none
  };
  const std::vector<Row> rows{
      {"binary ctl", ChannelKind::Ctl, true, encoded(proto::Speaking{true}), true, 6},
      {"broken json", ChannelKind::Ctl, false, "{\"t\":", true, 6},
      {"oversized", ChannelKind::Ctl, false, huge, true, 6},
      {"deep nesting", ChannelKind::Ctl, false, R"({"t":"chat","x":)" + deep + "}", true, 6},
      {"no object", ChannelKind::Ctl, false, "[1,2]", true, 6},
      {"unknown kind", ChannelKind::Ctl, false, R"({"t":"teleport"})", true, 7},
      {"text on control", ChannelKind::Control, false, "{}", true, 6},
      {"garbage on control", ChannelKind::Control, true, "\x01\x02", true, 6},
      {"control without gate", ChannelKind::Control, true, "\x01\x02", false, 0},
  };
  std::array<std::uint64_t, kCounterCount> expected{};
  std::uint8_t marker = 10;
  for (const auto& r : rows) {
    // A fresh gate per row keeps one row from affecting the next. The last row has none, and its
    // frame is ignored without being counted.
    ControlGate gate = r.gate ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    b.send(peer_ev::Message{bytes(r.frame), r.binary, r.kind, gate});
    if (r.counter) ++expected[r.counter];
    // Starts at 10 and rises per row, so each wait has a marker of its own.
    b.marked(marker++);
    // All four counters are compared each time, so a frame booked under the wrong one shows up at
    // its own row.
    for (std::size_t c : {4, 5, 6, 7}) EXPECT_EQ(b.counter(c), expected[c]) << r.name << " counter " << c;
  }
  // Nine frames stay well below both the window of 30 and the limit of 100 strikes.
  EXPECT_EQ(b.faults(6), 0u);
}

TEST(Ctl, ControlChannelOpensOnlyWhenBothSidesAdvertiseIt) {
  struct Row {
    bool contact_chat, control, held;
    std::size_t opened;
  };
  // Only the first row opens the channel. The next two each lack one of the two capabilities, and
  // the last has both but runs in contact chat, where the channel stays shut.
  for (const Row r : {Row{false, true, true, 1}, Row{false, true, false, 0}, Row{false, false, true, 0},
                      Row{true, true, true, 0}}) {
    // A new session per row lets the count of opened channels start at zero.
    Bench b(r.contact_chat);
    proto::Hello h;
    h.app = "qev";
    h.ver = "1.0";
    h.os = "linux";
    h.caps.control = r.control;
    h.caps.controlHeldSyncV1 = r.held;
    b.ctl(encoded(h));
    b.marked(1);
    EXPECT_EQ(b.link().count<peer_cmd::OpenControlChannel>(), r.opened)
        << r.contact_chat << r.control << r.held;
  }
}

TEST(Ctl, HelloOfAnotherVersionEndsThePeer) {
  Bench b;
  // The greeting is written by hand because its version number is the point of the test.
  b.ctl(R"({"t":"hello","v":2})");
  auto f = b.f.events->next_of<ev::PeerFault>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fault, 4);
  auto v = b.f.events->view_where([&](const SessionView& v) { return b.of(v) && b.of(v)->incompatible; });
  ASSERT_TRUE(v);
  EXPECT_EQ(b.of(*v)->fault, 4);
  EXPECT_EQ(b.link().count<peer_cmd::ClosePeerLink>(), 1u);
}

TEST(Ctl, ContactKeyBindsOnceAndAnotherKeyEndsThePeer) {
  // The signature covers the room, the sender and the recipient, so a binding made for one peer is
  // no use with another.
  auto binding = [](const crypto::IdentityKey& key, const std::string& from, const std::string& to) {
    auto sig = crypto::sign_contact_binding(key, keys().room_id.view(), from, to).value();
    return encoded(proto::IdentityBind{{key.public_key().str(), sig.str()}});
  };
  const auto first = crypto::IdentityKey::generate();
  const auto second = crypto::IdentityKey::generate();
  {
    Bench b;
    const std::string own = b.f.handle().participant_id();
    b.ctl(binding(first, b.a, own));
    // Repeating the same binding is harmless; the marker below makes sure both were handled before
    // the events are searched.
    b.ctl(binding(first, b.a, own));
    b.marked(1);
    EXPECT_TRUE(b.f.events->seen_.end() ==
                std::find_if(b.f.events->seen_.begin(), b.f.events->seen_.end(),
                             [](const SessionEvent& e) { return std::holds_alternative<ev::PeerFault>(e); }));
    // This binding is correctly signed, so the fault comes from the key differing from the one
    // already bound.
    b.ctl(binding(second, b.a, own));
    auto f = b.f.events->next_of<ev::PeerFault>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fault, 2);
  }
  {
    Bench b;
    // The signature itself is genuine but names another recipient, which gives fault 1 rather than
    // the 2 of a changed key.
    b.ctl(binding(first, b.a, pid(9)));  // signed for someone else
    auto f = b.f.events->next_of<ev::PeerFault>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fault, 1);
  }
}

// What the view tells of a ready peer's contact side: the identity it bound,
// the card it showed for that identity, and the contact book's name for it.
TEST(Ctl, TheViewShowsTheBoundIdentityItsCardAndTheContactName) {
  Bench b;
  const std::string own = b.f.handle().participant_id();
  const auto key = crypto::IdentityKey::generate();
  const std::string handle = key.public_key().str();
  const std::string code = core::InviteCode::generate().value().str();
  b.ctl(encoded(proto::IdentityBind{
      {handle, crypto::sign_contact_binding(key, keys().room_id.view(), b.a, own).value().str()}}));
  EXPECT_FALSE(b.marked(1).card_contact) << "not ready: nothing shown";

  // These three reports make the peer ready: a connected link, an open control channel and a
  // verified description.
  b.send(peer_ev::LinkState{1});
  b.send(peer_ev::ChannelState{ChannelKind::Ctl, true});
  b.send(peer_ev::Verified{"key"});
  auto v = b.marked(2);
  // The binding sent before the peer was ready has been kept and shows now without being sent
  // again.
  EXPECT_EQ(v.card_contact, handle);
  EXPECT_FALSE(v.door_challenge);
  EXPECT_FALSE(v.contact_known);

  const auto sig = crypto::sign_contact_card(key, keys().room_id.view(), b.a, own, code).value();
  b.ctl(encoded(proto::ContactCard{handle, code, sig.str()}));
  v = b.marked(3);
  // The card must be signed with the bound identity's key; the view then pairs that identity with
  // the invite code.
  EXPECT_EQ(v.door_challenge, std::pair(handle, code));
  // The spaces around the name are there to show that it is trimmed before it reaches the view.
  b.f.handle().send(cmd::RememberContact{handle, " Ada Lovelace "});
  auto named = b.f.events->view_where([&](const SessionView& view) { return b.of(view) && b.of(view)->contact_known; });
  ASSERT_TRUE(named);
  EXPECT_EQ(b.of(*named)->name, "Ada Lovelace");
}

TEST(Ctl, ResyncRenegAndSpeaking) {
  Bench b;
  b.ctl(encoded(proto::Resync{}));
  b.ctl(encoded(proto::Reneg{}));
  b.ctl(encoded(proto::Speaking{true}));
  // Speaking was sent last, so a view that shows it proves the resync and the renegotiation
  // request were handled too.
  auto v = b.f.events->view_where([&](const SessionView& v) { return b.of(v) && b.of(v)->speaking; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->active_speaker, b.a);
  EXPECT_EQ(b.link().count<peer_cmd::Renegotiate>(), 1u);
  const std::size_t speaking = b.sent<proto::Speaking>();
  EXPECT_EQ(speaking, 1u);  // the answer to the resync
}

TEST(Ctl, ConsentAndOvidraKindsNeedAReadyPeer) {
  Bench b;
  const proto::Uuid round = *proto::Uuid::parse("0b6f3c1e-8d2a-4c5b-9e7f-1a2b3c4d5e6f");
  auto challenges = [&] { return b.sent<proto::OvidraChallenge>(); };
  proto::Hello h;
  h.app = "qev";
  h.ver = "1.0";
  h.os = "linux";
  h.caps.recordingConsentV2 = true;
  h.caps.ovidraProofV2 = true;
  // The peer already offers both capabilities here, so only its missing readiness holds the
  // challenge back.
  b.ctl(encoded(h));
  b.ctl(encoded(proto::RecordingRequest{round}));  // not ready: no link, channel or verified description
  b.marked(1);
  EXPECT_EQ(challenges(), 0u);

  b.send(peer_ev::LinkState{1});
  b.send(peer_ev::ChannelState{ChannelKind::Ctl, true});
  b.send(peer_ev::Verified{"key"});
  // The greeting is repeated now that the peer is ready, and still only one challenge may result.
  b.ctl(encoded(h));
  b.ctl(encoded(proto::RecordingRequest{round}));
  auto asked = b.f.events->next_of<ev::RecordingRequested>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->requester, b.a);
  EXPECT_EQ(asked->round, round);
  // The request sent before the peer was ready must not turn up later, so there is one event and
  // not two.
  EXPECT_EQ(std::count_if(b.f.events->seen_.begin(), b.f.events->seen_.end(),
                          [](const SessionEvent& e) { return std::holds_alternative<ev::RecordingRequested>(e); }),
            1);
  EXPECT_EQ(challenges(), 1u);  // a challenge peer is challenged once
}

TEST(LinkReports, BecomePeerEvents) {
  using E = session::PeerLinkEvent;
  auto of = [](E::Value v) {
    // The 4 is the incarnation and the 9 the epoch; both have to survive the translation, because
    // stale reports are recognised by them.
    return peer_event_of(session::PeerLinkReport{"p", E{std::move(v)}, 4, 9}).value();
  };
  const auto failed = of(E::HealthChanged{session::LinkHealth::Failed});
  EXPECT_EQ(failed.peer, "p");
  EXPECT_EQ(failed.incarnation, 4u);
  EXPECT_EQ(failed.epoch, 9u);
  EXPECT_EQ(std::get<peer_ev::LinkState>(failed.kind).state, 3);
  EXPECT_EQ(std::get<peer_ev::SelectedPath>(of(E::PathKind{true}).kind).path, 1);
  // The key arrives as raw bytes and leaves as text.
  EXPECT_EQ(std::get<peer_ev::Verified>(of(E::RemoteRestarted{bytes("k1")}).kind).key, "k1");
  EXPECT_EQ(std::get<peer_ev::Fault>(of(E::PeerFailed{6}).kind).code, 6);
  EXPECT_TRUE(std::holds_alternative<peer_ev::Reset>(of(E::Rebuilt{}).kind));
  EXPECT_TRUE(std::holds_alternative<peer_ev::Closed>(of(E::LinkClosed{}).kind));
  EXPECT_EQ(fault_text(6), "Die Gegenseite hat ungültige Nachrichten gesendet.");
  // A code without a text of its own falls back to the general message about a failed connection.
  EXPECT_EQ(fault_text(200), "Die Verbindung zur Gegenseite ist fehlgeschlagen.");
}

}  // namespace
}  // namespace qev::engine::testing
