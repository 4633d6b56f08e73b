// Sessions in one room over the loopback signaling server and the real media
// stack, for the tests that run whole calls.
#pragma once

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_support.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/signal_server/server.hpp"

namespace qev::engine::testing {

// Keeps a weak hold on each link a session starts, so that a test can read
// the statistics of the connection to a peer.
class LinkBook final : public PeerLinkStarter {
 public:
  explicit LinkBook(std::shared_ptr<PeerLinkStarter> inner) : inner_(std::move(inner)) {}
  StartedLink start(std::shared_ptr<SessionContext> context, std::string peer,
                    std::uint64_t incarnation, signal::QueueSender<PeerEvent> events) override {
    std::string room = context->room_id();
    auto started = inner_->start(std::move(context), peer, incarnation, std::move(events));
    std::lock_guard lock(mu_);
    room_ = std::move(room);
    links_[peer] = started.link;
    ++started_;
    return started;
  }
  std::shared_ptr<rtc::RtcPeer> connection(const std::string& peer) const {
    std::lock_guard lock(mu_);
    auto it = links_.find(peer);
    auto link = it == links_.end() ? nullptr : it->second.lock();
    return link ? link->connection() : nullptr;
  }
  std::string room() const {
    std::lock_guard lock(mu_);
    return room_;
  }
  // Links started so far: a peer that keeps its link adds none.
  std::size_t started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::shared_ptr<PeerLinkStarter> inner_;
  mutable std::mutex mu_;
  std::string room_;
  std::map<std::string, std::weak_ptr<PeerLink>> links_;
  std::size_t started_ = 0;
};

struct Member {
  std::optional<StartedSession> started;
  std::optional<Events> events;
  std::shared_ptr<LinkBook> links;
  std::shared_ptr<rtc::RtcFactory> factory;  // the session's own
  std::shared_ptr<const SessionView> last;   // the latest view `settles` saw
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
  return p && p->link_state == 1 && p->verified && p->control_open && !p->incompatible &&
         p->fault == kNoFault;
}

class Room {
 public:
  explicit Room(signal_server::ServerOptions options = {}) {
    auto s = signal_server::SignalServer::start(rt.executor(), std::move(options));
    EXPECT_TRUE(s);
    server = std::move(*s);
    connector = websocket_connector(rt.executor());
  }
  ~Room() {
    if (server) server->stop();
  }

  // The server goes away with every room it kept; started again it listens on
  // the same port and knows nobody until they dial again.
  void stop_server() {
    port_ = server->port();
    server->stop();
    server.reset();
  }
  void start_server() {
    signal_server::ServerOptions options;
    options.port = port_;
    auto s = signal_server::SignalServer::start(rt.executor(), options);
    ASSERT_TRUE(s) << "the port " << port_ << " cannot be opened again";
    server = std::move(*s);
  }
  // Drops `m`'s signaling connection on the server's side, without a close frame.
  bool cut(Member& m) { return server->drop(m.links->room(), m.id()); }

  // The audio packets `m` has received from `peer`, with the connection they
  // were counted on: a rebuilt connection counts from zero again.
  struct AudioReading {
    const void* connection = nullptr;
    std::uint64_t packets = 0;
  };
  // Asks every connection at once, so that one slow answer does not hold the
  // readings of the others back; nothing for a peer without a connection or
  // statistics.
  std::map<std::string, std::optional<AudioReading>> audio_received(Member& m,
                                                                    const std::vector<std::string>& peers) {
    using Packets = std::optional<std::uint64_t>;
    std::map<std::string, std::pair<std::shared_ptr<rtc::RtcPeer>, std::future<Packets>>> asked;
    for (const auto& peer : peers) {
      auto connection = m.links->connection(peer);
      if (!connection) continue;
      auto task = boost::asio::co_spawn(
          rt.executor(),
          [connection]() -> boost::asio::awaitable<Packets> {
            auto stats = co_await connection->get_stats();
            if (!stats.ok()) co_return std::nullopt;
            co_return stats->audio_packets_received;
          },
          boost::asio::use_future);
      asked.emplace(peer, std::pair{std::move(connection), std::move(task)});
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::map<std::string, std::optional<AudioReading>> out;
    for (const auto& peer : peers) out[peer] = std::nullopt;
    for (auto& [peer, a] : asked) {
      if (a.second.wait_until(until) != std::future_status::ready) continue;
      if (auto packets = a.second.get()) out[peer] = AudioReading{a.first.get(), *packets};
    }
    return out;
  }

  // Dials `url` in place of the server's own address (a relay in front of it).
  Member join_via(const char* name, std::string url) {
    return join(name, [&](SessionConfig& c) { c.settings.signaling.url = std::move(url); });
  }

  // `adjust` changes the configuration (a contact chat, another room); `prepare`
  // sees the session before its task runs.
  Member join(const char* name, const std::function<void(SessionConfig&)>& adjust = {},
              const std::function<void(EngineSession&)>& prepare = {}) {
    auto config = call_config(connector);
    config.display_name = name;
    config.settings.signaling.url = server->url();
    auto links = std::make_shared<LinkBook>(session_link_starter(rt.executor()));
    config.peer_links = links;
    if (adjust) adjust(config);
    auto factory = rtc::native::NativeRtcFactory::create_for_tests(rt.executor(), {{"127.0.0.1"}});
    auto modules = feature_modules(config.files);
    auto r = impl::start_with(std::move(config), factory, std::move(modules),
                              SessionRuntime{rt.executor(), nullptr, nullptr}, prepare);
    EXPECT_TRUE(r);
    Member m;
    m.factory = factory;
    m.events.emplace(std::move(r->events));
    m.started.emplace(std::move(r).value());
    m.links = std::move(links);
    return m;
  }
  void leave(Member& m) {
    if (!m.started) return;
    m.started->handle.send(cmd::Leave{});
    auto done = boost::asio::co_spawn(rt.executor(),
                                      EngineHandle::wait_finished(std::move(m.started->handle)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    m.started.reset();
  }

  // As many threads as the application's runtime: the media stack's state
  // reads wait on its own threads, and two such waits would stop a two-thread
  // runtime (server, clients and every session with it) for their length.
  Runtime rt{4};
  std::unique_ptr<signal_server::SignalServer> server;
  std::shared_ptr<SignalingConnector> connector;

 private:
  std::uint16_t port_ = 0;
};

// Waits until the audio `m` receives from each of `peers` has grown beyond what
// it was when the wait began: media flows over every one of those links.
inline bool media_flows(Room& room, Member& m, const std::vector<std::string>& peers,
                        std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  using Reading = std::optional<Room::AudioReading>;
  std::map<std::string, Reading> first = room.audio_received(m, peers), last;
  std::set<std::string> renewed;
  std::vector<std::string> waiting = peers;
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    auto readings = room.audio_received(m, waiting);
    std::erase_if(waiting, [&](const std::string& p) {
      const Reading& now = readings[p];
      last[p] = now;
      if (!now) return false;
      if (!first[p] || first[p]->connection != now->connection) {
        if (first[p]) renewed.insert(p);
        first[p] = now;  // the first reading a new connection gives
        return false;
      }
      return now->packets > first[p]->packets;
    });
    if (!waiting.empty()) std::this_thread::sleep_for(100ms);
  }
  auto told = [](const Reading& r) { return r ? std::to_string(r->packets) : std::string("none"); };
  for (const auto& p : waiting)
    ADD_FAILURE() << m.id() << " receives no audio from " << p << " (packets first " << told(first[p])
                  << ", last " << told(last[p])
                  << (renewed.contains(p) ? ", on a new connection" : "")
                  << ")";
  return waiting.empty();
}

// Waits until `m` sees every id in `others` connected, and only those.
inline bool connects(Member& m, const std::vector<std::string>& others) {
  std::string last;
  const bool ok = m.events->view_where(
                      [&](const SessionView& v) {
                        last.clear();
                        for (const auto& p : v.participants)
                          last += p.id + " link " + std::to_string(p.link_state) + " ctl " +
                                  std::to_string(p.control_open) + " departing " +
                                  std::to_string(p.departing) + "; ";
                        if (v.participants.size() != others.size()) return false;
                        for (const auto& id : others)
                          if (!linked(v, id)) return false;
                        return true;
                      },
                      60s) != nullptr;
  if (!ok) ADD_FAILURE() << m.id() << " last saw: " << last;
  return ok;
}

// Waits until `m`'s latest view satisfies `pred`; a view seen earlier that
// still is the latest counts. Gives that view, or nothing after `limit`.
inline std::shared_ptr<const SessionView> settles(
    Member& m, const std::function<bool(const SessionView&)>& pred,
    std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto v = m.events->next_of<ev::StateView>(1ms)) m.last = v->view;  // catch up first
  while (!(m.last && pred(*m.last))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return nullptr;
    auto v = m.events->next_of<ev::StateView>(left);
    if (!v) return nullptr;
    m.last = v->view;
  }
  return m.last;
}

// Every one of `others` connected and listed, nobody else.
inline bool meshed(const SessionView& v, const std::vector<std::string>& others) {
  if (v.participants.size() != others.size()) return false;
  return std::all_of(others.begin(), others.end(), [&](const std::string& id) {
    const auto* p = find(v, id);
    return p && linked(v, id) && !p->departing;
  });
}

// Waits until `m`'s chat holds each (sender, text) of `rows`.
inline bool chat_holds(Member& m, const std::vector<std::pair<std::string, std::string>>& rows) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto e = m.events->next_of<ev::Chat>(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!e) return false;
    const auto* state =
        std::get_if<ChatEvent::State>(&dynamic_cast<const ChatEvent&>(*e->event).value);
    if (!state) continue;
    const bool all = std::all_of(rows.begin(), rows.end(), [&](const auto& want) {
      return std::any_of(state->view.rows.begin(), state->view.rows.end(),
                         [&](const session::ChatRow& r) {
                           return r.sender == want.first && r.text == want.second;
                         });
    });
    if (all) return true;
  }
  return false;
}

inline void say(Member& m, std::string text) {
  m.started->handle.send(cmd::Chat{chat_command(chat::Send{std::move(text)})});
}

// Waits until each of `a` and `b` holds the other's hello: a peer sends its
// hello first on the ordered Ctl channel, so a chat message from it follows.
inline bool hellos_exchanged(Member& a, Member& b) {
  say(a, "hallo " + b.id());
  say(b, "hallo " + a.id());
  return chat_holds(b, {{a.id(), "hallo " + b.id()}}) &&
         chat_holds(a, {{b.id(), "hallo " + a.id()}});
}

}  // namespace qev::engine::testing
