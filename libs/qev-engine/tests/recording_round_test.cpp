// The recording consent round on both sides: the initiator's round with its
// answers, newcomers, departures and timeout; a follower's answers and the
// states it accepts; glare and the bounds.
#include <gtest/gtest.h>

#include <map>

#include "qev/engine/recording_round.hpp"

namespace qev::engine {
namespace {

using session::kSecond;
constexpr std::uint8_t kDeclined = 0, kTimeout = 1, kEnded = 2, kRequesting = 4, kActive = 5,
                       kPaused = 6;

// One character repeated to the 32 of a participant id, so ids sort by that character, which the
// glare test depends on.
std::string pid(char c) {
  return std::string(32, c);
}
// Pads the number on the left with 'a' to 32 characters: 7 becomes 31 times 'a' and then 7. The
// padding is no digit, so different numbers never give the same id.
std::string fmt_id(int i) {
  auto s = std::to_string(i);
  return std::string(32 - s.size(), 'a') + s;
}
proto::Uuid uuid(std::uint8_t n) {
  proto::Uuid u;
  u.bytes.fill(n);
  return u;
}

// The round reads readiness from the entries, and its messages are only recorded, so nothing is
// answered unless a test calls the round itself. Tests change entries directly, and must do so
// before the call that reads them.
class FakePeers final : public ConsentPeers {
 public:
  std::map<std::string, ConsentPeer, std::less<>> entries;
  std::vector<std::pair<std::string, proto::CtlBody>> posts;

  void add(const std::string& id) { entries[id] = {true, true, true, true}; }
  std::vector<std::string> ids() const override {
    std::vector<std::string> out;
    for (const auto& [id, _] : entries) out.push_back(id);
    return out;
  }
  std::optional<ConsentPeer> peer(std::string_view id) const override {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void post(std::string_view id, proto::CtlBody m) override {
    posts.emplace_back(std::string(id), std::move(m));
  }

  // The kinds sent to one peer, in order: 'r' request, 'c' consent, 's' state.
  std::string sent_to(const std::string& id) const {
    std::string out;
    for (const auto& [to, m] : posts)
      if (to == id)
        out += std::holds_alternative<proto::RecordingRequest>(m)   ? 'r'
               : std::holds_alternative<proto::RecordingConsent>(m) ? 'c'
                                                                    : 's';
    return out;
  }
  // Points into posts, so read it before the round sends again; a growing vector may move its
  // elements. Null when no state went to that peer.
  const proto::RecordingState* last_state(const std::string& id) const {
    const proto::RecordingState* out = nullptr;
    for (const auto& [to, m] : posts)
      if (to == id)
        if (auto* s = std::get_if<proto::RecordingState>(&m)) out = s;
    return out;
  }
};

std::vector<ev::RecordingState> states(std::vector<SessionEvent> events) {
  std::vector<ev::RecordingState> out;
  for (auto& e : events)
    if (auto* s = std::get_if<ev::RecordingState>(&e)) out.push_back(*s);
  return out;
}
std::vector<RecordingNoticeReason> notices(const std::vector<SessionEvent>& events) {
  std::vector<RecordingNoticeReason> out;
  for (const auto& e : events)
    if (auto* n = std::get_if<ev::RecordingNotice>(&e)) out.push_back(n->reason);
  return out;
}

// This session (own id "9...") with peers "b..." and "c..." all ready.
struct Own {
  FakePeers peers;
  RecordingRound round{pid('9'), true};
  // Starts at time 0 with round id 1, which answer() repeats, so the answer deadline of these
  // tests is 30 s.
  Own() {
    peers.add(pid('b'));
    peers.add(pid('c'));
    round.start(0, {pid('b'), pid('c')}, uuid(1), peers);
  }
  void answer(char who, bool accept, SessionTime now = 1) {
    round.on_consent(now, pid(who), proto::RecordingConsent{uuid(1), accept}, peers);
  }
};

TEST(RecordingRound, OneRefusalDeclinesTheWholeRound) {
  Own o;
  EXPECT_EQ(o.round.phase(), kRequesting);
  EXPECT_EQ(o.round.next_deadline(), 30 * kSecond);
  EXPECT_EQ(o.peers.sent_to(pid('b')), "rs");  // the request, then the state to every peer
  (void)o.round.take_events();
  o.answer('b', true);
  o.answer('c', false);
  EXPECT_EQ(o.round.phase(), kDeclined);
  // The events of the start were taken before, so two states remain: one for the consent of 'b',
  // one for the refusal of 'c' that ends the round while 'b' stays listed as a consenter.
  auto s = states(o.round.take_events());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.back().phase, kDeclined);
  EXPECT_EQ(s.back().consenters, std::vector<std::string>{pid('b')});
  EXPECT_FALSE(s.back().requester);
  for (char p : {'b', 'c'}) {
    auto* last = o.peers.last_state(pid(p));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, proto::RecordingPhase::Stopped);
    EXPECT_EQ(last->stopReason, proto::RecordingStopReason::Declined);
  }
}

TEST(RecordingRound, ANewcomerPausesTheRecordingUntilItConsents) {
  Own o;
  o.answer('b', true);
  o.answer('c', true);
  EXPECT_EQ(o.round.phase(), kActive);
  EXPECT_FALSE(o.round.next_deadline());
  o.peers.add(pid('d'));
  o.round.participant_joined(10 * kSecond, pid('d'), o.peers);
  EXPECT_EQ(o.round.phase(), kPaused);
  // The newcomer gets its own 30 s from the moment it joined: 10 + 30 = 40.
  EXPECT_EQ(o.round.next_deadline(), 40 * kSecond);
  // The state that went to every peer, then the newcomer's own state, request, state.
  EXPECT_EQ(o.peers.sent_to(pid('d')), "ssrs");
  o.round.on_consent(11 * kSecond, pid('d'), {uuid(1), true}, o.peers);
  EXPECT_EQ(o.round.phase(), kActive);
  EXPECT_EQ(o.round.record().consenters.size(), 3u);
  // An awaited participant that leaves no longer holds the round up.
  o.peers.add(pid('e'));
  o.round.participant_joined(12 * kSecond, pid('e'), o.peers);
  EXPECT_EQ(o.round.phase(), kPaused);
  // The entry goes before the round is told, so the round handles a peer that can no longer be
  // looked up. As 'e' was the only one still awaited, its leaving makes the round active without
  // any consent from it.
  o.peers.entries.erase(pid('e'));
  o.round.participant_left(13 * kSecond, pid('e'), o.peers);
  EXPECT_EQ(o.round.phase(), kActive);
}

TEST(RecordingRound, NoAnswerWithinThirtySecondsTimesOut) {
  Own o;
  o.answer('b', true);
  // One unit before the deadline nothing happens; at the deadline itself the round ends. The
  // consent of 'b' does not help, since 'c' is still awaited.
  o.round.tick(30 * kSecond - 1, o.peers);
  EXPECT_EQ(o.round.phase(), kRequesting);
  o.round.tick(30 * kSecond, o.peers);
  EXPECT_EQ(o.round.phase(), kTimeout);
  EXPECT_EQ(o.peers.last_state(pid('c'))->stopReason, proto::RecordingStopReason::Timeout);
  o.answer('c', true, 31 * kSecond);  // too late
  EXPECT_EQ(o.round.phase(), kTimeout);
}

TEST(RecordingRound, CommandRefusals) {
  {
    Own o;
    (void)o.round.take_events();
    o.round.start(1, {}, uuid(2), o.peers);
    o.round.stop(uuid(9), o.peers);
    EXPECT_EQ(notices(o.round.take_events()),
              (std::vector<RecordingNoticeReason>{RecordingNoticeReason::AlreadyRequested,
                                                  RecordingNoticeReason::RoundStale}));
    o.round.stop(uuid(1), o.peers);
    EXPECT_EQ(o.round.phase(), kEnded);
    EXPECT_EQ(o.peers.last_state(pid('b'))->stopReason, proto::RecordingStopReason::Ended);
  }
  FakePeers peers;
  peers.entries[pid('b')] = {false, true, false, true};  // its hello lacks consent rounds
  RecordingRound unsupported{pid('9'), false}, round{pid('9'), true};
  unsupported.start(0, {}, uuid(1), peers);
  // This start is refused, so no round exists when the next two calls come: stopping finds that
  // this session is not the requester, and answering finds no requester.
  round.start(0, {pid('b')}, uuid(1), peers);
  round.stop(uuid(1), peers);
  round.respond(0, uuid(1), true, peers);
  EXPECT_EQ(notices(unsupported.take_events()),
            std::vector{RecordingNoticeReason::ConsentUnsupported});
  EXPECT_EQ(notices(round.take_events()),
            (std::vector<RecordingNoticeReason>{RecordingNoticeReason::ConsentUnsupported,
                                                RecordingNoticeReason::NotRequester,
                                                RecordingNoticeReason::RequesterLeft}));
  EXPECT_TRUE(peers.posts.empty());
  // A participant whose link has ended cannot answer either.
  FakePeers leaving;
  leaving.entries[pid('b')] = {false, true, true, false, true};
  RecordingRound after_leave{pid('9'), true};
  after_leave.start(0, {pid('b')}, uuid(1), leaving);
  EXPECT_EQ(notices(after_leave.take_events()),
            std::vector{RecordingNoticeReason::ConsentUnsupported});
  // Alone in the call the round is granted at once.
  FakePeers none;
  // The same object that refused a start above takes a new one, so a refusal leaves nothing behind
  // that blocks it. With nobody to ask, the round goes straight to active.
  round.start(0, {}, uuid(3), none);
  EXPECT_EQ(round.phase(), kActive);
}

// Participants whose link, control channel or hello is still on the way:
// the initiator asks each once it is ready, and a request that arrives
// before its sender is ready is taken up then.
TEST(RecordingRound, ParticipantsNotReadyYetAreAskedOnceTheyAre) {
  FakePeers peers;
  peers.add(pid('b'));
  peers.entries[pid('c')] = {false, false, false, false};  // no hello yet
  RecordingRound round{pid('9'), true};
  // Three degrees of readiness: 'b' can be asked now, 'c' has an entry without a hello, and 'd'
  // has no entry. The last two do not end the round but are kept as awaited.
  round.start(0, {pid('b'), pid('c'), pid('d')}, uuid(1), peers);  // d: listed, no link yet
  EXPECT_EQ(round.phase(), kRequesting);
  EXPECT_TRUE(notices(round.take_events()).empty());
  EXPECT_EQ(peers.sent_to(pid('b')), "rs");
  EXPECT_EQ(peers.sent_to(pid('c')), "") << "nothing goes out before its control channel is ready";
  round.peer_ready(1, pid('c'), peers);  // still not ready: nothing
  EXPECT_EQ(peers.sent_to(pid('c')), "");

  peers.add(pid('c'));
  round.peer_ready(2, pid('c'), peers);
  peers.add(pid('d'));
  round.peer_ready(3, pid('d'), peers);
  EXPECT_EQ(peers.sent_to(pid('c')), "srs");
  EXPECT_EQ(peers.sent_to(pid('d')), "srs");
  for (char who : {'b', 'c', 'd'})
    round.on_consent(4, pid(who), proto::RecordingConsent{uuid(1), true}, peers);
  EXPECT_EQ(round.phase(), kActive);

  // The follower's side: the request waits for its sender's readiness.
  struct Case {
    const char* name;
    SessionTime ready_at;
    bool left_before;
    bool asked;
  };
  // The request comes at time 0, so its answer time ends at 30 s: 29 s is in time, 30 s is already
  // over. In the third case the sender is added again after leaving, yet its old request must not
  // come back.
  const Case cases[] = {
      {"ready within the answer time", 29 * kSecond, false, true},
      {"ready once the answer time is over", 30 * kSecond, false, false},
      {"the sender left meanwhile", 1, true, false},
  };
  for (const auto& c : cases) {
    FakePeers from;
    from.entries[pid('b')] = {false, true, true, false};  // hello here, link not yet established
    RecordingRound follower{pid('9'), true};
    follower.on_request(0, pid('b'), uuid(7), from);
    EXPECT_TRUE(follower.take_events().empty()) << c.name;
    if (c.left_before) follower.participant_left(1, pid('b'), from);
    from.add(pid('b'));
    follower.peer_ready(c.ready_at, pid('b'), from);
    const auto events = follower.take_events();
    EXPECT_EQ(events.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked && !events.empty()) {
      EXPECT_EQ(std::get<ev::RecordingRequested>(events[0]).round, uuid(7)) << c.name;
    }
    follower.peer_ready(c.ready_at + 1, pid('b'), from);
    EXPECT_TRUE(follower.take_events().empty()) << c.name << ": taken up once";
  }
  // A sender that repeats itself before it is ready has only its latest request
  // kept, and a sender without a peer entry has none.
  {
    FakePeers from;
    from.entries[pid('b')] = {false, true, true, false};
    RecordingRound follower{pid('9'), true};
    // Requests 10 to 39 arrive one after another and each replaces the one before, so a single
    // event, for 39, is raised when 'b' becomes ready.
    for (std::uint8_t n = 10; n < 40; ++n) follower.on_request(n, pid('b'), uuid(n), from);
    // Without an entry at this moment the request is dropped; adding 'e' later does not bring it
    // back.
    follower.on_request(1, pid('e'), uuid(50), from);
    from.add(pid('b'));
    from.add(pid('e'));
    follower.peer_ready(41, pid('b'), from);
    follower.peer_ready(41, pid('e'), from);
    const auto events = follower.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::RecordingRequested>(events[0]).round, uuid(39));
  }
  // A sender whose hello lacks consent rounds is never waited for.
  FakePeers lacking;
  // Here the hello is known and rules consent rounds out, so the request is dropped at once
  // instead of waiting; the peer's later readiness finds nothing.
  lacking.entries[pid('b')] = {false, true, false, false};
  RecordingRound follower{pid('9'), true};
  follower.on_request(0, pid('b'), uuid(8), lacking);
  lacking.add(pid('b'));
  follower.peer_ready(1, pid('b'), lacking);
  EXPECT_TRUE(follower.take_events().empty());
}

// This session ("9...") follows a round of "b...".
struct Follower {
  FakePeers peers;
  RecordingRound round{pid('9'), true};
  Follower() {
    peers.add(pid('b'));
    round.on_request(0, pid('b'), uuid(1), peers);
  }
  void announce(proto::RecordingPhase state, std::optional<proto::RecordingStopReason> reason,
                std::vector<char> consenters, SessionTime now = 1) {
    proto::RecordingState m{uuid(1), state, reason, {}};
    for (char c : consenters) m.consenters.push_back(core::ParticipantId::parse(pid(c)).value());
    round.on_state(now, pid('b'), m, peers);
  }
};

TEST(RecordingRound, FollowerAcceptsOnlyStatesThatFitItsAnswer) {
  Follower f;
  auto events = f.round.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::RecordingRequested>(events[0]).requester, pid('b'));
  // Both are ignored: the first lists this session as consenting before it answered, the second is
  // active yet gives a reason for stopping. The phase must stay as the request left it.
  f.announce(proto::RecordingPhase::Active, std::nullopt, {'9'});  // before this session consented
  f.announce(proto::RecordingPhase::Active, proto::RecordingStopReason::Ended, {});
  EXPECT_EQ(f.round.phase(), kRequesting);
  f.round.respond(2, uuid(1), true, f.peers);
  EXPECT_EQ(f.peers.sent_to(pid('b')), "c");
  EXPECT_FALSE(f.round.next_deadline());
  f.announce(proto::RecordingPhase::Active, std::nullopt, {'9', 'c'});
  EXPECT_EQ(f.round.phase(), kActive);
  // The list lacks this session's own id although it consented, so the state is ignored and the
  // accepted list of two stays.
  f.announce(proto::RecordingPhase::Active, std::nullopt, {'c'});  // a consenter went missing
  proto::RecordingState many{uuid(1), proto::RecordingPhase::Paused, std::nullopt, {}};
  for (int i = 0; i < 385; ++i)
    many.consenters.push_back(core::ParticipantId::parse(fmt_id(i)).value());
  f.round.on_state(1, pid('b'), many, f.peers);
  EXPECT_EQ(f.round.phase(), kActive);
  auto s = states(f.round.take_events());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].requester, pid('b'));
  EXPECT_EQ(s[0].consenters, (std::vector<std::string>{pid('9'), pid('c')}));
  // A newcomer pauses the round; the initiator asks again and the answer is open again.
  f.announce(proto::RecordingPhase::Paused, std::nullopt, {'9', 'c'}, 5 * kSecond);
  // The same round id asked again is a new question, not a repeat: the earlier consent no longer
  // counts and the answer time starts over, 6 + 30 = 36 s.
  f.round.on_request(6 * kSecond, pid('b'), uuid(1), f.peers);
  EXPECT_EQ(f.round.record().decision, session::ConsentDecision::Unanswered);
  EXPECT_EQ(f.round.next_deadline(), 36 * kSecond);
  EXPECT_EQ(std::get<ev::RecordingRequested>(f.round.take_events().back()).round, uuid(1));
  // The initiator leaves.
  f.round.initiator_left(pid('b'), true, f.peers);
  EXPECT_EQ(f.round.phase(), kEnded);
  EXPECT_EQ(notices(f.round.take_events()), std::vector{RecordingNoticeReason::RequesterLeft});
  EXPECT_FALSE(f.round.initiator());
}

TEST(RecordingRound, GlareLeavesTheRoundOfTheIdThatSortsFirst) {
  FakePeers peers;
  peers.add(pid('a'));
  peers.add(pid('f'));
  // The own id lies between the two other ids, so one sorts after it and one before, and both
  // outcomes are seen in one round.
  RecordingRound round{pid('c'), true};
  round.start(0, peers.ids(), uuid(1), peers);
  round.on_request(1, pid('f'), uuid(2), peers);  // sorts later: ignored
  EXPECT_TRUE(round.record().requester);
  // 'a' sorts before 'c', so this session gives up its own round and becomes a follower. It
  // announces that its round ended, then raises the request of 'a', so the phase is requesting
  // again, now as the one being asked.
  round.on_request(1, pid('a'), uuid(3), peers);
  EXPECT_FALSE(round.record().requester);
  EXPECT_EQ(round.initiator(), pid('a'));
  EXPECT_EQ(round.phase(), kRequesting);
  auto events = round.take_events();
  auto s = states(events);
  EXPECT_EQ(s[s.size() - 1].phase, kEnded);  // the own round ended first
  EXPECT_EQ(peers.last_state(pid('f'))->stopReason, proto::RecordingStopReason::Ended);
  EXPECT_EQ(std::get<ev::RecordingRequested>(events.back()).round, uuid(3));
}

TEST(RecordingRound, PeersWithoutConsentRoundsAndTooLargeRoundsEndIt) {
  {
    Own o;
    // Replaces the good entry while the round runs; peer_ready() reads it anew, and one peer that
    // cannot take part ends the round for all.
    o.peers.entries[pid('c')] = {false, true, false, true};  // its hello lacks consent rounds
    o.round.peer_ready(1, pid('c'), o.peers);
    EXPECT_EQ(o.round.phase(), kEnded);
    EXPECT_EQ(notices(o.round.take_events()),
              std::vector{RecordingNoticeReason::ConsentUnsupported});
  }
  Own o;
  // Two participants are pending from the start, and 382 more make 384, the most a round holds.
  // The next one is the 385th: it ends the round and is not added to the pending set. None of them
  // needs a peer entry to be counted.
  for (int i = 0; i < 382; ++i) o.round.participant_joined(1, fmt_id(i), o.peers);
  EXPECT_EQ(o.round.record().pending.size(), 384u);
  (void)o.round.take_events();
  o.round.participant_joined(1, pid('e'), o.peers);
  EXPECT_EQ(o.round.phase(), kEnded);
  EXPECT_FALSE(o.round.record().pending.contains(pid('e')));
  EXPECT_EQ(notices(o.round.take_events()), std::vector{RecordingNoticeReason::RoundTooLarge});
}

}  // namespace
}  // namespace qev::engine
