// Two sessions in one room over the loopback signaling server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/signal_server/server.hpp"
#include "engine_support.hpp"

namespace qev::engine::testing {
namespace {

TEST(Loopback, TwoSessionsJoinOneRoomSeeEachOtherAndEndCleanly) {
  Runtime rt;
  signal_server::ServerOptions options;
  auto server = signal_server::SignalServer::start(rt.executor(), options);
  ASSERT_TRUE(server);
  auto connector = websocket_connector(rt.executor());

  auto start = [&](const char* name) {
    auto config = call_config(connector);
    config.display_name = name;
    config.settings.signaling.url = (*server)->url();
    auto r = start_call_session(std::move(config), std::make_shared<FakeFactory>(), SessionModules::make({}),
                                SessionRuntime{rt.executor(), nullptr, nullptr});
    EXPECT_TRUE(r);
    return std::move(r).value();
  };
  StartedSession a = start("Ada"), b = start("Grace");
  Events ea(std::move(a.events)), eb(std::move(b.events));

  auto sees = [](Events& e, const std::string& id, const std::string& name) {
    return e.view_where(
        [&](const SessionView& v) {
          return v.signaling_view == 3 &&
                 std::any_of(v.participants.begin(), v.participants.end(),
                             [&](const ParticipantView& p) { return p.id == id && p.name == name; });
        },
        20s);
  };
  auto va = sees(ea, b.handle.participant_id(), "Grace");
  auto vb = sees(eb, a.handle.participant_id(), "Ada");
  ASSERT_TRUE(va);
  ASSERT_TRUE(vb);
  EXPECT_EQ(va->participants.size(), 1u);
  EXPECT_EQ(va->connection, ConnectionSummary::Connecting);  // no peer link yet

  // Ada leaves: Grace's roster loses her with the next presence.
  a.handle.send(cmd::Leave{});
  auto ended = ea.next_of<ev::Ended>(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended, CallEnd::left());
  ASSERT_TRUE(eb.view_where([](const SessionView& v) { return v.participants.empty(); }, 20s));

  // Waiting for the end of a session that is told to leave.
  b.handle.send(cmd::Leave{});
  auto waited = boost::asio::co_spawn(rt.executor(), EngineHandle::wait_finished(std::move(b.handle)),
                                      boost::asio::use_future);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eb.next_of<ev::Ended>(1s));
  auto done = boost::asio::co_spawn(rt.executor(), EngineHandle::wait_finished(std::move(a.handle)),
                                    boost::asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  (*server)->stop();
}

// An owner that lets go of its client without a leave (a session that died,
// say) must not leave the client redialling for good: its driver ends, the
// handle's closed() finishes, and the runtime can run dry.
TEST(Loopback, AClientDroppedWithoutALeaveEndsItsDriver) {
  Runtime rt;
  auto server = signal_server::SignalServer::start(rt.executor(), {});
  ASSERT_TRUE(server);
  auto connector = websocket_connector(rt.executor());
  auto connected =
      connector->connect((*server)->url(), signal::testing::kRoom, signal::testing::participant(1));
  ASSERT_TRUE(connected);
  signal::testing::EventLog log(rt.executor(), std::move(connected->notices));
  ASSERT_TRUE(log.wait_for<signal::events::Connected>());
  const TaskHandle closed = connected->client->closed();
  connected->client.reset();
  EXPECT_TRUE(eventually([&] { return closed.finished(); }, 20s));
  EXPECT_TRUE(eventually([&] { return (*server)->members(signal::testing::kRoom).empty(); }, 20s));
  (*server)->stop();
}

}  // namespace
}  // namespace qev::engine::testing
