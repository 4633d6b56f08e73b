// The session loop: the end of a session and its order, bounded waits for
// hanging workers, one view per turn, and fairness between its sources.
#include "fixture.hpp"
#include "qev/log/capture.hpp"

namespace qev::engine::testing {
namespace {

TEST(SessionLoop, LeaveEndsWithLeftAfterTheLeaveEnvelopeAndClientLeave) {
  log::Capture capture;
  Fixture f({peer(pid(1)), peer(pid(2))});
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.revision == 1; }));
  f.handle().send(cmd::Leave{});
  EXPECT_EQ(f.handle().connect_lock()->load(), kConnectLeaving);
  auto ended = f.events->next_of<ev::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::left());
  // The last event is a view after the end.
  auto last = f.events->next();
  ASSERT_TRUE(last && std::holds_alternative<ev::StateView>(*last));
  EXPECT_EQ(std::get<ev::StateView>(*last).view->connection, ConnectionSummary::Offline);
  EXPECT_FALSE(f.events->next(50ms));

  EXPECT_EQ(f.client()->log(), (std::vector<std::string>{"send:leave", "leave"}));
  for (auto& link : f.links) EXPECT_EQ(link->count<peer_cmd::ClosePeerLink>(), 1u);
  EXPECT_EQ(f.handle().local_media()->audio().mic_hold.word(), SourceHold::kClosed);
  auto lines = capture.events_for("qev_engine::session");
  auto end = std::find_if(lines.begin(), lines.end(), [](const auto& e) { return e.message == "the call ends"; });
  ASSERT_NE(end, lines.end());
  EXPECT_EQ(end->value("ended"), "Left");
  // Commands after the end are dropped without a report.
  f.handle().send(cmd::SetMuted{true});
  EXPECT_TRUE(eventually([&] { return !f.handle().send_input(cmd::Share{share::RemoteInput{}}); }));
}

TEST(SessionLoop, DroppingTheLastHandleEndsTheSessionWithLeft) {
  Fixture f;
  auto client = f.client();
  auto media = f.handle().local_media();
  { EngineHandle gone = std::move(f.started->handle); }
  // The microphone stops at once, before the session has handled anything.
  EXPECT_EQ(media->audio().mic_hold.word(), SourceHold::kClosed);
  auto ended = f.events->next_of<ev::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::left());
  EXPECT_EQ(client->log().front(), "send:leave");
}

TEST(SessionLoop, WithoutAReaderTheSessionRunsOnAndItsEventsVanish) {
  Fixture f;
  f.events.reset();
  f.started->events = signal::QueueReceiver<SessionEvent>();
  f.notice(signal::events::Dialling{1});
  f.handle().send(cmd::NetworkChanged{});
  ASSERT_TRUE(eventually([&] { return f.client()->log() == std::vector<std::string>{"network_changed"}; }));
  f.handle().send(cmd::Leave{});
  ASSERT_TRUE(eventually([&] { return f.client()->log().back() == "leave"; }));
}

TEST(SessionLoop, HangingWorkersAndClientAreWaitedForAtMostTheGraceEach) {
  auto make = [](SessionConfig& c) { c.timing.link_shutdown_wait = 3s; };
  Fixture f({peer(pid(1), true), peer(pid(2), true)}, make);
  f.connector->client(0)->close_on_leave = false;
  f.handle().send(cmd::Leave{});
  // Two workers and the client: three waits of 3 s each, in virtual time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(f.events->next_of<ev::Ended>(20ms)) << i;
    f.advance(3s);
  }
  auto ended = f.events->next_of<ev::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::left());
}

TEST(SessionLoop, ATurnSendsItsEventsTogetherAndOneViewWhenSomethingChanged) {
  PeerSetup p = peer(pid(1));
  p.challenge = PendingDoorChallenge{};
  p.challenge->number = 5;
  p.challenge->deadline = session::kNever;
  Fixture f({p});
  auto first = f.events->view_where([](const SessionView& v) { return v.revision == 1; });
  ASSERT_TRUE(first);
  // A turn that changes nothing sends nothing.
  f.handle().send(cmd::NetworkChanged{});
  ASSERT_TRUE(eventually([&] { return f.client()->log().size() == 1; }));
  EXPECT_FALSE(f.events->next(50ms));
  // Disconnected resets the door exchange: its event, no view (nothing visible changed).
  f.notice(signal::events::Disconnected{});
  auto closed = f.events->next();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(std::holds_alternative<ev::DoorChallengeClosed>(*closed));
  EXPECT_EQ(std::get<ev::DoorChallengeClosed>(*closed).challenge, 5u);
  EXPECT_FALSE(f.events->next(50ms));
  // A marking notice gives the next revision.
  f.notice(signal::events::Dialling{3});
  auto view = f.events->view_where([](const SessionView&) { return true; });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->revision, 2u);
  EXPECT_EQ(view->signaling_attempt, 3u);
}

TEST(SessionLoop, AFloodedCommandQueueDoesNotStarveTheNotices) {
  log::Capture capture;
  Fixture f({}, {}, 99);
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.revision == 1; }));
  constexpr int kFlood = 2000;
  auto client = f.client();
  auto commands_logged = [&] {
    const auto lines = capture.events();
    return std::count_if(lines.begin(), lines.end(), [](const auto& e) { return e.message == "command"; });
  };
  for (int i = 0; i < kFlood; ++i) f.handle().send(cmd::NetworkChanged{});
  f.notice(signal::events::Dialling{1});
  // Read after the notice is queued: a slow read can only make the count
  // below smaller, never fail a fair loop on a loaded machine.
  const auto handled_at_post = commands_logged();
  ASSERT_TRUE(f.events->view_where([](const SessionView& v) { return v.signaling_attempt == 1; }));
  const auto lines = capture.events();
  std::ptrdiff_t commands_before = 0;
  for (const auto& e : lines) {
    if (e.message == "signaling state") break;
    if (e.message == "command") ++commands_before;
  }
  // Commands the session took after the notice was queued, before the notice.
  commands_before -= static_cast<std::ptrdiff_t>(handled_at_post);
  EXPECT_LT(commands_before, 200) << "handled at post: " << handled_at_post;
  ASSERT_TRUE(eventually([&] { return client->log().size() == kFlood; }));
}

TEST(SessionLoop, RemoteInputComesThroughTheInboxAndIsBoundedByTheHandle) {
  Fixture f;
  ASSERT_TRUE(f.events->view_where([](const SessionView&) { return true; }));
  share::RemoteInput in;
  in.share_id = "s";
  in.sharer = pid(1);
  in.generation = 1;
  in.token = 9;
  in.input.kind = proto::ControlInputKind::Click;
  in.input.x = 0.5;
  in.input.y = 0.5;
  ASSERT_TRUE(in.input.validate());
  log::Capture capture;
  EXPECT_TRUE(f.handle().send_input(cmd::Share{in}));
  ASSERT_TRUE(eventually([&] { return capture.contains_message("command"); }));
  auto lines = capture.events_for("qev_engine::session");
  EXPECT_EQ(lines.front().value("cmd"), "Share(..)");
  EXPECT_EQ(f.handle().inbox()->size(), 0u);
}

}  // namespace
}  // namespace qev::engine::testing
