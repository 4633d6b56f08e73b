// The door over the loopback signaling server: a tender's door presence in a
// personal room challenges a visitor's call session that knocks and opens the
// invite code it answers with; a peek reads the status of a room's owner.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_support.hpp"
#include "qev/engine/door_listener.hpp"
#include "qev/signal_server/server.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

// The door service's side: one listener, its notices read on the test thread.
struct Desk {
  std::unique_ptr<DoorListener> listener;
  // Nothing clears these lists, so their sizes count over the whole test. A later check that
  // `knocks` still holds one entry thus covers every presence list read since.
  std::vector<KnockingContact> knocks;
  std::vector<DoorInvite> invites;
  std::vector<door_event::AttemptEnded> ended;

  // Hands what the listener's client received to the listener until `done` holds.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // The limit runs on real time, whichever clock the listener uses, because the server's
    // messages arrive in real time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The queue is emptied before `done` is asked, so the condition sees the effect of all the
      // notices taken in this round.
      while (auto notice = listener->notices().try_pop()) {
        const auto* in = std::get_if<e::Inbound>(&*notice);
        if (!in) continue;
        // Each envelope goes to both handlers. An empty optional means that the list was not
        // taken, so it adds no knocks.
        if (auto fresh = listener->on_presence(in->envelope)) knocks.insert(knocks.end(), fresh->begin(), fresh->end());
        auto result = listener->on_envelope(in->envelope, listener->now());
        if (auto* invite = std::get_if<DoorInvite>(&result)) invites.push_back(*invite);
        if (auto* end = std::get_if<door_event::AttemptEnded>(&result)) ended.push_back(*end);
      }
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // With a zero limit the loop is skipped and this is the only check; notices still queued are
    // then not read.
    return done();
  }
};

struct Door {
  // The runtime has to stay the first member: the connector is built from its executor, and
  // members are destroyed in reverse order, so the runtime goes after the server and the
  // connector.
  Runtime rt;
  std::unique_ptr<signal_server::SignalServer> server;
  std::shared_ptr<SignalingConnector> connector = websocket_connector(rt.executor());

  Door() {
    auto s = signal_server::SignalServer::start(rt.executor(), signal_server::ServerOptions{});
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  // Runs before any member is destroyed, so the server stops while the runtime still exists.
  ~Door() { server->stop(); }

  Desk tender(std::string_view secret, bool dnd) {
    auto made = DoorListener::connect(*connector, server->url(), secret, PresenceMode::Tender, "Owner", dnd,
                                      real_clock(rt.executor()));
    EXPECT_TRUE(made);
    Desk d;
    d.listener = std::move(*made);
    d.listener->resume();
    return d;
  }
  // A call session in the room of `secret`: in a personal room, a knock.
  StartedSession visit(std::string_view secret, const char* name) {
    auto config = call_config(connector);
    // Tender and visitor meet because both use this server's address and the same secret, from
    // which the room id is derived.
    config.room_secret = std::string(secret);
    config.display_name = name;
    config.settings.signaling.url = server->url();
    auto r = start_call_session(std::move(config), std::make_shared<FakeFactory>(), SessionModules::make({}),
                                SessionRuntime{rt.executor(), nullptr, nullptr});
    EXPECT_TRUE(r);
    return std::move(r).value();
  }
  void leave(StartedSession& s) {
    // Leave has to be sent first: the next statement moves the handle away, so a session can be
    // left once and takes no commands afterwards.
    s.handle.send(cmd::Leave{});
    auto done = boost::asio::co_spawn(rt.executor(), EngineHandle::wait_finished(std::move(s.handle)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  // Waits until the server lists `count` members in the room of `secret`.
  bool members(std::string_view secret, std::size_t count) {
    // The server knows a room by the id derived from the secret, not by the secret itself.
    const std::string room = crypto::RoomKeys::derive(secret).room_id.str();
    return eventually([&] { return server->members(room).size() == count; }, 60s);
  }
  // An empty `url` stands for the running server. With a virtual clock that nobody advances, the
  // peek's own wait cannot run out, so its result has to come from the server's answer or from a
  // failure.
  std::uint8_t peek(std::string_view secret, std::shared_ptr<EngineClock> clock, std::string url = {}) {
    auto result = boost::asio::co_spawn(
        rt.executor(),
        DoorListener::peek(connector, url.empty() ? server->url() : url, crypto::SecretString(std::string(secret)),
                           std::move(clock)),
        boost::asio::use_future);
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
  }
};

TEST(DoorLoopback, AVisitorKnocksIsChallengedAndAnswersWithItsInviteCode) {
  Door door;
  Desk tender = door.tender(kSecret, false);
  const std::string tender_id = tender.listener->own_id();
  // The tender has to be listed before the visitor joins, so the visitor enters a room with the
  // owner already at the door.
  ASSERT_TRUE(door.members(kSecret, 1));
  StartedSession visitor = door.visit(kSecret, "Vic");
  Events events(std::move(visitor.events));
  const std::string visitor_id = visitor.handle.participant_id();

  ASSERT_TRUE(tender.read_until([&] { return !tender.knocks.empty(); }));
  ASSERT_EQ(tender.knocks.size(), 1u);
  // The third value is the sum of the name's bytes modulo 4: 86 + 105 + 99 = 290, which leaves 2.
  EXPECT_EQ(tender.knocks[0], (KnockingContact{visitor_id, "Vic", static_cast<std::uint8_t>(('V' + 'i' + 'c') % 4)}));
  // The 77 is the caller's own number for this attempt; it comes back in the invite's `request`
  // below.
  ASSERT_EQ(tender.listener->challenge(visitor_id, 77), DoorChallengeStatus::Sent);

  auto received = events.next_of<ev::DoorChallengeReceived>(60s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->peer, tender_id);
  const auto code = core::InviteCode::generate();
  ASSERT_TRUE(code);
  visitor.handle.send(cmd::RespondDoorChallenge{tender_id, code->grouped(), received->challenge});
  ASSERT_TRUE(events.next_of<ev::DoorChallengeAnswered>(60s));

  // An ended attempt also stops the wait, so a failure shows at once and not after the full limit.
  ASSERT_TRUE(tender.read_until([&] { return !tender.invites.empty() || !tender.ended.empty(); }));
  ASSERT_EQ(tender.invites.size(), 1u) << "the attempt ended without a code";
  EXPECT_EQ(tender.invites[0].code, *code);
  EXPECT_EQ(tender.invites[0].contact, visitor_id);
  EXPECT_EQ(tender.invites[0].request, 77u);
  EXPECT_FALSE(tender.listener->has_pending());

  // The door presence is no participant of the visitor's call (the presence
  // that listed it came before the challenge).
  std::shared_ptr<const SessionView> view;
  // Each state view overwrites the one before, so the checks below look at the latest one read so
  // far.
  for (const auto& event : events.seen_)
    if (const auto* s = std::get_if<ev::StateView>(&event)) view = s->view;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->signaling_view, 3u);
  EXPECT_TRUE(view->participants.empty());
  EXPECT_EQ(view->counters[0], 0u);

  // A peek finds the owner at the door; the tender does not take it for a knock.
  EXPECT_EQ(door.peek(kSecret, std::make_shared<VirtualClock>()), static_cast<std::uint8_t>(ContactStatus::Available));
  // The visitor leaves: it knocks no longer.
  door.leave(visitor);
  ASSERT_TRUE(tender.read_until([&] { return tender.listener->knockers().empty(); }));
  // Still one: neither the peek's presence nor the list after the visitor left was counted as a
  // new knock.
  EXPECT_EQ(tender.knocks.size(), 1u);
}

TEST(DoorLoopback, APeekReadsTheOwnersStatusFromTheRoom) {
  Door door;
  struct Case {
    const char* what;
    std::optional<bool> tender;  // with its do-not-disturb flag
    bool person;
    ContactStatus status;
  };
  // The do-not-disturb row also puts a person in the room, so it shows that the flag outranks the
  // Busy that a person alone would give.
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, false, ContactStatus::Away},
      {"the owner at the door", false, false, ContactStatus::Available},
      {"the owner does not want to be disturbed", true, true, ContactStatus::Dnd},
      {"someone in a call there", std::nullopt, true, ContactStatus::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh secret and so a room of its own; members left over from the case
    // before cannot change its count or status.
    const auto secret = core::InviteCode::generate();
    ASSERT_TRUE(secret);
    std::optional<Desk> tender;
    std::optional<StartedSession> person;
    if (c.tender) tender = door.tender(secret->str(), *c.tender);
    if (c.person) person = door.visit(secret->str(), "Bo");
    // The peek must wait until all are listed, two in the do-not-disturb row, or it could read a
    // room that is still empty and report Away.
    ASSERT_TRUE(door.members(secret->str(), (c.tender ? 1u : 0u) + (c.person ? 1u : 0u)));
    EXPECT_EQ(door.peek(secret->str(), std::make_shared<VirtualClock>()), static_cast<std::uint8_t>(c.status));
    if (person) door.leave(*person);
  }
}

TEST(DoorLoopback, APeekThatGetsNoListInTimeOrNoClientKnowsNothing) {
  Door door;
  // Set before the peek connects, so that no list reaches it and the clock has to end the wait.
  door.server->set_behaviour(signal_server::Behaviour::NeverAnswer);
  auto clock = std::make_shared<VirtualClock>();
  auto result = boost::asio::co_spawn(
      door.rt.executor(),
      DoorListener::peek(door.connector, door.server->url(), crypto::SecretString(std::string(kSecret)), clock),
      boost::asio::use_future);
  // Time may move only after the peek has armed its timer. Advanced earlier, the clock would set
  // the deadline from the later time, and nothing would move it there.
  ASSERT_TRUE(eventually([&] { return clock->armed() > 0; }, 30s));
  clock->advance(kPeekWait);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), kPeekUnknown);

  // The clock is not advanced again, so this result comes from the unusable address and not from a
  // wait that ran out.
  EXPECT_EQ(door.peek(kSecret, clock, "not a server address"), kPeekUnknown);
}

}  // namespace
}  // namespace qev::engine::testing
