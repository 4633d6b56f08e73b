// The tick: its steps in order against one reading of the clock, and the
// sweeps and peer selections it and the modules rely on.
#include "fixture.hpp"
#include "qev/crypto/door.hpp"
#include "session_sweeps.hpp"

namespace qev::engine::testing {
namespace {

using session::SessionTime;

// The virtual clock, counting how often the session reads it.
class CountingClock final : public EngineClock {
 public:
  MonotonicInstant now() const override {
    ++reads;
    return inner.now();
  }
  // Passed on without counting, so `reads` holds calls of `now` alone.
  std::unique_ptr<Alarm> alarm(MonotonicInstant at, std::shared_ptr<WakeSignal> wake) override {
    return inner.alarm(at, std::move(wake));
  }
  VirtualClock inner;
  // Mutable because `now` is const, and atomic because the session's task may read the clock on a
  // runtime thread while the test reads the count.
  mutable std::atomic<int> reads{0};
};

PendingDoorRequest request(std::uint64_t id, SessionTime deadline) {
  PendingDoorRequest r;
  r.id = id;
  // Fixed key material, so every request made here carries the same key pair.
  const std::array<std::uint8_t, 32> ikm{0x5a};
  r.key_pair = std::make_shared<crypto::DoorKeyPair>(crypto::DoorKeyPair::derive(crypto::ByteView(ikm.data(), ikm.size())));
  r.deadline = deadline;
  return r;
}

PendingDoorChallenge challenge(std::uint64_t number, SessionTime deadline) {
  PendingDoorChallenge c;
  c.number = number;
  c.deadline = deadline;
  return c;
}

// A session on the counting clock; `prepare` runs before its task does.
struct TickSession {
  // While `prepare` runs, `started` and `events` are still empty; it may use the clock, `links`
  // and `add_peer`, which are ready by then.
  explicit TickSession(const std::function<void(EngineSession&, TickSession&)>& prepare) {
    auto config = call_config(connector);
    config.peer_links = starter;
    auto r = impl::start_with(std::move(config), std::make_shared<FakeFactory>(), SessionModules::make({}),
                              SessionRuntime{rt.executor(), clock, seeded_random(3)},
                              [&](EngineSession& s) { prepare(s, *this); });
    EXPECT_TRUE(r);
    started.emplace(std::move(r).value());
    // Moved out of `started`, so events are read through this member from here on.
    events.emplace(std::move(started->events));
  }
  // Puts a peer straight into the session's map, past presence and the starter, and replaces an
  // entry of the same id. The fake link is also kept in `links`, so a test can count the commands
  // it got after the session has started. The returned reference is to the entry in the map, for
  // further changes.
  PeerEntry& add_peer(EngineSession& s, const std::string& id) {
    auto link = std::make_shared<FakeLink>();
    links[id] = link;
    PeerEntry e;
    e.link = link;
    e.ctl_open = true;
    TaskHandle task;
    task.mark_finished();
    e.task = task;
    return SessionProbe::peers(s)[id] = std::move(e);
  }
  void advance(std::chrono::nanoseconds d) { clock->inner.advance(d); }

  Runtime rt;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  std::map<std::string, std::shared_ptr<FakeLink>> links;
  std::optional<StartedSession> started;
  std::optional<Events> events;
};

// The door events in the order the session reported them, as "kind peer number".
std::vector<std::string> door_events(Events& events) {
  std::vector<std::string> out;
  // Ends at the first wait of 200 ms that brings no event; events of other kinds are read and
  // dropped.
  while (auto e = events.next(std::chrono::milliseconds(200))) {
    if (auto* f = std::get_if<ev::DoorOfferFailed>(&*e)) out.push_back(fmt::format("request {} {}", f->peer, f->request));
    if (auto* c = std::get_if<ev::DoorChallengeClosed>(&*e))
      out.push_back(fmt::format("challenge {} {}", c->peer, c->challenge));
  }
  return out;
}

TEST(SessionTick, RunsItsStepsInOrderAgainstOneReadingOfTheClock) {
  // The sum of the two advances below, 1 s and 5 s; the deadlines are set around this instant.
  const SessionTime now = 6 * session::kSecond;
  // This and the 99 below are values the checks reject, so the test fails if the lambda never
  // runs.
  int reads_in_tick = -1;
  std::size_t held_after = 99;
  TickSession t([&](EngineSession& s, TickSession& t) {
    // Listed now; one of them is left out from 1 s on and leaves the roster at 6 s.
    t.add_peer(s, pid(6)).pending_door_request = request(9, session::kNever);
    s.on_presence({listed(pid(6), "P"), listed(pid(8), "P")});
    t.advance(std::chrono::seconds(1));
    // The request of pid(6) has no deadline to reach, so its failure in the expected list can come
    // only from this absence, 5 s old at the tick.
    s.on_presence({listed(pid(8), "P")});
    proto::Envelope early;  // from someone not yet listed: held, and 5 s old at the tick
    early.type = proto::EnvelopeType::Ice;
    early.roomId = keys().room_id.str();
    early.from = pid(9);
    early.to = SessionProbe::own_id(s);
    early.candidate = proto::IceCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0};
    s.on_peer_envelope(early);

    PeerEntry& p1 = t.add_peer(s, pid(1));
    p1.pending_door_request = request(1, now - 1);
    // One peer with both a request and a challenge shows that the steps run one after the other
    // over all peers: challenge 5 of pid(1) is reported after request 2 of pid(2).
    p1.pending_door_challenge = challenge(5, now);
    t.add_peer(s, pid(2)).pending_door_request = request(2, now);  // due exactly now
    t.add_peer(s, pid(3)).pending_door_challenge = challenge(3, now);
    t.add_peer(s, pid(4)).pending_door_request = request(7, now + 1);  // one nanosecond too early
    // No peer entry exists for pid(7), so its challenge waits in the separate map.
    SessionProbe::pending(s)[pid(7)] = challenge(4, now);

    t.advance(std::chrono::seconds(5));
    // Taken right before the tick, so that readings made during set-up do not count.
    const int before = t.clock->reads.load();
    s.on_tick();
    reads_in_tick = t.clock->reads.load() - before;
    held_after = SessionProbe::held(s);
  });
  EXPECT_EQ(reads_in_tick, 1);
  EXPECT_EQ(held_after, 0u);
  // Requests, then peers' challenges, then challenges without a peer (each in
  // id order), then the roster's leaver.
  EXPECT_EQ(door_events(*t.events), (std::vector<std::string>{
                                         "request " + pid(1) + " 1",
                                         "request " + pid(2) + " 2",
                                         "challenge " + pid(1) + " 5",
                                         "challenge " + pid(3) + " 3",
                                         "challenge " + pid(7) + " 4",
                                         "request " + pid(6) + " 9",
                                     }));
  EXPECT_EQ(t.links[pid(6)]->count<peer_cmd::ClosePeerLink>(), 1u);
  // Its request is due a nanosecond after the tick, and no presence ever listed it, so it does not
  // count as a leaver either.
  EXPECT_EQ(t.links[pid(4)]->count<peer_cmd::ClosePeerLink>(), 0u);
}

TEST(SessionSweeps, SelectDueAndAbsentEntriesInIdOrder) {
  std::map<std::string, PeerEntry> peers;
  peers[pid(3)].pending_door_request = request(3, 10);
  peers[pid(1)].pending_door_request = request(1, 10);
  peers[pid(2)].pending_door_request = request(2, 11);
  peers[pid(2)].pending_door_challenge = challenge(8, 9);
  // A deadline equal to the time is due: 10 is selected at 10, while pid(2) with 11 is not. The
  // entries were added as 3, 1, 2 and come back in id order.
  EXPECT_EQ(impl::due_door_requests(peers, 10), (std::vector<std::string>{pid(1), pid(3)}));
  EXPECT_EQ(impl::due_door_requests(peers, 11).size(), 3u);
  EXPECT_EQ(impl::due_door_challenges(peers, 8), std::vector<std::string>{});
  EXPECT_EQ(impl::due_door_challenges(peers, 9), std::vector<std::string>{pid(2)});

  std::map<std::string, PendingDoorChallenge> pending{{pid(5), challenge(1, 4)}, {pid(4), challenge(2, 5)}};
  EXPECT_EQ(impl::due_pending_challenges(pending, 4), std::vector<std::string>{pid(5)});
  // Goes by the roster alone: pid(4) is missing from it and is selected whatever its deadline.
  EXPECT_EQ(impl::absent_challenge_senders(pending, {listed(pid(5), "P")}), std::vector<std::string>{pid(4)});

  // Takes no time, so it empties every request, due or not, and leaves the challenges in place;
  // pid(2) still has its challenge 8 below.
  auto taken = impl::take_door_requests(peers);
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::uint64_t>>{{pid(1), 1}, {pid(2), 2}, {pid(3), 3}}));
  for (const auto& [id, p] : peers) EXPECT_FALSE(p.pending_door_request);
  EXPECT_EQ(impl::take_door_challenges(peers), (std::vector<std::pair<std::string, std::uint64_t>>{{pid(2), 8}}));
}

TEST(PeerSelections, LeaveOutEndedLinksAndClosedChannels) {
  std::vector<std::string> live, ctl, candidates;
  TickSession t([&](EngineSession& s, TickSession& t) {
    s.on_presence({listed(pid(9), "P"), listed(pid(2), "P")});  // listed; pid(2) gets a link here
    t.add_peer(s, pid(1)).link_state = 1;             // connected, not listed
    t.add_peer(s, pid(3)).ctl_open = false;
    PeerEntry& ended = t.add_peer(s, pid(4));
    // A gone link outweighs its connected state: pid(4) is missing from all three selections.
    ended.link_gone = true;
    ended.link_state = 1;
    live = s.live_peers();
    ctl = s.ctl_peers();
    candidates = s.consent_candidates();
  });
  EXPECT_EQ(live, (std::vector<std::string>{pid(1), pid(2), pid(3), pid(9)}));
  EXPECT_EQ(ctl, (std::vector<std::string>{pid(1)}));  // new links start with their channels closed
  // Listed or connected peers qualify; pid(3) is live but neither, so it is left out.
  EXPECT_EQ(candidates, (std::vector<std::string>{pid(1), pid(2), pid(9)}));
}

}  // namespace
}  // namespace qev::engine::testing
