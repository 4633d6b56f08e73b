#pragma once
// One session over the fake connector on a virtual clock, with optional peer
// records put in place before its task runs.
#include "engine_support.hpp"
#include "qev/crypto/labels.hpp"

namespace qev::engine::testing {

struct PeerSetup {
  std::string id;
  bool ctl_open = true;
  std::uint8_t link_state = 0;
  bool link_gone = false;
  bool hanging_worker = false;  // the worker never finishes
  std::optional<PendingDoorRequest> request;
  std::optional<PendingDoorChallenge> challenge;
  bool verified = false;   // its description was verified
  std::optional<proto::Caps> hello;
  std::string pinned_key;  // pinned in the session's identity when set
};

class Fixture {
 public:
  explicit Fixture(std::vector<PeerSetup> peers = {}, std::function<void(SessionConfig&)> edit = {},
                   std::uint64_t seed = 7)
      : connector(std::make_shared<FakeConnector>()), factory(std::make_shared<FakeFactory>()),
        clock(std::make_shared<VirtualClock>()) {
    auto config = call_config(connector);
    config.peer_links = starter;
    if (edit) edit(config);
    auto r = impl::start_with(
        std::move(config), factory, SessionModules::make({}),
        SessionRuntime{rt.executor(), clock, seeded_random(seed)}, [&](EngineSession& s) {
          own_key = SessionProbe::identity(s).identity_key;
          peer_events.emplace(SessionProbe::peer_events(s));
          for (auto& p : peers) {
            auto link = std::make_shared<FakeLink>();
            links.push_back(link);
            PeerEntry e;
            e.link = link;
            e.ctl_open = p.ctl_open;
            e.link_state = p.link_state;
            e.link_gone = p.link_gone;
            e.pending_door_request = p.request;
            e.pending_door_challenge = p.challenge;
            e.description_verified = p.verified;
            e.hello = p.hello;
            if (!p.pinned_key.empty())
              SessionProbe::identity(s).key_pins.pin(p.id, *crypto::PublicKeyHandle::parse(p.pinned_key));
            TaskHandle task;
            if (!p.hanging_worker) task.mark_finished();
            e.task = task;
            SessionProbe::peers(s).emplace(p.id, std::move(e));
          }
        });
    EXPECT_TRUE(r);
    started.emplace(std::move(r).value());
    events.emplace(std::move(started->events));
  }

  EngineHandle& handle() { return started->handle; }
  std::shared_ptr<FakeClient> client(std::size_t i = 0) { return connector->client(i); }
  void notice(SignalingEvent e, std::size_t i = 0) { ASSERT_TRUE(client(i)->notices.push(std::move(e))); }
  // Advances the virtual clock once the session has armed `alarms` timers.
  void advance(std::chrono::nanoseconds d, std::size_t alarms = 1) {
    ASSERT_TRUE(eventually([&] { return clock->armed() >= alarms; }));
    clock->advance(d);
  }

  Runtime rt;
  std::shared_ptr<FakeConnector> connector;
  std::shared_ptr<FakeFactory> factory;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::vector<std::shared_ptr<FakeLink>> links;
  std::optional<StartedSession> started;
  std::optional<Events> events;
  std::shared_ptr<const crypto::IdentityKey> own_key;  // the session's identity
  // Reports as the workers of the peers put in place before the start send them.
  std::optional<signal::QueueSender<PeerEvent>> peer_events;
  void report(const std::string& peer, PeerEventKind kind) { ASSERT_TRUE(peer_events->push(PeerEvent{peer, 1, 0, std::move(kind)})); }
};

// A control message as the peer's Ctl channel delivers it.
inline PeerEventKind ctl_message(proto::CtlBody body) {
  auto frame = proto::CtlMessage{std::move(body)}.encode();
  EXPECT_TRUE(frame);
  return peer_ev::Message{std::vector<std::uint8_t>(frame->begin(), frame->end()), false, ChannelKind::Ctl, {}};
}

// The control messages of type T posted to a link, in order.
template <class T>
std::vector<T> posted(const FakeLink& link) {
  std::vector<T> out;
  std::lock_guard lock(link.mu);
  for (const auto& c : link.posted)
    if (auto* m = std::get_if<peer_cmd::SendControlMessage>(&c))
      if (auto* t = std::get_if<T>(&m->message.body)) out.push_back(*t);
  return out;
}

inline PeerSetup peer(std::string id, bool hanging_worker = false) {
  PeerSetup p;
  p.id = std::move(id);
  p.hanging_worker = hanging_worker;
  return p;
}

inline std::string pid(int n) { return fmt::format("{:032x}", 0xb000 + n); }

// The keys of the fixture's room.
inline const crypto::RoomKeys& keys() {
  static const auto k = crypto::RoomKeys::derive(kSecret);
  return k;
}

// A presence entry whose plaintext name is sealed for `id` in the fixture's room.
inline proto::Participant listed(const std::string& id, std::string_view plain) {
  proto::Participant p;
  p.id = id;
  std::string associated(crypto::labels::kDisplayNamePrefix);
  associated += id;
  p.displayName = crypto::seal_text(plain, keys().seal_key,
                                    crypto::ByteView(reinterpret_cast<const std::uint8_t*>(associated.data()),
                                                     associated.size()))
                      ->str();
  return p;
}

inline proto::Envelope presence(std::vector<proto::Participant> list) {
  proto::Envelope env;
  env.type = proto::EnvelopeType::Presence;
  env.roomId = keys().room_id.str();
  env.participants = std::move(list);
  return env;
}

}  // namespace qev::engine::testing
