#pragma once
// The state of one running session and its handlers. One task owns it; the
// handlers run one at a time on that task.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/crypto/description.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/command.hpp"
#include "qev/engine/config.hpp"
#include "qev/engine/events.hpp"
#include "qev/engine/handle.hpp"
#include "qev/engine/input_queue.hpp"
#include "qev/engine/chat_module.hpp"
#include "qev/engine/modules.hpp"
#include "qev/engine/ovidra_exchange.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/engine/reaction.hpp"
#include "qev/engine/recording_round.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/engine/speaking_feed.hpp"
#include "qev/session/roster.hpp"
#include "qev/session/session_time.hpp"

namespace qev::engine::impl {

using session::SessionTime;

inline constexpr std::string_view kTarget = "qev_engine::session";

// Keep running (nothing) or end the session.
using Step = std::optional<CallEnd>;

struct SessionIdentity {
  std::string participant_id;
  std::optional<std::string> ovidra_identity;
  std::shared_ptr<const crypto::IdentityKey> identity_key;
  std::shared_ptr<const crypto::RoomKeys> room_keys;
  bool contact_chat = false;
  crypto::IdentityPins key_pins;  // at most 64 senders; those who left make room
  crypto::ReplayRecord replay_guard;

  IdentityHandles clone_handles() const { return {ovidra_identity, identity_key, room_keys, contact_chat}; }
};

// One presence list as roster input: the readable participants in the
// server's order, and how many could not be read.
struct PresenceReading {
  std::vector<proto::Participant> entries;
  std::uint64_t unreadable = 0;
};
PresenceReading read_presence_participants(const std::vector<proto::Participant>& participants,
                                           std::string_view own_id, const crypto::RoomKeys& keys, bool contact_chat);

// The sender of a directed envelope (offer, answer, candidate) addressed to `own_id`.
std::optional<std::string> directed_sender(const proto::Envelope& envelope, std::string_view own_id);

SessionIdentity prepare_identity(std::string_view room_secret, crypto::IdentityKey key,
                                 std::optional<std::string> ovidra_identity);

// The effective speaking flag of the local participant and the speaking map of the view.
struct LocalStatus {
  bool speaking = false;
  bool muted = false;
  bool customizing = false;
  std::optional<bool> last_effective;
  std::map<std::string, SessionTime> per_peer;

  struct Packed {
    bool raw = false;
    bool count_changed = false;
    std::uint8_t status = 2;  // 0 or 1 when the effective flag changed, else 2
  };
  Packed pack(std::string_view own_id, SessionTime now);
};

// A challenge this session received, remembered against replays.
struct SeenChallenge {
  std::string sender;
  std::array<std::uint8_t, 32> nonce{};
};
inline constexpr std::size_t kSeenChallengeLimit = 4096;
inline constexpr std::size_t kSeenChallengesPerSender = 16;
bool remember_door_challenge(std::deque<SeenChallenge>& seen, std::string_view sender,
                             const std::array<std::uint8_t, 32>& nonce);

// A peer's strikes (refused and malformed messages) within 10 s; 100 flag it
// for the life of its roster entry.
struct StrikeWindow {
  std::deque<SessionTime> times;
  bool flagged = false;
  // True when this strike flagged the peer.
  bool strike(SessionTime now);
};
// How long a peer the server no longer lists is kept for its healthy media.
// A participant that still runs notices a dead signaling connection within
// the client's idle timeout (40 s) and is listed again after one dial (10 s).
inline constexpr session::Nanos kDepartureLimit = 50 * session::kSecond;

inline constexpr std::size_t kStrikeLimit = 100;
inline constexpr session::Nanos kStrikeWindow = 10 * session::kSecond;

// The stop flag of the last audio sources event: 0 open, 1 set by the
// receiver, 2 set by the session; and when the session stops waiting.
struct TapAck {
  std::shared_ptr<std::atomic<std::uint8_t>> flag;
  SessionTime deadline = 0;
};

// What the speaking step read at its sample, for the audio sources step.
struct AudioSampleFlags {
  bool live = false;
  bool peer_up = false;
  bool running = false;
};

// The platform audio figures as the speaking feed reads them.
std::optional<AudioSourceStats> audio_stats_of(const std::optional<rtc::AudioReading>& reading);

class EngineSession;

// The session's peers as the consent round and the Ovidra exchange see them.
class SessionConsentPeers final : public ConsentPeers {
 public:
  explicit SessionConsentPeers(EngineSession& s) : s_(s) {}
  std::vector<std::string> ids() const override;
  std::optional<ConsentPeer> peer(std::string_view id) const override;
  void post(std::string_view id, proto::CtlBody message) override;

 private:
  EngineSession& s_;
};

class SessionOvidraPeers final : public OvidraPeers {
 public:
  explicit SessionOvidraPeers(EngineSession& s) : s_(s) {}
  std::optional<bool> linked_hello(std::string_view id) const override;
  std::optional<core::PublicKeyHandle> pinned_key(std::string_view id) const override;
  std::optional<std::pair<std::string, std::string>> advertised(std::string_view id) const override;
  bool set_verified(std::string_view id, std::optional<std::string> identity) override;
  void post(std::string_view id, proto::CtlBody message) override;

 private:
  EngineSession& s_;
};

struct SessionParts {
  std::shared_ptr<SessionContext> context;
  SessionIdentity identity;
  std::vector<std::pair<std::string, std::string>> contact_book;
  std::string display_name;
  bool muted = false;
  bool camera = false;
  std::vector<SessionEvent> events;
  std::string signaling_url;
  std::shared_ptr<SignalingConnector> connector;
  std::shared_ptr<PeerLinkStarter> peer_links;
  signal::QueueReceiver<SignalingEvent> notices;
  std::uint8_t room_full_retries = 0;
  std::uint8_t turn_issue = 255;
  SessionModules modules;
  signal::QueueReceiver<EngineCommand> commands_rx;
  std::shared_ptr<InputQueue> inbox;
  signal::QueueSender<SessionEvent> events_tx;
  std::shared_ptr<ConnectLock> connect_lock;
  std::shared_ptr<WakeSignal> wake;
  std::unique_ptr<RandomSource> random;
};

class EngineSession {
 public:
  explicit EngineSession(SessionParts parts);

  // The task body; returns once the session has ended.
  static boost::asio::awaitable<void> run(std::unique_ptr<EngineSession> session);

  // Handlers, one per loop turn.
  Step handle_command(EngineCommand command);
  Step on_signaling(SignalingEvent notice);
  void on_peer_event(PeerEvent event);
  void on_tick();
  Step renew_signaling_client();
  void follow_peer_step();

  void push_event(SessionEvent event) { events_.push_back(std::move(event)); }
  void flush_events();
  std::optional<SessionTime> next_deadline() const;
  void reset_signaling_view();
  SessionTime now() const;

  // Local media and status.
  void broadcast_local_status(LocalStatus::Packed packed);
  void set_camera_state(std::uint64_t generation);
  // Every linked peer's camera sender made to follow the gate again.
  void resync_camera_senders();
  void queue_presence();

  // The inbound envelopes that the peer-facing half handles.
  void on_presence(const std::vector<proto::Participant>& participants);
  void on_peer_envelope(const proto::Envelope& envelope);

  // The peer map follows the roster.
  void reconcile_roster(std::vector<session::RosterChange> actions, SessionTime now);
  // `at` is the caller's reading of the clock when it has one (the tick reads it once).
  void remove_peer(const std::string& id, std::optional<SessionTime> at = std::nullopt);
  void end_door_request(const std::string& id);
  void end_door_challenge(const std::string& id);

  void drop_peer_links() { peers_.clear(); }

  // Descriptions, candidates and the envelopes held until their sender is a peer.
  void on_remote_description(const proto::Envelope& envelope, bool from_hold);
  void on_remote_candidate(const proto::Envelope& envelope, bool from_hold);
  std::optional<std::string> peer_envelope_sender(const proto::Envelope& envelope, bool has_payload, bool from_hold);
  void hold_envelope(const proto::Envelope& envelope);
  void replay_held_envelopes();
  void drop_expired_envelopes(SessionTime now);

  // Sweeps of the tick and the peer selections of the modules.
  void expire_door_items(SessionTime now);
  // Departing peers not listed again within the departure limit are removed.
  void end_overdue_departures(SessionTime now);
  // Participants that the server no longer lists and whose Ctl channel closed have left.
  void end_closed_leavers(SessionTime now);
  std::optional<SessionTime> departure_deadline() const;
  // Nothing when no sample was due.
  std::optional<AudioSampleFlags> feed_speaking(SessionTime now);
  // When the speaking detectors want their next sample; none while nobody listens.
  std::optional<SessionTime> speaking_deadline() const;
  // A peer is up: its link not gone and established.
  bool any_peer_up() const;
  // The audio sources the tap detector watches, and the stop flag of their event.
  void check_tap_ack(SessionTime now);
  void publish_audio_sources(SessionTime now, const AudioSampleFlags& sample);
  std::optional<SessionTime> tap_ack_deadline() const;
  void end_pending_door_challenge(const std::string& id);
  std::vector<std::string> live_peers() const;
  std::vector<std::string> ctl_peers() const;
  // Listed participants and connected peers, sorted, each once.
  std::vector<std::string> consent_candidates() const;

  // Door, contact, reaction and consent exchanges (session_door.cpp,
  // session_reactions.cpp, session_consent_commands.cpp).
  bool handle_exchange_command(EngineCommand& command);
  bool on_exchange_envelope(const proto::Envelope& envelope);
  // Feature modules: notices, control messages, channel frames and time reach them here.
  void modules_peer_notice(const PeerNotice& notice);
  void modules_ctl(const std::string& sender, const proto::CtlMessage& message);
  void modules_channel_data(const std::string& sender, ChannelKind kind, std::vector<std::uint8_t> frame);
  // `now` is the tick's one reading of the clock; the modules read it through the host.
  void modules_tick(std::optional<SessionTime> now = std::nullopt);
  std::optional<SessionTime> modules_next_deadline() const;
  // Peer events, data-channel intake and control messages.
  void on_channel_data(const std::string& peer, peer_ev::Message message, std::uint32_t epoch);
  void close_peer_for_fault(const std::string& peer, PeerFault fault);
  bool bind_peer_key(const std::string& peer, const std::string& key);
  void on_ctl(const std::string& sender, proto::CtlMessage message, std::uint32_t epoch);
  // Recording consent and Ovidra proofs: the rounds' outputs become session events.
  void recording_peer_ready(const std::string& id);
  void recording_peer_left(const std::string& id, std::optional<SessionTime> at = std::nullopt);
  // Only when this session owns an open round.
  void abort_recording_consent(RecordingNoticeReason reason);
  void check_ovidra_proof(const std::string& id);
  void forget_ovidra(const std::string& id);
  void take_round_outputs();
  // True when the command was a module's (share, chat, files, annotation).
  bool modules_command(EngineCommand& command);
  friend class SessionModuleHost;

  // Read by tests through the friend below.
  friend struct SessionProbe;
  friend class SessionConsentPeers;
  friend class SessionOvidraPeers;

 private:
  struct Ready;
  boost::asio::awaitable<Ready> wait_turn();
  std::optional<Ready> poll(int source, std::optional<SessionTime> tick);
  boost::asio::awaitable<void> end(CallEnd ended);
  void install_notices(signal::QueueReceiver<SignalingEvent> notices);
  void dispatch(proto::Envelope envelope);
  void log_state(std::string_view state, std::optional<std::uint32_t> attempt) const;
  SessionView build_view() const;
  MonotonicInstant instant_of(SessionTime t) const;
  void retry_signaling();
  // Handlers of the commands that the peer-facing half owns.
  void handle_peer_command(EngineCommand& command);
  void peer_joined(const std::string& id);
  void start_peer(const std::string& id);
  void peer_left(const std::string& id, SessionTime now);
  // Descriptions: the key pins and the roster's verified keys.
  bool live_peer(const std::string& id) const;
  void make_room_for_pin(const std::string& sender);
  void set_verified_key(const std::string& id, const std::string& key);
  void mark_refused(const std::string& id);
  void refuse_description(const std::string& sender, std::uint8_t fault);
  void peer_left(const std::string& id);
  // Door, contact, reaction and consent exchanges.
  void on_door_challenge(const proto::Envelope& envelope);
  void on_door_offer(const proto::Envelope& envelope);
  void on_reaction(const proto::Envelope& envelope);
  void request_door_offer(const std::string& peer, std::uint64_t request);
  void respond_door_challenge(const std::string& peer, const std::string& answer, std::uint64_t challenge);
  void share_contact(const std::string& peer, const std::string& code);
  void react(const std::string& emoji);
  std::optional<std::string> peer_key(const std::string& id) const;
  bool roster_lists(const std::string& id);
  std::vector<std::string> other_roster_ids() const;
  void set_ovidra_identity(std::string identity);

  std::shared_ptr<SessionContext> context_;
  std::shared_ptr<EngineClock> clock_;
  SessionIdentity identity_;
  std::vector<std::pair<std::string, std::string>> contact_book_;
  MonotonicInstant started_at_;
  SessionTiming timing_;
  session::Roster roster_;
  std::string own_name_;
  bool own_muted_ = false;
  bool own_camera_ = false;
  LocalStatus local_status_;
  std::map<std::string, PeerEntry> peers_;
  std::uint64_t next_incarnation_ = 1;
  std::uint64_t roster_revision_ = 0;
  bool dirty_ = true;
  std::vector<SessionEvent> events_;
  std::vector<TaskHandle> link_tasks_;
  std::deque<std::pair<proto::Envelope, SessionTime>> held_envelopes_;
  std::string signaling_url_;
  std::shared_ptr<SignalingConnector> connector_;
  std::shared_ptr<PeerLinkStarter> peer_links_;
  std::optional<signal::QueueReceiver<SignalingEvent>> notices_rx_;
  std::optional<SessionTime> renewal_due_;
  std::uint32_t signaling_attempt_ = 0;
  bool first_connect_pending_ = true;
  bool ever_connected_ = false;
  std::uint8_t signaling_view_ = 2;
  bool connected_once_ = false;
  std::uint8_t room_full_retries_ = 0;
  std::uint8_t turn_issue_ = 255;
  std::optional<std::uint64_t> next_door_seq_ = 1;
  std::deque<SeenChallenge> door_challenges_seen_;
  std::map<std::string, PendingDoorChallenge> door_challenges_pending_;
  ReactionBook reactions_;
  std::uint64_t reaction_counter_ = 0;  // numbers the own reactions
  // The own reactions of the last second: past the rate, none is sent.
  session::RateWindow own_reactions_{session::kSecond, kReactionRatePerSecond};
  std::uint8_t muted_speaking_hint_ = 0;
  SpeakingFeeds speaking_feeds_;  // its stall watch is the tap detector
  std::array<std::optional<MediaHandle>, 3> published_tracks_;  // remote, local, device
  std::optional<TapAck> tap_ack_;
  std::optional<std::string> followed_peer_note_;
  SessionModules modules_;
  ChatModule chat_module_;
  signal::QueueReceiver<EngineCommand> commands_rx_;
  std::shared_ptr<InputQueue> inbox_;
  signal::QueueSender<PeerEvent> peer_events_tx_;
  signal::QueueReceiver<PeerEvent> peer_events_rx_;
  signal::QueueSender<SessionEvent> events_tx_;
  std::shared_ptr<ConnectLock> connect_lock_;
  std::shared_ptr<WakeSignal> wake_;
  std::unique_ptr<RandomSource> random_;
  // Peer events, data-channel intake and control messages.
  std::map<std::string, StrikeWindow> strikes_;  // per roster entry
  RecordingRound recording_{identity_.participant_id, context_->local_hello.caps.recordingConsentV2};
  OvidraExchange ovidra_{identity_.identity_key, identity_.room_keys, context_->local_hello.caps.ovidraProofV2,
                         identity_.ovidra_identity, system_nonces()};
  SessionConsentPeers consent_peers_{*this};
  SessionOvidraPeers ovidra_peers_{*this};
};

}  // namespace qev::engine::impl
