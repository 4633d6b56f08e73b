// Sessions in one room over the loopback signaling server and the real media
// stack, for the tests that run whole calls.
#pragma once

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_support.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/signal_server/server.hpp"

namespace qev::engine::testing {

struct Member {
  std::optional<StartedSession> started;
  std::optional<Events> events;
  std::string id() { return started->handle.participant_id(); }
};

inline const ParticipantView* find(const SessionView& v, const std::string& id) {
  for (const auto& p : v.participants)
    if (p.id == id) return &p;
  return nullptr;
}

// Connected: the link is up, the description verified and the control channel open.
inline bool linked(const SessionView& v, const std::string& id) {
  const auto* p = find(v, id);
  return p && p->link_state == 1 && p->verified && p->control_open && !p->incompatible && p->fault == kNoFault;
}

class Room {
 public:
  explicit Room(signal_server::ServerOptions options = {}) {
    auto s = signal_server::SignalServer::start(rt.executor(), std::move(options));
    EXPECT_TRUE(s);
    server = std::move(*s);
    connector = websocket_connector(rt.executor());
  }
  ~Room() { server->stop(); }

  // `adjust` changes the configuration (a contact chat, another room); `prepare`
  // sees the session before its task runs.
  Member join(const char* name, const std::function<void(SessionConfig&)>& adjust = {},
              const std::function<void(EngineSession&)>& prepare = {}) {
    auto config = call_config(connector);
    config.display_name = name;
    config.settings.signaling.url = server->url();
    config.peer_links = session_link_starter(rt.executor());
    if (adjust) adjust(config);
    auto factory = rtc::native::NativeRtcFactory::create_for_tests(rt.executor(), {{"127.0.0.1"}});
    auto modules = SessionModules::make(config.files);
    auto r = impl::start_with(std::move(config), factory, std::move(modules),
                              SessionRuntime{rt.executor(), nullptr, nullptr}, prepare);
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
inline bool connects(Member& m, const std::vector<std::string>& others) {
  std::string last;
  const bool ok = m.events->view_where(
                      [&](const SessionView& v) {
                        last.clear();
                        for (const auto& p : v.participants)
                          last += p.id + " link " + std::to_string(p.link_state) + " ctl " +
                                  std::to_string(p.control_open) + " departing " + std::to_string(p.departing) + "; ";
                        if (v.participants.size() != others.size()) return false;
                        for (const auto& id : others)
                          if (!linked(v, id)) return false;
                        return true;
                      },
                      60s) != nullptr;
  if (!ok) ADD_FAILURE() << m.id() << " last saw: " << last;
  return ok;
}

// Waits until `m`'s chat holds each (sender, text) of `rows`.
inline bool chat_holds(Member& m, const std::vector<std::pair<std::string, std::string>>& rows) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto e = m.events->next_of<ev::Chat>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!e) return false;
    const auto* state = std::get_if<ChatEvent::State>(&dynamic_cast<const ChatEvent&>(*e->event).value);
    if (!state) continue;
    const bool all = std::all_of(rows.begin(), rows.end(), [&](const auto& want) {
      return std::any_of(state->view.rows.begin(), state->view.rows.end(), [&](const session::ChatRow& r) {
        return r.sender == want.first && r.text == want.second;
      });
    });
    if (all) return true;
  }
  return false;
}

inline void say(Member& m, std::string text) { m.started->handle.send(cmd::Chat{chat_command(chat::Send{std::move(text)})}); }

}  // namespace qev::engine::testing
