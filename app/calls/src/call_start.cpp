/*
 * Takes a join from the invite code to a running engine session, or back to the idle view with an
 * error text. clear_for_new_call claims a new generation and has the contact chats, the door and
 * the contacts service make way; start_call then gathers permission and credentials without the
 * Calls lock and builds the session under it. After each wait the generation is compared with the
 * shared CallState, so an overtaken attempt stops quietly. Failures in start_call go through
 * release_call_media. The rest works out the call's folders and supplies the native engine, audio
 * and signaling.
 */
#include "qev/app/calls/call_start.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/event_pump.hpp"
#include "qev/app/calls/media_sink.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/ids.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/log/log.hpp"
#include "qev/rtc_native/factory.hpp"
#include "qev/rtc_native/platform_audio.hpp"
#include "tavro/support/random.hpp"

namespace qev::app::calls {

namespace fs = std::filesystem;
using tavro::support::Err;

namespace {

constexpr std::string_view kNoPermissions = "Die Gerätefreigaben sind noch nicht bereit.";
constexpr std::string_view kMicrophoneDenied =
    "Qev braucht Mikrofon-Zugriff. Aktiviere ihn in den Windows-Einstellungen unter Datenschutz "
    "und Sicherheit > Mikrofon und versuch es erneut.";
constexpr std::string_view kCredentialsFailed = "Die Zugangsdaten konnten nicht gelesen werden.";
constexpr std::string_view kSecretsChanged =
    "Die Kontaktidentität wurde während der Vorbereitung geändert. Bitte erneut beitreten.";
constexpr std::string_view kNoSecrets = "Der Secret-Store ist noch nicht bereit.";
constexpr std::string_view kEngineRefusedInTests =
    "Die native Medien-Engine darf in dieser Testumgebung nicht automatisch gestartet werden.";
constexpr std::string_view kEngineFailed =
    "Die native Medien-Engine konnte nicht gestartet werden.";
constexpr std::uint64_t kPerFileCeiling = 2'147'483'648ull;

// A value of user-dirs.dirs: "$HOME/x" or an absolute path, quoted.
std::optional<fs::path> user_dirs_value(std::string_view value, const fs::path& home) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  // With the home folder /home/a, the value "$HOME/Load" gives /home/a/Load. Other relative values
  // give nothing, and the caller reads on.
  if (value.starts_with("$HOME/")) return home / value.substr(6);
  if (value == "$HOME") return std::nullopt;  // the home folder itself is no user folder
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

// Answers microphone requests one at a time. A granted answer carries the mutex guard out to the
// caller, so the next request waits until that caller has dropped it; a refusal carries no guard.
class SystemPermissions final : public Permissions {
 public:
  explicit SystemPermissions(bool refused) : refused_(refused) {}
  boost::asio::awaitable<MicrophoneAnswer> request_microphone() override {
    auto guard = std::make_shared<async::AsyncMutex::Guard>(co_await mutex_.lock());
    // Kind 0 is the one permission_error_text turns into the text about the isolated test
    // environment.
    if (refused_) co_return MicrophoneAnswer{Err(std::uint8_t{0}), nullptr};
    co_return MicrophoneAnswer{forms::PermissionState::Granted, std::move(guard)};
  }

 private:
  bool refused_;
  async::AsyncMutex mutex_;
};

// The call's audio on the platform device: capture and playout run while
// the owner lives; the join gives the device back. The worker's commands
// have no body yet and are dropped.
class PlatformCallAudio final : public CallAudio {
 public:
  explicit PlatformCallAudio(std::unique_ptr<rtc::native::PlatformAudio> owner)
      : owner_(std::move(owner)) {}
  void send(std::uint8_t) override {}
  void send_media(std::uint8_t, const engine::MediaHandle&) override {}
  void send_sources(engine::ev::AudioSources sources) override {
    if (!sources.stop) return;
    std::uint8_t expected = 0;
    // Moves the flag from 0 to 2 and leaves any other value alone, so a stop that was already
    // recorded is not overwritten.
    sources.stop->compare_exchange_strong(expected, 2);
  }
  void remote_audio(bool) override {}
  void stop() override {}
  std::optional<AudioReport> join() override {
    // Destroying the owner under the lock is what gives the device back. A second join finds it
    // empty and still returns a report.
    std::lock_guard lock(mu_);
    owner_.reset();
    return AudioReport{};
  }

 private:
  std::mutex mu_;
  std::unique_ptr<rtc::native::PlatformAudio> owner_;
};

// Whether the attempt of `generation` is still the one being started.
bool current(const CallState& state, std::uint64_t generation) {
  // Both parts are needed: the generation changes when a newer join claims the state, and
  // `starting` falls when this same attempt has ended or become a running call.
  return state.generation == generation && state.starting;
}

// File folders and limits, the release reporter (none under Wayland) and the start time.
Outcome prepare_call_io(surface::App& app, CallState& state, JoinProfile& profile) {
  auto files = received_files_dir(app.env(), profile.settings);
  if (!files) return Err(files.error());
  // Copied for the profile first, because the next line moves the value into the state.
  profile.files = files.value();
  state.files = std::move(files).value();
  // Without an app state the session kind is unknown and the reporter stays on.
  state.release_reporter = true;
  if (auto st = app.managed().get<state::AppState>()) {
    const auto session = st->snapshot().shell.session;
    state.release_reporter = session != forms::Session::WaylandKde &&
                             session != forms::Session::WaylandGnome &&
                             session != forms::Session::WaylandOther;
  }
  // A system clock set before 1970 gives a start time of 0 and does not stop the call.
  state.call_start_ms = unix_millis_now().value_or(0);
  return {};
}

}  // namespace

// Kinds other than 0 and 1 all get the camera text, so a new kind needs its own case here.
std::string_view permission_error_text(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.";
    case 1:
      return "Die Mikrofonfreigabe ist auf diesem System noch nicht verfügbar.";
    default:
      return "Keine Kamera gefunden.";
  }
}

std::shared_ptr<Permissions> system_permissions(const media::EnvSource& env) {
  // The environment is read once, here; a later change does not alter what this object answers.
  return std::make_shared<SystemPermissions>(media::real_devices_disabled(env));
}

std::optional<std::uint64_t> unix_millis_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which would turn a negative time into a huge unsigned number.
  if (now.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Looks up a user folder in user-dirs.dirs and falls back to a folder under HOME. A missing file,
// a missing key or an unusable value all lead to the fallback; only a missing or relative HOME
// gives no path.
std::optional<fs::path> xdg_user_dir(const media::EnvSource& env, std::string_view key,
                                     std::string_view fallback) {
  const auto home = env.lookup("HOME");
  if (!home || !fs::path(*home).is_absolute()) return std::nullopt;
  fs::path config = fs::path(*home) / ".config";
  // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
  if (auto set = env.lookup("XDG_CONFIG_HOME"); set && fs::path(*set).is_absolute()) config = *set;
  std::ifstream in(config / "user-dirs.dirs");
  // The key "DOWNLOAD" makes the prefix "XDG_DOWNLOAD_DIR=". Lines must start with it exactly, so
  // comments and indented lines do not match.
  const std::string wanted = "XDG_" + std::string(key) + "_DIR=";
  std::size_t lines = 0;
  // At most 256 lines are examined and lines over 4096 characters are skipped, which bounds the
  // work on a broken file. The first usable value wins; after an unusable one the search goes on.
  for (std::string line; in && std::getline(in, line) && lines < 256; ++lines) {
    if (line.size() > 4096 || !line.starts_with(wanted)) continue;
    if (auto v = user_dirs_value(std::string_view(line).substr(wanted.size()), *home)) return v;
  }
  return fs::path(*home) / fallback;
}

// Picks the base folder in a fixed order: QEV_DATA_DIR, then the folder from the settings, then
// the user's download folder. A relative path in either of the first two is an error and does not
// fall through to the next. With QEV_DATA_DIR=/d, files go to /d/received/<uuid> and staging to
// /d/temp; with /x in the settings, to /x/Qev/<uuid> and /x/Qev/temp. The function builds paths
// and creates no folders.
tavro::support::Result<CallFileContext, std::string> received_files_dir(
    const media::EnvSource& env, const core::Settings& settings) {
  fs::path received;
  std::optional<fs::path> data_dir;
  if (auto data = env.lookup("QEV_DATA_DIR")) {
    if (!fs::path(*data).is_absolute())
      return Err(std::string("QEV_DATA_DIR must be an absolute directory"));
    data_dir = fs::path(*data);
    received = *data_dir / "received";
  } else if (settings.files.dir) {
    if (!fs::path(*settings.files.dir).is_absolute())
      return Err(std::string("Der Downloadordner muss absolut sein."));
    received = fs::path(*settings.files.dir) / "Qev";
  } else {
    auto downloads = xdg_user_dir(env, "DOWNLOAD", "Downloads");
    if (!downloads) return Err(std::string("Der Downloadordner ist nicht verfügbar."));
    received = *downloads / "Qev";
  }
  CallFileContext c;
  // A fresh random name for each call keeps the files of two calls apart. start_call later takes
  // this name as the call's identity.
  c.call_folder = received / proto::Uuid::random_v4().to_string();
  // A setting of 0 becomes 1 byte, and anything above the ceiling is cut to 2,147,483,648 bytes.
  c.per_file_limit = std::clamp<std::uint64_t>(settings.files.max_bytes, 1, kPerFileCeiling);
  c.staging_folder = (data_dir ? *data_dir : received) / "temp";
  // Files are not accepted unasked above the user's own size limit: with a maximum of 10 and an
  // automatic limit of 50, the result is 10.
  c.auto_accept_limit = std::min(settings.files.max_bytes, settings.files.auto_accept_bytes);
  return c;
}

// Unlike received_files_dir, this reports a relative QEV_DATA_DIR as no folder, without a text.
std::optional<fs::path> call_data_dir(const media::EnvSource& env) {
  if (auto data = env.lookup("QEV_DATA_DIR")) {
    if (!fs::path(*data).is_absolute()) return std::nullopt;
    return fs::path(*data) / "Documents" / "Qev";
  }
  auto documents = xdg_user_dir(env, "DOCUMENTS", "Documents");
  if (!documents) return std::nullopt;
  return *documents / "Qev";
}

JoinProfile join_profile(surface::App& app, std::string code) {
  JoinProfile p;
  p.code = std::move(code);
  if (auto state = app.managed().get<state::AppState>()) {
    // One snapshot serves all three fields, so they belong to the same moment. Without an app
    // state the defaults stay and the name becomes Guest.
    const auto s = state->snapshot();
    p.settings = s.settings;
    p.app_version = s.app_version;
    p.muted_at_start = s.me.muted;
  }
  p.display_name = core::normalize_display_name(p.settings.profile.display_name.value_or("Guest"));
  return p;
}

tavro::support::Result<std::shared_ptr<rtc::RtcFactory>, std::string> ensure_native_media_engine(
    Calls& calls, CallState& state, const media::EnvSource& env) {
  // The factory stays in the state and serves later calls too, so the test environment's refusal
  // matters only when a new one would be made. A failed attempt leaves it null, and the next join
  // tries again.
  if (!state.factory) {
    if (media::real_devices_disabled(env)) return Err(std::string(kEngineRefusedInTests));
    state.factory = calls.deps().make_factory ? calls.deps().make_factory() : nullptr;
    if (!state.factory) return Err(std::string(kEngineFailed));
  }
  return state.factory;
}

Outcome check_engine_capacity(const rtc::RtcFactory& factory, std::uint64_t limit) {
  // The limit itself is already too many: with a limit of 8, a factory that keeps 7 connections
  // passes and one that keeps 8 is refused.
  if (factory.kept_connection_count() >= limit) return Err(std::string(kConnectionLimitText));
  return {};
}

// Claims the call state for a new attempt and returns its generation. The refusals come first,
// under the locks, and leave a running call untouched. After the claim both locks are dropped,
// because the chats, the door and the contacts service may need the call service while they make
// way. The returned generation may already be overtaken; start_call finds that out itself.
boost::asio::awaitable<Generation> clear_for_new_call(std::shared_ptr<Calls> calls,
                                                      surface::App& app,
                                                      std::optional<core::InviteCode> code) {
  auto state_handle = app.managed().get<state::AppState>();
  std::uint64_t generation = 0;
  {
    // The start lock comes before the Calls lock; code that needs both has to keep this order or
    // the two can block each other.
    auto start_guard = co_await calls->start_lock().lock();
    auto guard = co_await calls->lock();
    CallState& state = calls->state();
    if (calls->audio_shutdown()) co_return Err(std::string(kAudioShutdownRefusal));
    if (auto secrets = app.managed().get<CredentialSource>(); secrets && secrets->busy())
      co_return Err(std::string(kContactsBusy));
    // A join without an invite code depends on the personal link being available.
    if (!code) {
      if (auto free = personal_link_available(app, state); !free) co_return Err(free.error());
    }
    if (state.engine || state.starting) {
      set_join_error_text(app, std::string(kCallRunning));
      co_return Err(std::string(kCallRunning));
    }
    co_await stop_camera_path(state);
    if (calls->deps().release_ovidra) co_await calls->deps().release_ovidra(state, false);
    // Asked a second time because an audio shutdown may have begun during the two waits above.
    if (calls->audio_shutdown()) co_return Err(std::string(kAudioShutdownRefusal));
    // From here each older attempt fails its current() test and stops at its next check.
    generation = ++state.generation;
    state.last_view = 0;
    state.remote_audio_present = false;
    // Set before the locks are dropped, so a second join meets the refusal above. From now on a
    // failure has to go through release_call_media, or the state would stay in `starting` and
    // block later joins.
    state.starting = true;
    state.pending_adhoc.reset();
    state.awaited_identity.reset();
    clear_call_records(state);
    if (state_handle)
      app.events().emit_snapshot(begin_join_view(*state_handle, std::to_string(generation), code,
                                                 calls->deps().app_identifier));
  }
  // The contact chats' sessions end first (the door session among them).
  co_await contact_chat::close_for_call(app, std::nullopt);
  // The door may take the Calls lock itself: asked without either lock.
  if (auto door = app.managed().get<DoorPause>()) {
    auto reply = co_await door->pause_for_join(std::to_string(generation));
    if (!reply) {
      // For an attempt that is still current, this returns the door's error text. Success means a
      // newer attempt owns the state, and then the stale generation goes back for start_call to
      // drop.
      auto undone = co_await release_call_media(std::move(reply).error(), calls, app, generation);
      if (!undone) co_return Err(undone.error());
      co_return generation;
    }
    {
      auto guard = co_await calls->lock();
      // The door's answer came after a wait without the lock, so a newer attempt must not receive
      // this one's ad hoc room.
      if (!current(calls->state(), generation)) co_return generation;
      calls->state().pending_adhoc = std::move(reply).value();
    }
  }
  // Its own locks only: the contacts service may read the call service.
  if (auto contacts = app.managed().get<ContactsStepAside>())
    co_await contacts->step_aside_for_call(std::to_string(generation));
  co_return generation;
}

// Runs in two phases. The first asks for the microphone and reads the credentials, holding the
// Calls lock just for short checks, since both can take long. The second takes the lock, checks
// that nothing changed meanwhile, and builds the session. An overtaken attempt returns success
// without touching the state, because the newer one now owns the view.
boost::asio::awaitable<Outcome> start_call(std::shared_ptr<Calls> calls, surface::App& app,
                                           JoinProfile profile, std::uint64_t generation) {
  std::string failure;
  bool failed = false;
  // Steps 1 to 6 hold no Calls lock across their waits.
  {
    auto guard = co_await calls->lock();
    if (!current(calls->state(), generation)) co_return Outcome{};
  }
  auto state_handle = app.managed().get<state::AppState>();
  auto permissions = app.managed().get<Permissions>();
  CallCredentials credentials;
  if (!permissions) {
    failed = true, failure = kNoPermissions;
  } else {
    auto answer = co_await permissions->request_microphone();
    if (!answer.state) {
      failed = true, failure = permission_error_text(answer.state.error());
    } else {
      {
        // The permission guard in `answer` is still held here, so the next microphone request
        // cannot publish its answer before this one.
        auto guard = co_await calls->lock();
        if (!current(calls->state(), generation)) co_return Outcome{};
        if (state_handle)
          app.events().emit_snapshot(
              snapshot_update_permissions(*state_handle, answer.state.value()));
      }
      answer.lock.reset();  // after the Calls lock
      if (answer.state.value() != forms::PermissionState::Granted)
        failed = true, failure = kMicrophoneDenied;
    }
  }
  if (!failed) {
    auto source = app.managed().get<CredentialSource>();
    if (!source) {
      failed = true, failure = kNoSecrets;
    } else {
      // The read may block, so it runs off the coroutine. The lambda holds its own reference to
      // the source for that time.
      auto read =
          co_await run_blocking([source]() -> tavro::support::Result<CallCredentials, std::string> {
            return source->read();
          });
      // Two results are nested: the outer one fails when the run itself did and gets a general
      // text, the inner one brings the source's own text.
      if (!read) {
        failed = true, failure = kCredentialsFailed;
      } else if (!*read) {
        failed = true, failure = read->error();
      } else {
        credentials = std::move(*read).value();
        profile.contacts = credentials.contacts;
        profile.turn_credential = credentials.turn_credential;
        profile.identity = credentials.identity;
      }
    }
  }
  // Must come before the lock below, because release_call_media takes the Calls lock itself.
  if (failed) co_return co_await release_call_media(std::move(failure), calls, app, generation);

  // From here on the Calls lock is held to the end of a successful start.
  auto guard = co_await calls->lock();
  CallState& state = calls->state();
  if (!current(state, generation)) co_return Outcome{};
  auto fail = [&](std::string_view text) { failure = text; };
  // Runs once; the loop exists so that each failed step can break out to the shared exit below it.
  do {
    auto source = app.managed().get<CredentialSource>();
    const auto revision = source ? source->revision() : std::nullopt;
    // The credentials were read without the lock. A revision that differs now, or can no longer be
    // had, means the call would start with an outdated identity.
    if (!revision || *revision != credentials.revision) {
      fail(kSecretsChanged);
      break;
    }
    if (state_handle)
      snapshot_set_call_identity(
          *state_handle,
          profile.identity ? std::optional(profile.identity->public_key().str()) : std::nullopt);
    if (auto engine = ensure_native_media_engine(*calls, state, app.env()); !engine) {
      fail(engine.error());
      break;
    }
    if (auto capacity = check_engine_capacity(*state.factory, profile.connection_limit);
        !capacity) {
      fail(capacity.error());
      break;
    }
    // Read again because the settings may have changed during the waits; the display name further
    // down is worked out from this newer copy.
    if (state_handle) profile.settings = state_handle->snapshot().settings;
    // The exchange empties the pending room, so it counts for one start only. The room is fresh
    // when its id matches this code, the signaling address is still the one in the settings and
    // the deadline has not passed; at the deadline itself it is no longer fresh.
    if (auto adhoc = std::exchange(state.pending_adhoc, std::nullopt)) {
      const auto room = core::RoomId::from_invite_code(core::kAdHocRoomLabel, profile.code);
      profile.fresh_adhoc = adhoc->room_id == room.str() &&
                            adhoc->signaling_url == profile.settings.signaling.url &&
                            calls->clock().now() < adhoc->deadline;
    }
    profile.display_name =
        core::normalize_display_name(profile.settings.profile.display_name.value_or("Guest"));
    if (profile.display_name.empty()) profile.display_name = "Guest";
    if (calls->deps().make_audio) {
      auto [track, audio] = calls->deps().make_audio(*state.factory, profile.muted_at_start);
      profile.audio_track = std::move(track);
      state.audio = std::move(audio);
    }
    // Remote video into the frame hub, when the frames module runs.
    std::shared_ptr<CallMediaSink> sink;
    if (auto frames = app.managed().get<frames::FramesState>(); frames && frames->hub()) {
      sink = std::make_shared<CallMediaSink>(frames->hub());
      // The closer holds its own reference, so the sink lives until the state drops the closer.
      state.parts.close_media_sink = [sink] { sink->close(); };
    }
    // Has to run before the session config is filled, which takes the receive folder from
    // profile.files.
    if (auto io = prepare_call_io(app, state, profile); !io) {
      fail(io.error());
      break;
    }
    engine::SessionConfig config;
    config.audio_track = std::move(profile.audio_track);
    config.contacts = profile.contacts;
    config.room_secret = profile.code;
    config.settings = profile.settings;
    config.display_name = profile.display_name;
    config.app_version = profile.app_version;
    config.turn_credential = profile.turn_credential;
    config.files = profile.settings.files;
    // The session receives into the call's own folder, the one find_transfer checks against.
    if (profile.files && config.files) config.files->dir = profile.files->call_folder.string();
    config.contact_signer = profile.identity;
    config.peer_connection_budget = profile.connection_limit;
    config.start_muted = profile.muted_at_start;
    config.fresh_adhoc_room = profile.fresh_adhoc;
    // Received audio is marked for the stall watch and, while a meeting
    // recording runs, tapped for it; so are the peers' screens.
    std::shared_ptr<engine::RemoteAudioSinks> audio_sinks;
    // Without call audio this stays null, and a recorder's taps are then built around a null sink.
    if (state.audio) audio_sinks = std::make_shared<ReceivedAudioSinks>();
    auto recorders = calls->deps().make_recorders ? calls->deps().make_recorders(app) : nullptr;
    // The recorder wraps the frame sink and does not replace it. With no sink there is nothing to
    // wrap, and the config gets the null sink.
    config.remote_video_sinks = recorders && sink ? recorders->video_taps(sink) : sink;
    config.remote_audio_sinks = recorders ? recorders->audio_taps(audio_sinks) : audio_sinks;
    if (!calls->deps().start_session) {
      fail(kEngineFailed);
      break;
    }
    auto started = calls->deps().start_session(std::move(config), state.factory);
    if (!started) {
      fail(engine::message(started.error()));
      break;
    }
    // The attempt is over and its generation no longer passes current(). The engine is set a few
    // lines below under the same lock, so another join cannot find both `starting` and `engine`
    // unset in between.
    state.starting = false;
    auto session = std::move(started).value();
    // Sent before the handle is moved into the state, after which this local one must not be used.
    session.handle.send(engine::cmd::Share{engine::share::Other{
        std::make_shared<ShareQuality>(std::string(core::text(profile.settings.share.quality)))}});
    state.engine.reset();
    state.engine.emplace(std::move(session.handle));
    state.recorders = std::move(recorders);
    if (state.recorders && sink)
      state.parts.media_sink_round_ended = [r = state.recorders](const proto::Uuid& round) {
        r->video_round_ended(round);
      };
    // The mute rule reaches the recording's microphone where nothing else takes these steps.
    if (auto r = state.recorders) {
      if (!state.media.stop_transcription)
        state.media.stop_transcription = [r] { r->microphone_muted(); };
      if (!state.media.recording_microphone)
        state.media.recording_microphone = [r] { return r->microphone_unmuted(); };
    }

    // The call folder's name is the call's identity (never the room code, a secret).
    state.call_identity = profile.files
                              ? std::optional(profile.files->call_folder.filename().string())
                              : std::nullopt;
    if (calls->deps().attach_camera)
      calls->deps().attach_camera(state, profile.settings, profile.muted_at_start);
    // Started last, so the task begins with the engine, the recorders and the call identity in
    // place.
    spawn_service_task(calls, app, std::move(session.events), generation);
    co_return Outcome{};
  } while (false);
  // Drops the Calls lock, which release_call_media takes again; with the guard still held it would
  // wait for its own caller.
  guard = {};
  co_return co_await release_call_media(std::move(failure), calls, app, generation);
}

// Undoes a failed start: it gives the audio back, clears the records and consent, releases the
// call's folders and sinks, and puts the text into the view. It returns that text as the error, so
// a caller can pass the result straight on. If the attempt is no longer current it changes nothing
// and returns success.
boost::asio::awaitable<Outcome> release_call_media(std::string text, std::shared_ptr<Calls> calls,
                                                   surface::App& app, std::uint64_t generation) {
  auto guard = co_await calls->lock();
  CallState& state = calls->state();
  if (!current(state, generation)) co_return Outcome{};
  state.starting = false;
  co_await release_audio_for_call_end(*calls, state);
  clear_call_records(state);
  state.consent = {};
  release_call_io(state);
  // The text is copied into the view here and moved into the error only afterwards; the other
  // order would show an empty text.
  reset_call_view(app, *calls, EndResult{text, std::nullopt}, calls->audio_shutdown());
  co_return Err(std::move(text));
}

boost::asio::awaitable<Outcome> join_room(surface::App& app, core::InviteCode code) {
  auto calls = Calls::get(app);
  if (!calls) co_return Err(calls.error());
  // The profile is built after this step, so it uses the settings as they are once the other
  // services have made way.
  auto generation = co_await clear_for_new_call(calls.value(), app, code);
  if (!generation) co_return Err(generation.error());
  co_return co_await start_call(calls.value(), app, join_profile(app, code.str()),
                                generation.value());
}

// Creates the microphone track and returns the native factory, or null when the call gets no
// platform audio. A factory of another type leaves `track` as it was; a refused source puts its
// error there, so the session learns why the track is missing.
rtc::native::NativeRtcFactory* make_device_microphone(rtc::RtcFactory& factory, bool muted,
                                                      engine::GivenAudioTrack& track) {
  auto* native = dynamic_cast<rtc::native::NativeRtcFactory*>(&factory);
  if (!native) return nullptr;
  auto made = native->create_device_audio_source("qev-audio-0");
  if (!made) {
    track = made.error();
    return nullptr;
  }
  // Muted before the track is handed over, so a call that starts muted sends no sound from its
  // first moments.
  if (muted) made->track->set_enabled(false);
  track = std::move(made).value();
  return native;
}

// Supplies the parts of a real call. Each function keeps its own copy of the executor, so the set
// can be stored and used after this function returns.
CallDeps native_call_deps(boost::asio::any_io_executor executor) {
  CallDeps d;
  d.clock = engine::real_clock(executor);
  d.make_factory = [executor]() -> std::shared_ptr<rtc::RtcFactory> {
    return rtc::native::NativeRtcFactory::create(executor);
  };
  d.make_audio = [](rtc::RtcFactory& factory, bool muted) {
    std::pair<engine::GivenAudioTrack, std::shared_ptr<CallAudio>> out;
    auto* native = make_device_microphone(factory, muted, out.first);
    if (!native) return out;
    auto owner = rtc::native::PlatformAudio::acquire(
        *native, std::make_shared<rtc::native::PlatformAudioStatus>());
    if (!owner) {
      QEV_WARN(kCallTarget)
          .text("error", rtc::text(owner.error()))
          .msg("the platform audio was refused");
      // The track is kept although there is no audio owner: a refused device is logged and the
      // start goes on.
      return out;
    }
    // Input comes first, then output. A direction that cannot be enabled is not started, and its
    // failure is logged without holding back the other one.
    for (const bool playout : {false, true})
      if (!(*owner)->enable_direction(playout) || !(*owner)->start_direction(playout)) {
        QEV_WARN(kCallTarget)
            .text("direction", playout ? "output" : "input")
            .msg("audio route state failed to start");
      }
    out.second = std::make_shared<PlatformCallAudio>(std::move(owner).value());
    return out;
  };
  // The extra pointer level gives all copies of the start function one shared slot: the first
  // session fills it and later ones reuse the same connector.
  auto connector = std::make_shared<std::shared_ptr<engine::SignalingConnector>>();
  d.start_session = [executor, connector](engine::SessionConfig config,
                                          std::shared_ptr<rtc::RtcFactory> factory) {
    if (!*connector) *connector = engine::websocket_connector(executor);
    config.connector = *connector;
    config.peer_links = engine::session_link_starter(executor);
    // Received files name the call's room as their origin (its id, never its code).
    auto modules = engine::feature_modules(
        config.files,
        "qev:room/" +
            core::RoomId::from_invite_code(core::kAdHocRoomLabel, config.room_secret).str());
    return engine::start_call_session(std::move(config), std::move(factory), std::move(modules),
                                      engine::SessionRuntime{executor, nullptr, nullptr});
  };
  return d;
}

}  // namespace qev::app::calls
