// Three sessions in one room over the loopback signaling server and the real
// media stack: they connect pairwise and see each other's mute states.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_support.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/signal_server/server.hpp"

namespace qev::engine::testing {
namespace {

struct Member {
  std::optional<StartedSession> started;
  std::optional<Events> events;
  std::string id() { return started->handle.participant_id(); }
};

const ParticipantView* find(const SessionView& v, const std::string& id) {
  for (const auto& p : v.participants)
    if (p.id == id) return &p;
  return nullptr;
}

// Connected: the link is up, the description verified and the control channel open.
bool linked(const SessionView& v, const std::string& id) {
  const auto* p = find(v, id);
  return p && p->link_state == 1 && p->verified && p->control_open && !p->incompatible && p->fault == kNoFault;
}

class Room {
 public:
  Room() {
    auto s = signal_server::SignalServer::start(rt.executor(), signal_server::ServerOptions{});
    EXPECT_TRUE(s);
    server = std::move(*s);
    connector = websocket_connector(rt.executor());
  }
  ~Room() { server->stop(); }

  Member join(const char* name) {
    auto config = call_config(connector);
    config.display_name = name;
    config.settings.signaling.url = server->url();
    config.peer_links = session_link_starter(rt.executor());
    auto factory = rtc::native::NativeRtcFactory::create_for_tests(rt.executor(), {{"127.0.0.1"}});
    auto r = start_call_session(std::move(config), factory, SessionModules::make({}),
                                SessionRuntime{rt.executor(), nullptr, nullptr});
    EXPECT_TRUE(r);
    Member m;
    m.events.emplace(std::move(r->events));
    m.started.emplace(std::move(r).value());
    return m;
  }
  void leave(Member& m) {
    if (!m.started) return;
    m.started->handle.send(cmd::Leave{});
    auto done = boost::asio::co_spawn(rt.executor(), EngineHandle::wait_finished(std::move(m.started->handle)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    m.started.reset();
  }

  Runtime rt;
  std::unique_ptr<signal_server::SignalServer> server;
  std::shared_ptr<SignalingConnector> connector;
};

// Waits until `m` sees every id in `others` connected, and only those.
bool connects(Member& m, const std::vector<std::string>& others) {
  return m.events->view_where(
             [&](const SessionView& v) {
               if (v.participants.size() != others.size()) return false;
               for (const auto& id : others)
                 if (!linked(v, id)) return false;
               return true;
             },
             60s) != nullptr;
}

TEST(ThreeSessions, ConnectPairwiseAndShareMuteStates) {
  Room room;
  Member a = room.join("Ada"), b = room.join("Bo"), c = room.join("Cy");
  ASSERT_TRUE(connects(a, {b.id(), c.id()}));
  ASSERT_TRUE(connects(b, {a.id(), c.id()}));
  ASSERT_TRUE(connects(c, {a.id(), b.id()}));

  a.started->handle.send(cmd::SetMuted{true});
  for (Member* m : {&b, &c}) {
    const std::string ada = a.id();
    ASSERT_TRUE(m->events->view_where(
        [&](const SessionView& v) {
          const auto* p = find(v, ada);
          return p && p->muted;
        },
        30s));
  }

  room.leave(c);
  room.leave(a);
  room.leave(b);
}

}  // namespace
}  // namespace qev::engine::testing
