/*
 * Replaces what a session talks to (media factory, signaling, peer links) with recorders that a
 * test can steer and inspect. FakeConnector hands out a FakeClient for each accepted connect, and
 * FakeStarter a FakeLink for each start. Both keep what they handed out, so the test can look at
 * recorded calls and push notices or peer events back through the stored queue senders. What the
 * session emits is read through Events. The connector, clients, links and starter guard their
 * records with a mutex, because the session may run on runtime threads while the test reads; the
 * switches a test sets are mostly plain fields.
 */
#pragma once
// Fakes at the engine's seams (factory, signaling connector and client, peer
// links), a running runtime, and a reader of a session's events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "qev/engine/start.hpp"
#include "support.hpp"  // of the signaling client tests
#include "qev/rtc/error.hpp"
#include "session.hpp"
#include "start_impl.hpp"

namespace qev::engine::impl {
// Reaches into a session before its task runs.
struct SessionProbe {
  // These accessors take no lock and mostly return live references into the session, so using one
  // while the session's task touches the same member is a data race.
  static std::map<std::string, PeerEntry>& peers(EngineSession& s) { return s.peers_; }
  static std::map<std::string, PendingDoorChallenge>& pending(EngineSession& s) { return s.door_challenges_pending_; }
  static LocalStatus& status(EngineSession& s) { return s.local_status_; }
  static std::vector<TaskHandle>& link_tasks(EngineSession& s) { return s.link_tasks_; }
  static const std::string& own_id(const EngineSession& s) { return s.identity_.participant_id; }
  static std::size_t held(const EngineSession& s) { return s.held_envelopes_.size(); }
  static const crypto::IdentityPins& pins(const EngineSession& s) { return s.identity_.key_pins; }
  static SessionIdentity& identity(EngineSession& s) { return s.identity_; }
  // Returned by value: the caller holds a sender of its own onto the session's queue of peer
  // events and can post as if a link had reported.
  static signal::QueueSender<PeerEvent> peer_events(EngineSession& s) { return s.peer_events_tx_; }
};
}  // namespace qev::engine::impl

namespace qev::engine::testing {

using namespace std::chrono_literals;
using impl::EngineSession;
using impl::SessionProbe;

inline constexpr std::string_view kSecret = "ABCD-EFGH-JKLM-NPQR-STUV";

// The runtime of the signaling client tests: a multi-threaded io_context.
using signal::testing::Runtime;

class FakeTrack final : public rtc::LocalTrack {
 public:
  FakeTrack(std::string id, std::uint8_t kind) : id_(std::move(id)), kind_(kind) {}
  std::string debug_text() const override { return "FakeTrack"; }
  const std::string& id() const override { return id_; }
  std::uint8_t kind() const override { return kind_; }
  bool enabled() const override { return enabled_.load(); }
  // The exchange yields the old state, so the result says whether anything changed: on a new
  // track, set_enabled(false) returns true and a second set_enabled(false) returns false.
  bool set_enabled(bool on) override { return enabled_.exchange(on) != on; }

 private:
  std::string id_;
  std::uint8_t kind_;
  std::atomic<bool> enabled_{true};
};

// Only audio and camera creation can succeed here; peer connections, screen sources and idle video
// tracks are refused with the closed error.
class FakeFactory final : public rtc::RtcFactory {
 public:
  bool fail_audio = false, fail_camera = false;
  std::atomic<int> audio_calls{0}, camera_calls{0};
  // The track made last, null until a creation succeeds. A later success replaces it, so a test
  // that compares tracks must keep its own pointer to the earlier one.
  std::shared_ptr<FakeTrack> audio, camera;
  std::shared_ptr<rtc::RtcCameraSource> camera_source;  // none unless a test gives one

  rtc::RtcResult<std::unique_ptr<rtc::RtcPeer>> create_peer_connection(const rtc::IceConfig&,
                                                                      rtc::RtcEventSink) override {
    return tavro::support::err(rtc::RtcError::closed());
  }
  rtc::RtcResult<rtc::AudioTrackPair> create_audio_track(std::string_view label) override {
    // Counted before the failure switch is looked at, so refused attempts show up in the count
    // too.
    ++audio_calls;
    if (fail_audio) return tavro::support::err(rtc::RtcError::engine("no audio device"));
    audio = std::make_shared<FakeTrack>(std::string(label), 0);
    // The first half of the pair is null; only the track is real.
    return rtc::AudioTrackPair{nullptr, audio};
  }
  rtc::RtcResult<CameraPair> create_camera_source(std::string_view label, std::uint32_t, std::uint32_t) override {
    ++camera_calls;
    if (fail_camera) return tavro::support::err(rtc::RtcError::engine("no camera"));
    camera = std::make_shared<FakeTrack>(std::string(label), 1);
    return CameraPair{camera_source, camera};
  }
  rtc::RtcResult<ScreenPair> create_screen_source(std::string_view, std::uint32_t, std::uint32_t) override {
    return tavro::support::err(rtc::RtcError::closed());
  }
  rtc::RtcResult<std::shared_ptr<rtc::LocalTrack>> create_idle_video_track(std::string_view, std::uint32_t,
                                                                         std::uint32_t) override {
    return tavro::support::err(rtc::RtcError::closed());
  }
  std::vector<rtc::CodecCapability> sender_capabilities(rtc::MediaKind kind) const override {
    // Audio reports no capabilities at all, and video none until a test fills `video_caps`.
    return kind == rtc::MediaKind::Video ? video_caps : std::vector<rtc::CodecCapability>{};
  }
  std::vector<rtc::CodecCapability> video_caps;
  std::uint64_t kept_connection_count() const override { return 0; }
  // The platform audio queries; set by a test before the session reads them.
  bool platform_audio_owned() const override { return capturing; }
  std::optional<rtc::AudioReading> audio_reading() const override {
    ++reading_calls;
    return reading;
  }
  std::optional<rtc::CaptureRoute> capture_route() const override { return route; }
  bool capturing = false;
  std::optional<rtc::AudioReading> reading;
  std::optional<rtc::CaptureRoute> route;
  mutable std::atomic<int> reading_calls{0};
};

// A signaling client whose notices the test sends and whose calls it reads.
class FakeClient final : public SignalingClient {
 public:
  explicit FakeClient(signal::QueueSender<SignalingEvent> notices) : notices(std::move(notices)) {}
  tavro::support::Result<void, SignalingError> send(const proto::Envelope& e) override {
    // `record` locks `mu` itself and the mutex is not recursive, so this call has to come before
    // the lock below. Between the two, a reader can see the send in `log()` while its envelope is
    // not yet in `sent_envelopes()`.
    record("send:" + std::string(proto::text(e.type)));
    std::lock_guard lock(mu);
    envelopes.push_back(e);
    return {};
  }
  std::vector<proto::Envelope> sent_envelopes() const {
    std::lock_guard lock(mu);
    return envelopes;
  }
  tavro::support::Result<void, SignalingError> set_participant(const proto::Participant& p) override {
    std::lock_guard lock(mu);
    // Pushed directly because `mu` is already held; calling `record` here would lock it twice. A
    // refused update is therefore in `log()` but not in `sent()`.
    calls.push_back("set_participant");
    if (refuse_participant) return tavro::support::err(*refuse_participant);
    participants.push_back(p);
    return {};
  }
  // Set before a command: its presence update is refused with this.
  std::optional<SignalingError> refuse_participant;
  void retry() override { record("retry"); }
  void network_changed() override { record("network_changed"); }
  void leave() override {
    record("leave");
    // With the switch off, leaving is recorded but `closed_` is not marked finished, which lets a
    // test play a client that does not finish closing.
    if (close_on_leave) closed_.mark_finished();
  }
  TaskHandle closed() override { return closed_; }

  std::vector<proto::Participant> sent() const {
    std::lock_guard lock(mu);
    return participants;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu);
    return calls;
  }
  void record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  signal::QueueSender<SignalingEvent> notices;
  bool close_on_leave = true;
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<proto::Participant> participants;
  std::vector<proto::Envelope> envelopes;

 private:
  TaskHandle closed_;
};

class FakeConnector final : public SignalingConnector {
 public:
  bool close_on_leave = true;

  // Applies to the connects that follow, until changed; passing nullopt lets them succeed again.
  void refuse(std::optional<SignalingError> error) {
    std::lock_guard lock(mu_);
    refuse_ = error;
  }

  tavro::support::Result<ConnectedClient, SignalingError> connect(std::string_view, std::string_view room,
                                                                  const proto::Participant& p) override {
    std::lock_guard lock(mu_);
    // Noted before the refusal check, so `connects()` counts refused attempts while `clients_`
    // holds accepted ones only. After one refusal and one success, `connects()` is 2 and the
    // accepted client is `client(0)`.
    rooms_.emplace_back(room);
    // Keeps the value from the first attempt, even a refused one; later connects do not overwrite
    // it.
    first_participant_ = first_participant_.value_or(p);
    if (refuse_) return tavro::support::err(*refuse_);
    auto [tx, rx] = signal::make_queue<SignalingEvent>();
    auto c = std::make_shared<FakeClient>(std::move(tx));
    // Copied at connect time, so changing the connector's switch afterwards affects later clients
    // only.
    c->close_on_leave = close_on_leave;
    clients_.push_back(c);
    return ConnectedClient{c, std::move(rx)};
  }
  std::size_t connects() const {
    std::lock_guard lock(mu_);
    return rooms_.size();
  }
  std::shared_ptr<FakeClient> client(std::size_t i) const {
    std::lock_guard lock(mu_);
    // Null when there is no such client yet, which lets a test poll for it.
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  std::optional<proto::Participant> first_participant() const {
    std::lock_guard lock(mu_);
    return first_participant_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> rooms_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::optional<proto::Participant> first_participant_;
  std::optional<SignalingError> refuse_;
};

// A peer link whose worker the test controls.
class FakeLink final : public PeerLink {
 public:
  // Commands are stored and not carried out; a test that wants an effect has to send the matching
  // peer event itself.
  void post(PeerCommand c) override {
    std::lock_guard lock(mu);
    posted.push_back(std::move(c));
  }
  std::uint64_t incarnation() const override { return number; }
  template <class T>
  std::size_t count() const {
    std::lock_guard lock(mu);
    return std::count_if(posted.begin(), posted.end(), [](const PeerCommand& c) { return std::holds_alternative<T>(c); });
  }
  // Runs `f` on every posted command in order (commands cannot be copied).
  template <class F>
  void each(F f) const {
    // `f` runs with `mu` held, so it must not call `post`, `count`, `size` or `remote_audio` on
    // the same link, which would lock the mutex again.
    std::lock_guard lock(mu);
    for (const auto& c : posted) f(c);
  }
  std::size_t size() const {
    std::lock_guard lock(mu);
    return posted.size();
  }
  std::optional<MediaHandle> remote_audio() const override {
    std::lock_guard lock(mu);
    return received_audio;
  }
  mutable std::mutex mu;
  std::vector<PeerCommand> posted;
  std::uint64_t number = 1;
  std::optional<MediaHandle> received_audio;
};

// Starts fake links and remembers each start; their workers count as finished.
class FakeStarter final : public PeerLinkStarter {
 public:
  struct Start {
    std::string peer;
    std::uint64_t incarnation = 0;
    std::shared_ptr<FakeLink> link;
    TaskHandle task;
  };
  StartedLink start(std::shared_ptr<SessionContext>, std::string peer, std::uint64_t incarnation,
                    signal::QueueSender<PeerEvent> events) override {
    std::lock_guard lock(mu);
    auto link = std::make_shared<FakeLink>();
    link->number = incarnation;
    TaskHandle task;
    // Finished before it is handed out, as no worker runs behind the link.
    task.mark_finished();
    starts.push_back({std::move(peer), incarnation, link, task});
    // Pushed under the same lock as the start, so `senders[i]` is the event queue of `starts[i]`.
    senders.push_back(std::move(events));
    return {link, task};
  }
  std::vector<Start> started() const {
    std::lock_guard lock(mu);
    return starts;
  }
  std::size_t count() const {
    std::lock_guard lock(mu);
    return starts.size();
  }
  mutable std::mutex mu;
  std::vector<Start> starts;
  std::vector<signal::QueueSender<PeerEvent>> senders;
};

inline SessionConfig call_config(std::shared_ptr<SignalingConnector> connector) {
  SessionConfig c;
  c.room_secret = std::string(kSecret);
  c.display_name = "Ada";
  c.app_version = "0.19.2";
  c.connector = std::move(connector);
  c.settings.signaling.url = "wss://signal.example.test";
  return c;
}

// Reads a session's events on the test thread, each wait bounded.
class Events {
 public:
  explicit Events(signal::QueueReceiver<SessionEvent> rx) : rx_(std::move(rx)) {}

  // Polls the queue about once a millisecond. A limit of zero or less returns nullopt without
  // looking, even if an event is already queued.
  std::optional<SessionEvent> next(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = rx_.try_pop()) {
        // Stored before returning, so an event that a caller skips over can still be found later.
        seen_.push_back(*e);
        return e;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // The next event of type T (others are kept in `seen`).
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole search, so events of other types do not extend it: with 10 s
    // given and an unrelated event after 4 s, the next read gets about 6 s.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!e) break;
      if (auto* t = std::get_if<T>(&*e)) return *t;
    }
    return std::nullopt;
  }
  // The next view that satisfies `pred`.
  std::shared_ptr<const SessionView> view_where(const std::function<bool(const SessionView&)>& pred,
                                                std::chrono::milliseconds limit = 10s) {
    // Judges only views read from now on; one already in `seen_` is not considered. Rejected views
    // are consumed, and running out of time gives null.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = next_of<ev::StateView>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!v) break;
      if (pred(*v->view)) return v->view;
    }
    return nullptr;
  }
  // Drains what is queued now.
  std::vector<SessionEvent> drain() {
    // Takes events straight from the queue without adding them to `seen_`, so a helper that looks
    // back there will not find them.
    std::vector<SessionEvent> out;
    while (auto e = rx_.try_pop()) out.push_back(std::move(*e));
    return out;
  }
  // Grows in reading order and is not trimmed here, so its size before an action serves as a mark
  // for searching only what came after.
  std::vector<SessionEvent> seen_;

 private:
  signal::QueueReceiver<SessionEvent> rx_;
};

// Waits (bounded, real time) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // A last look after the deadline catches a condition that came true during the final sleep, and
  // means a zero limit still tests `pred` once.
  return pred();
}

}  // namespace qev::engine::testing
