// Signaling notices, the connection log, the room-full renewal, RetrySignaling
// and the dispatch of inbound envelopes.
#include "fixture.hpp"
#include "qev/log/capture.hpp"

namespace qev::engine::testing {
namespace {

namespace e = signal::events;

// RoomFull is the one kind these tests see renewed: before a first connection, and with
// fresh_adhoc_room set, a new client is made after 5 s. Without that flag the same error ends the
// session.
SignalingError full() { return SignalingError::of(signal::SignalingErrorKind::RoomFull); }

// Keeps only the lines of the diagnostics target. Tests that read them build the Capture ahead of
// the Fixture, so the session's first lines are caught too.
std::vector<log::CapturedEvent> states(const log::Capture& c) { return c.events_for("qev_diagnostics"); }

// Walks one client through its states and checks both the view number and the log line for each.
// The numbers seen here are 2 while dialling, 3 when connected and 0 after giving up; a Terminal
// after a connection gives 1 in the tests further down.
TEST(SignalingNotices, ViewAndConnectionLogFollowTheNotices) {
  log::Capture capture;
  Fixture f;
  f.notice(e::Dialling{1});
  auto v = f.events->view_where([](const SessionView& v) { return v.signaling_attempt == 1; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->signaling_view, 2);
  f.notice(e::Connected{});
  // A successful connection sets the attempt back to 0, so the number from Dialling must not
  // linger in the view.
  v = f.events->view_where([](const SessionView& v) { return v.signaling_view == 3; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->signaling_attempt, 0u);
  EXPECT_EQ(v->connection, ConnectionSummary::Direct);
  f.notice(e::ReconnectScheduled{2, 1s});
  // The wait is on the attempt, because signaling_view keeps its value of 3 here and would not
  // tell the new view from the one before. The Dialling below is the reverse: the attempt stays 2
  // and only signaling_view moves, from 3 to 2.
  v = f.events->view_where([](const SessionView& v) { return v.signaling_attempt == 2; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->signaling_view, 3);  // unchanged by a reconnect
  f.notice(e::Dialling{2});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 2; }));
  f.notice(e::GaveUp{});
  v = f.events->view_where([](const SessionView& v) { return v.signaling_view == 0; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->waiting, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(v->connection, ConnectionSummary::Offline);

  const auto lines = states(capture);
  // This has to be an ASSERT: the loop below indexes the five expected entries by lines.size(),
  // and a sixth line would read past the array.
  ASSERT_EQ(lines.size(), 5u);
  // One entry for each of the five notices, in order. Connected logs an attempt of 0, while
  // offline logs no attempt at all.
  const std::pair<const char*, std::optional<std::uint64_t>> expected[] = {
      {"connecting", 1}, {"connected", 0}, {"reconnecting", 2}, {"connecting", 2}, {"offline", std::nullopt}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].level, log::Level::Info);
    EXPECT_EQ(lines[i].message, "signaling state");
    EXPECT_EQ(lines[i].value("area"), "signaling");
    EXPECT_EQ(lines[i].value("event"), "connection");
    EXPECT_EQ(lines[i].value("state"), expected[i].first);
    const auto* attempt = lines[i].field("attempt");
    // A missing field gives a null pointer and is compared as nullopt, which keeps "no attempt"
    // apart from an attempt of 0.
    EXPECT_EQ(attempt ? attempt->as_u64() : std::nullopt, expected[i].second);
  }
}

TEST(SignalingNotices, QuietNoticesMarkNothing) {
  log::Capture capture;
  Fixture f;
  // Takes the initial view off the queue first; otherwise the check for silence at the end would
  // find it.
  ASSERT_TRUE(f.events->view_where([](const SessionView&) { return true; }));
  f.notice(e::FrameDropped{});
  f.notice(e::Notice{signal::ServerNotice::Rejected});
  f.notice(e::OutboxOverflow{3});
  // Waiting for the three debug lines proves that the session has handled all three notices.
  // Without this step the 50 ms of silence below could simply mean that they were still queued.
  ASSERT_TRUE(eventually([&] {
    auto l = capture.events_for("qev_engine::session");
    return std::count_if(l.begin(), l.end(), [](const auto& x) {
             return x.message == "a notice of the signaling client" && x.level == log::Level::Debug;
           }) == 3;
  }));
  EXPECT_FALSE(f.events->next(50ms));
}

// Before any connection a Terminal is final. RoomFull maps to the room_full failure and Malformed
// to signaling_refused. No renewal happens for the full room, since fresh_adhoc_room is not set
// here.
TEST(SignalingNotices, TerminalBeforeAnyConnectionEndsTheSession) {
  const std::pair<SignalingError, CallEnd> cases[] = {
      {full(), CallEnd::fatal(Failure::room_full())},
      {SignalingError::of(signal::SignalingErrorKind::Malformed), CallEnd::fatal(Failure::signaling_refused())},
  };
  for (const auto& [error, end] : cases) {
    // The session is over after its Terminal, so each case needs a Fixture of its own.
    Fixture f;
    f.notice(e::Terminal{error});
    auto ended = f.events->next_of<ev::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ended, end);
    // A fatal end sends no leave envelope; the client is still asked to leave.
    EXPECT_EQ(f.client()->log(), std::vector<std::string>{"leave"});
  }
}

TEST(SignalingNotices, TerminalAfterAConnectionLeavesTheSessionOffline) {
  Fixture f({}, [](SessionConfig& c) { c.fresh_adhoc_room = true; });
  f.notice(e::Connected{});
  f.notice(e::Terminal{full()});  // no retry after a connection, even with retries left
  auto v = f.events->view_where([](const SessionView& v) { return v.signaling_view == 1; });
  ASSERT_TRUE(v);
  // No armed timer means that no renewal is pending. The renewal tests wait for this same count to
  // reach 1.
  EXPECT_EQ(f.clock->armed(), 0u);
}

TEST(SignalingRenewal, AFullFreshRoomIsRetriedFiveSecondsLaterWithANewClient) {
  log::Capture capture;
  Fixture f({}, [](SessionConfig& c) { c.fresh_adhoc_room = true; });
  // Removes the initial view, so that the check for silence after the first renewal sees only what
  // the renewal itself would send.
  ASSERT_TRUE(f.events->view_where([](const SessionView&) { return true; }));
  f.notice(e::Terminal{full()});
  // No log, no view; the renewal is armed 5 s ahead.
  f.advance(4999ms);
  // 4999 ms of the 5000 have passed, so the first client is still the only one; the next
  // millisecond makes the renewal due.
  EXPECT_EQ(f.connector->connects(), 1u);
  f.advance(1ms);
  ASSERT_TRUE(eventually([&] { return f.connector->connects() == 2; }));
  EXPECT_TRUE(states(capture).empty());
  EXPECT_FALSE(f.events->next(30ms));
  // The replaced client is told to leave exactly once and gets no retry call.
  ASSERT_TRUE(eventually([&] { return f.client(0)->log() == std::vector<std::string>{"leave"}; }));
  // The loop listens to the new client: the old one's notices are gone.
  EXPECT_TRUE(eventually([&] { return f.client(0)->notices.receiver_gone(); }));
  // The second argument picks the client that sends the notice. Client 1 came from the first
  // renewal and client 2 comes from the second, which shows that a renewal can itself be renewed.
  f.notice(e::Terminal{full()}, 1);
  f.advance(5s);
  ASSERT_TRUE(eventually([&] { return f.connector->connects() == 3; }));
  f.notice(e::Connected{}, 2);
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 3; }));
}

// The first client may be followed by twelve renewals, thirteen clients in all. A Terminal from
// client i leads to connect number i + 2: i = 0 gives the second connect, i = 11 the thirteenth.
// When client 12 also reports a full room, no retry is left and the session ends.
TEST(SignalingRenewal, UsedUpRetriesEndWithRoomFull) {
  Fixture f({}, [](SessionConfig& c) { c.fresh_adhoc_room = true; });
  for (std::size_t i = 0; i < 12; ++i) {
    f.notice(e::Terminal{full()}, i);
    f.advance(5s);
    // Each round must see its new client before the next one begins, because the next notice goes
    // to that client by index.
    ASSERT_TRUE(eventually([&] { return f.connector->connects() == i + 2; })) << i;
  }
  f.notice(e::Terminal{full()}, 12);
  auto ended = f.events->next_of<ev::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::fatal(Failure::room_full()));
}

TEST(SignalingRenewal, LeaveWinsAndAFailingConnectorEndsTheSession) {
  {
    Fixture f({}, [](SessionConfig& c) { c.fresh_adhoc_room = true; });
    f.notice(e::Terminal{full()});
    // The renewal has to be armed before the lock is changed, so that the test covers a leave that
    // arrives during the 5 s wait.
    ASSERT_TRUE(eventually([&] { return f.clock->armed() == 1; }));
    // The renewal finds the lock in the leaving state when it falls due. It then makes no client,
    // and the session ends as left rather than as a failure.
    f.handle().connect_lock()->store(kConnectLeaving);
    f.advance(5s);
    auto ended = f.events->next_of<ev::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ended, CallEnd::left());
    EXPECT_EQ(f.connector->connects(), 1u);
  }
  {
    Fixture f({}, [](SessionConfig& c) { c.fresh_adhoc_room = true; });
    f.notice(e::Terminal{full()});
    ASSERT_TRUE(eventually([&] { return f.clock->armed() == 1; }));
    // The refusal is set only now, as the first connect had to succeed for the session to exist.
    f.connector->refuse(SignalingError::of(signal::SignalingErrorKind::BadServerAddress));
    f.advance(5s);
    auto ended = f.events->next_of<ev::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ended, CallEnd::fatal(Failure::signaling_refused()));
    // The failing path must give the connect lock back too; a lock left taken would outlive the
    // session's end.
    EXPECT_EQ(f.handle().connect_lock()->load(), kConnectFree);
  }
}

TEST(RetrySignaling, RetriesAfterAGiveUpAndReplacesAFinishedClient) {
  log::Capture capture;
  // Counts the "command" log lines to tell when n commands have been handled. It is needed for a
  // command that changes neither the view nor the client's calls.
  auto handled = [&](std::size_t n) {
    return eventually([&] {
      auto l = capture.events_for("qev_engine::session");
      return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [](const auto& x) {
               return x.message == "command";
             })) == n;
    });
  };
  Fixture f;
  f.notice(e::Connected{});
  f.notice(e::GaveUp{});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 0; }));
  f.handle().send(cmd::RetrySignaling{});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 2; }));
  // After GaveUp the client is still usable, so the retry goes to it and no new client is made.
  EXPECT_EQ(f.client()->log(), std::vector<std::string>{"retry"});
  f.handle().send(cmd::RetrySignaling{});  // connecting: nothing
  ASSERT_TRUE(handled(2));
  f.notice(e::Terminal{SignalingError::of(signal::SignalingErrorKind::Closed)});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 1; }));
  // A Terminal after a connection does not reconnect by itself; only the next RetrySignaling does.
  EXPECT_EQ(f.connector->connects(), 1u);
  f.handle().send(cmd::RetrySignaling{});
  ASSERT_TRUE(eventually([&] { return f.connector->connects() == 2; }));
  // A single "retry" in the log also proves that the command sent while connecting never reached
  // the client. The finished client gets "leave" once its replacement exists.
  EXPECT_TRUE(eventually([&] { return f.client(0)->log() == std::vector<std::string>{"retry", "leave"}; }));
  f.notice(e::Connected{}, 1);
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 3; }));
}

// A failed manual retry must neither end the session nor leave the view at connecting. The view
// goes back to 1, from which another RetrySignaling is accepted.
TEST(RetrySignaling, AFailedRetryReturnsTheViewToOfflineSoTheUserCanTryAgain) {
  log::Capture capture;
  Fixture f;
  f.notice(e::Connected{});
  f.notice(e::Terminal{SignalingError::of(signal::SignalingErrorKind::Closed)});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 1; }));
  f.connector->refuse(SignalingError::of(signal::SignalingErrorKind::RandomUnavailable));
  f.handle().send(cmd::RetrySignaling{});
  ASSERT_TRUE(eventually([&] { return capture.contains_message("a new signaling client could not be made"); }));
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 1; }));
  // Lifts the refusal, so the next connect succeeds.
  f.connector->refuse(std::nullopt);
  f.handle().send(cmd::RetrySignaling{});
  // Refused connects are counted as well: the first client, the refused attempt and the one that
  // succeeds make 3.
  ASSERT_TRUE(eventually([&] { return f.connector->connects() == 3; }));
}

TEST(SignalingNotices, AReconnectionResetsDoorExchangesAndAsksOpenPeersToResync) {
  PeerSetup a = peer(pid(1)), b = peer(pid(2));
  // Peer b differs in its closed control channel, which is why it must get no resync.
  b.ctl_open = false;
  PendingDoorRequest req;
  req.id = 11;
  req.deadline = session::kNever;  // only the reconnection ends it
  a.request = req;
  Fixture f({a, b});
  f.notice(e::Connected{});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_view == 3; }));
  // The first Connected is not a reconnection and asks no peer to resync. Only the second one
  // does, and it also fails the pending door request.
  EXPECT_EQ(f.links[0]->count<peer_cmd::SendResync>(), 0u);
  f.notice(e::Connected{});
  auto failed = f.events->next_of<ev::DoorOfferFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->peer, pid(1));
  EXPECT_EQ(failed->request, 11u);
  ASSERT_TRUE(eventually([&] { return f.links[0]->count<peer_cmd::SendResync>() == 1; }));
  EXPECT_EQ(f.links[1]->count<peer_cmd::SendResync>(), 0u);
}

TEST(EnvelopeDispatch, PresenceOfTheRoomInAnyLetterCaseFillsTheRoster) {
  Fixture f;
  ASSERT_TRUE(f.events->view_where([](const SessionView&) { return true; }));
  const auto keys = crypto::RoomKeys::derive(kSecret);
  auto other = crypto::IdentityKey::generate();
  proto::Participant p;
  p.id = other.participant_id().str();
  // The name is sealed with the room's key and bound to the participant's id, so the session can
  // open it only with both matching.
  p.displayName = crypto::seal_display_name("Grace", keys.seal_key, p.id)->str();
  p.isMuted = true;
  proto::Envelope env;
  env.type = proto::EnvelopeType::Presence;
  env.participants = std::vector<proto::Participant>{p};
  // Another room is dropped; the same room in other letter case is taken.
  env.roomId = "ZZZZZZZZZZZZ";
  f.notice(e::Inbound{env});
  env.type = proto::EnvelopeType::Leave;
  f.notice(e::Inbound{env});
  // Neither envelope for the foreign room may cause an event, whatever its type.
  EXPECT_FALSE(f.events->next(50ms));
  env.type = proto::EnvelopeType::Presence;
  std::string room = keys.room_id.str();
  // The cast to unsigned char is required, as std::tolower is undefined for negative char values.
  for (char& c : room) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  env.roomId = room;
  f.notice(e::Inbound{env});
  auto v = f.events->view_where([](const SessionView& v) { return !v.participants.empty(); });
  ASSERT_TRUE(v);
  ASSERT_EQ(v->participants.size(), 1u);
  EXPECT_EQ(v->participants[0].name, "Grace");
  EXPECT_TRUE(v->participants[0].muted);
  EXPECT_EQ(v->participants[0].quality, 255);
  EXPECT_EQ(v->participants[0].fault, 255);
  EXPECT_FALSE(v->participants[0].control_open);
  EXPECT_EQ(v->connection, ConnectionSummary::Connecting);
}

TEST(EnvelopeDispatch, AParticipantMissingFromPresenceLeavesFiveSecondsLaterOnTheTick) {
  Fixture f;
  const auto keys = crypto::RoomKeys::derive(kSecret);
  auto other = crypto::IdentityKey::generate();
  proto::Participant p;
  p.id = other.participant_id().str();
  p.displayName = crypto::seal_display_name("Grace", keys.seal_key, p.id)->str();
  proto::Participant me;
  me.id = f.handle().participant_id();
  proto::Envelope env;
  env.type = proto::EnvelopeType::Presence;
  env.roomId = keys.room_id.str();
  // The list includes the session's own id, yet the roster below has one entry: a participant does
  // not list itself.
  env.participants = std::vector<proto::Participant>{me, p};
  f.notice(e::Inbound{env});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.participants.size() == 1; }));
  EXPECT_EQ(f.clock->armed(), 0u);  // nothing due: no tick timer
  env.participants = std::vector<proto::Participant>{me};
  f.notice(e::Inbound{env});
  f.advance(4999ms);
  // One millisecond short of 5 s the participant must still be listed, so a brief gap in presence
  // does not remove anyone.
  EXPECT_FALSE(f.events->view_where([](const SessionView& v) { return v.participants.empty(); }, 50ms));
  f.advance(1ms);
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.participants.empty(); }));
}

TEST(DoorChallengeRing, RefusesRepeatsAndBoundsSendersAndSize) {
  std::deque<impl::SeenChallenge> seen;
  std::array<std::uint8_t, 32> nonce{};
  EXPECT_TRUE(impl::remember_door_challenge(seen, "a", nonce));
  EXPECT_FALSE(impl::remember_door_challenge(seen, "a", nonce));
  // A repeat is judged by sender and nonce together, so the nonce already used by "a" is new for
  // "b".
  EXPECT_TRUE(impl::remember_door_challenge(seen, "b", nonce));
  // The zero nonce plus these fifteen bring sender "a" to its limit of 16.
  for (std::uint8_t i = 1; i < 16; ++i) {
    nonce[0] = i;
    EXPECT_TRUE(impl::remember_door_challenge(seen, "a", nonce)) << int(i);
  }
  // 200 has not been used before, so the refusal comes from the sender's limit and not from a
  // repeat.
  nonce[0] = 200;
  EXPECT_FALSE(impl::remember_door_challenge(seen, "a", nonce));  // the seventeenth of one sender
  while (seen.size() < impl::kSeenChallengeLimit) seen.push_back({fmt::format("s{}", seen.size()), {}});
  // With the ring full even an unknown sender is refused; older entries are not pushed out to make
  // room.
  EXPECT_FALSE(impl::remember_door_challenge(seen, "new", nonce));
}

}  // namespace
}  // namespace qev::engine::testing
