#pragma once
// The call service: the one `Calls` of the process, its state behind the
// Calls lock, and the commands that reach the running call.
//
// Names: the call service is described under three sets of names. Each
// function exists once, under the name below; the other names map to it:
//   Calls::stop_and_release                  -> Calls::clear_for_new_call (with the call start)
//   Calls::fail_pending_start                -> Calls::release_call_media with a text (with the
//   call start) Calls::personal_link_allowed             -> personal_link_available
//   set_join_door_challenge_flags            -> set_door_challenge_flags
//   set_join_message                         -> set_join_error_text
//   set_peer_door_flags                      -> set_contact_flags_update (snapshot_updates.hpp)
//   set_peer_challenge_pending               -> set_door_challenge_pending_update
//   roster_entries                           -> roster_records (session_view.hpp)
//   reaction_items                           -> reaction_items
//   audio-devices-unsafe flag, audio-unsafe flag -> the audio-shutdown flag
//   (`Calls::audio_shutdown`) require_call_service (an operation)      -> require_call_service (a
//   command) features_gate / curtain_update           -> (the curtain update, with the sharing
//   bridge)
// Where the descriptions differ, a roster entry is `connected` only while its
// link is connected (else `connecting`), and the audio-shutdown flag is one
// flag, raised on a reported unsafe release and on the transcription deadline.
//
// Locks: Calls is second in the application's lock order (qev/async/lock_order.hpp):
// secret store -> Calls -> settings store -> app state. The Calls lock may be
// held across waits and is not re-entrant: code that runs under it takes the
// caller's `CallState&`, never the lock again.
//
// The calls library around it:
// - invitation links from the start and from later launches (`deeplink`: asked first with the join
//   or switch question, joined muted, a broken code's join error shown in the panel); joining from
//   pasted text (codes, room and web links, whole invitation messages) with the German join errors;
//   ad-hoc rooms; the personal room (created on first use, the door switched on); the invitations
//   on the clipboard.
// - the call start (permissions, credentials, the native media engine and its connection limit, the
//   call's audio on the platform device, its folders, the session), the undo of a failed start, the
//   service task with its event pump, and the teardown of `end_call` and `leave` (slow waits
//   logged).
// - the exit's stop of a meeting recording (`stop_recording_at_exit`, within the 3 s the shell
//   gives it on the call service's clock; also run by an update's installation before its helper
//   takes over).
// - the calendar section: refresh fence, a 60 s loop, access request with its 15 s limit; always
//   `unavailable` on Linux, so `join_calendar_invitation` ends with "Kalenderzugriff ist nicht mehr
//   verfügbar." after its checks.
// - in-call chat (`send_chat` trimmed by White_Space, at most 4,096 bytes) and the transfer answers
//   (any UUID form); `send_files` for paths dropped onto any window in the last 120 s (at most 64,
//   each drop sends once), vetted (no link, no credential folder or hidden entry below the home,
//   not the home or an ancestor of it; each path opened from "/" without following a link, though a
//   hard link into a credential folder cannot be told by its name) and prepared on the blocking
//   pool, then offered at once to the same call; folders are packed without the credential and
//   hidden entries they hold; `find_transfer` finds only a plain file inside the call's receive
//   folder.
// - the door service (one task for the process, our personal room's tender through the engine's
//   door listener): the knock book (a knock rings 25 s; at most five missed knocks, newest first,
//   one per visitor; call-back requests with their 120 s wait), the door state and error, the pause
//   before a join with its 65 s lease, the start-view gate and the knock view selection, and the
//   door and knock commands.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/call_parts.hpp"
#include "qev/app/calls/peer_contacts.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/async/mutex.hpp"
#include "qev/engine/command.hpp"
#include "qev/engine/handle.hpp"
#include "qev/engine/start.hpp"
#include "qev/media/frame_hub.hpp"
#include "qev/session/chat_rules.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::ovidra {
class OvidraCapture;
}

namespace qev::app::calls {

using Outcome = tavro::support::Result<void, std::string>;
using engine::EngineCommand;

inline constexpr std::string_view kNotReady = "Der Anrufdienst ist noch nicht bereit.";
inline constexpr std::string_view kNoCall = "Es läuft kein Gespräch.";

// The devices of a running call as the mute rule touches them; the call
// start fills them, each may be empty.
struct CallMedia {
  // Stops the transcription worker of the call.
  std::function<void()> stop_transcription;
  // The camera binding: gives it the mute flag, recomputes whether the local
  // video is on (off while muted) and republishes the camera demand.
  std::function<void(bool muted)> camera_muted;
  // The camera binding: the session's speaking signal of each view (the auto
  // mode's signal).
  std::function<void(bool speaking)> camera_speaking;
  // The meeting recording's microphone step after an unmute (awaited under the Calls lock).
  std::function<boost::asio::awaitable<void>()> recording_microphone;
};

// The call service's state, only ever touched under the Calls lock.
struct CallState {
  std::optional<engine::EngineHandle> engine;  // present while a session runs
  std::uint64_t generation = 0;                // raised for every call attempt and end
  bool starting = false;                       // a call start is under way
  bool muted = false;
  // The own chat texts of the last second: every peer's chat takes at most
  // as many from one sender, so a text past them is refused here.
  session::RateWindow chat_sent{session::kSecond, session::kChatRatePerSecond};
  CallMedia media;
  std::optional<std::string> call_identity;     // the running call's identifier
  std::optional<std::string> awaited_identity;  // the contact a contact call waits for
  PeerContacts contacts;                        // contact exchange with the participants
  ParticipantDirectory directory;               // the verified participants of the call

  // ---- the start ----
  std::shared_ptr<rtc::RtcFactory> factory;  // the native media engine, made once
  std::shared_ptr<CallAudio> audio;          // the call's local audio with its worker
  std::optional<CallFileContext> files;
  bool release_reporter = false;  // remote-control input left held is reported
  std::uint64_t call_start_ms = 0;
  std::optional<PendingAdhocRoom> pending_adhoc;
  // The service task of the current call: raising the flag and waking it ends
  // it before its next event.
  std::shared_ptr<std::atomic<bool>> service_abort;
  std::shared_ptr<async::Waker> service_wake;

  // ---- the event pump ----
  std::uint64_t last_view = 0;
  std::optional<WaitingDoorChallenge> waiting_challenge;
  bool waiting_challenge_failed = false;
  std::optional<MonotonicInstant> challenge_retry_after;
  bool remote_audio_present = false;
  ConsentRoundTracker consent;
  std::optional<std::uint64_t> current_share;  // the local share's id
  std::set<std::uint64_t> ovidra_leases;
  // ---- the Ovidra capture ----
  std::shared_ptr<ovidra::OvidraCapture> ovidra;  // at most one capture at a time
  std::uint64_t ovidra_lease_counter = 0;
  bool ovidra_audio_paused = false;  // the audio worker is to be asked to resume

  // ---- what the teardown stops ----
  std::shared_ptr<CallTranscription> transcription;
  std::shared_ptr<CallRecorders> recorders;
  CallParts parts;
};

// What a call start makes, replaceable by tests.
struct CallDeps {
  // The application's identifier (the scheme of the room links).
  std::string app_identifier;
  // The clock of the call service's timers and deadlines.
  std::shared_ptr<engine::EngineClock> clock;
  // The native media engine (RtcFactory::new).
  std::function<std::shared_ptr<rtc::RtcFactory>()> make_factory;
  // The call's microphone track and its audio worker; the track or its error.
  std::function<std::pair<engine::GivenAudioTrack, std::shared_ptr<CallAudio>>(rtc::RtcFactory&,
                                                                               bool muted)>
      make_audio;
  // The call's camera, attached right after the session started (settings
  // of the start, initial mute state); failures are the binding's to show.
  std::function<void(CallState&, const core::Settings&, bool muted)> attach_camera;
  // start_call_session.
  std::function<engine::StartResult(engine::SessionConfig, std::shared_ptr<rtc::RtcFactory>)>
      start_session;
  // Saves a participant whose door link arrived after "add" asked for it (the
  // contacts' automatic save); started detached, with the own id of the call.
  std::function<void(surface::App&, std::string own_id, std::string peer)> save_agreed_contact;
  // Takes the Ovidra capture out of its slot and releases its devices, under
  // the Calls lock: with `of_call_only`, only a capture that belongs to the
  // call (the end and the leave of a call); otherwise any (a new call's start).
  std::function<boost::asio::awaitable<void>(CallState&, bool of_call_only)> release_ovidra;
  // The meeting recording of each new call; none: calls are not recorded.
  std::function<std::shared_ptr<CallRecorders>(surface::App&)> make_recorders;
};

// The sharing bridge's reading of the share and annotation modules' events,
// when it is managed; the pump calls it under the Calls lock for every such
// event of the running call.
class ShareEventSink {
 public:
  virtual ~ShareEventSink() = default;
  virtual boost::asio::awaitable<void> on_share_event(surface::App& app, CallState& state,
                                                      const engine::ev::Share& event) = 0;
  virtual void on_annotation_event(surface::App& app, CallState& state,
                                   const engine::ev::Annotation& event) = 0;
};

// The frame hub's live marks, as the end of a call clears them.
using FrameLive = std::function<void(const media::FrameRole& role, bool live)>;

class Calls {
 public:
  explicit Calls(boost::asio::any_io_executor runtime, FrameLive frame_live = {});

  // The Calls lock. Asynchronous holders wait in line; the blocking form is
  // for threads of the blocking pool only.
  boost::asio::awaitable<async::AsyncMutex::Guard> lock() { return mutex_.lock(); }
  async::AsyncMutex::Guard lock_blocking() { return mutex_.lock_blocking(); }
  // Without waiting: none while another holds it.
  std::optional<async::AsyncMutex::Guard> try_lock() { return mutex_.try_lock(); }
  // The state; only under the lock.
  CallState& state() { return state_; }

  const boost::asio::any_io_executor& runtime() const { return runtime_; }
  const FrameLive& frame_live() const { return frame_live_; }
  // Set before the first call; read under the lock.
  CallDeps& deps() { return deps_; }
  engine::EngineClock& clock() { return *deps_.clock; }
  // Serializes the clears of two call attempts (taken before the Calls lock).
  async::AsyncMutex& start_lock() { return start_mutex_; }
  // The command lock: held across a whole command that must not interleave
  // with another of its kind (the Ovidra profile save); taken before the
  // Calls lock, never while holding it.
  async::AsyncMutex& command_lock() { return command_mutex_; }

  // Raised when the microphone or the audio output could not be stopped
  // safely; never lowered while the process runs; refuses every later call.
  bool audio_shutdown() const { return audio_shutdown_->load(); }
  void raise_audio_shutdown() { audio_shutdown_->store(true); }
  const std::shared_ptr<std::atomic<bool>>& audio_shutdown_flag() const { return audio_shutdown_; }

  // The managed call service, or the not-ready text.
  static tavro::support::Result<std::shared_ptr<Calls>, std::string> get(surface::App& app);

  // Forwards a command to the running session, under the lock the caller
  // holds; "Es läuft kein Gespräch." without one. `SetMuted` stores the flag,
  // stops the transcription when muting and turns the local video off
  // (through the camera binding) before the command is queued.
  static Outcome send_to_engine(CallState& state, EngineCommand command);
  // Takes the lock and forwards; after an unmute also awaits the meeting
  // recording's microphone step, still under the lock.
  static boost::asio::awaitable<Outcome> send_simple(std::shared_ptr<Calls> calls,
                                                     EngineCommand command);
  // From the blocking pool: sends only when the running call has `call_id`.
  bool set_identity_for_call(std::string_view call_id, EngineCommand command);

 private:
  boost::asio::any_io_executor runtime_;
  FrameLive frame_live_;
  async::AsyncMutex mutex_{async::LockRank::Calls};
  CallState state_;
  CallDeps deps_;
  async::AsyncMutex start_mutex_{async::LockRank::None};
  async::AsyncMutex command_mutex_{async::LockRank::None};
  std::shared_ptr<std::atomic<bool>> audio_shutdown_ = std::make_shared<std::atomic<bool>>(false);
};

// The command gate of the chat, file and annotation commands: the call
// service, then `Calls::send_simple`.
boost::asio::awaitable<Outcome> require_call_service(surface::App& app, EngineCommand command);

}  // namespace qev::app::calls
