/*
 * Builds a call or contact chat session from its configuration and sets it running on the
 * executor. start_with settles the ICE servers, identity, local media and signaling connection in
 * that order, then gathers them in a shared context and hands the session to a coroutine. A bad
 * configuration ends the start with an error, while a missing microphone or camera only becomes an
 * event. The caller gets a handle and an event queue, which share the command queue, inbox, media
 * and counters with the running session.
 */
#include "qev/engine/start.hpp"

#include "qev/engine/hello.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "qev/core/ids.hpp"
#include "qev/engine/presence.hpp"
#include "qev/log/log.hpp"
#include "qev/session/ice_servers.hpp"
#include "start_impl.hpp"

namespace qev::engine {

using tavro::support::err;

namespace impl {

SessionIdentity prepare_identity(std::string_view room_secret, crypto::IdentityKey key,
                                 std::optional<std::string> ovidra_identity) {
  SessionIdentity id;
  // Read before the key is moved into its shared holder on the next line.
  id.participant_id = key.participant_id().str();
  id.identity_key = std::make_shared<const crypto::IdentityKey>(std::move(key));
  id.room_keys = std::make_shared<const crypto::RoomKeys>(crypto::RoomKeys::derive(room_secret));
  id.ovidra_identity = std::move(ovidra_identity);
  return id;
}

}  // namespace impl

// Never fails as a whole: whatever could not be made is left null in the media and listed in the
// failures. An empty `audio_track` asks for a new track, a pair brings the caller's own, and an
// error from an earlier attempt is passed on as an audio failure.
std::pair<std::shared_ptr<LocalMedia>, std::vector<LocalMediaFailure>> create_local_tracks(
    rtc::RtcFactory& factory, GivenAudioTrack audio_track, CameraSize camera, bool start_muted, bool camera_on) {
  std::vector<LocalMediaFailure> failures;
  std::shared_ptr<rtc::LocalTrack> audio;
  if (std::holds_alternative<std::monostate>(audio_track)) {
    auto made = factory.create_audio_track("qev-audio-0");
    if (made) audio = made->track;
    else failures.push_back({made.error(), FailureArea::Audio});
  } else if (auto* given = std::get_if<rtc::AudioTrackPair>(&audio_track)) {
    // Kind 0 is the audio kind; a null track or one of another kind is refused with the same
    // mismatch error.
    if (given->track && given->track->kind() == 0) audio = given->track;
    else failures.push_back({rtc::RtcError::track_kind_mismatch(), FailureArea::Audio});
  } else {
    failures.push_back({std::get<rtc::RtcError>(audio_track), FailureArea::Audio});
  }
  auto media = std::make_shared<LocalMedia>(LocalMedia::new_shared(start_muted), audio);
  auto cam = factory.create_camera_source("qev-video-0", camera.width, camera.height);
  if (cam) {
    media->camera_source = cam->source;
    media->camera_track = cam->track;
    media->camera_feed = std::make_shared<CameraFeed>();
    if (cam->source)
      media->camera_sink = std::make_shared<PacedFrameSink>(camera_source_sink(cam->source), kLocalVideoRate,
                                                            kLocalVideoStartBalance);
  } else {
    failures.push_back({cam.error(), FailureArea::Camera});
  }
  // Off first, so that the track sends nothing until the gate has applied `camera_on`. The gate is
  // told even without a camera, with a null track.
  if (media->camera_track) media->camera_track->set_enabled(false);
  media->camera_gate.set_enabled(media->camera_track.get(), camera_on);
  // Overrides whatever enabled state a track supplied by the caller came with.
  if (audio) audio->set_enabled(!start_muted);
  return {std::move(media), std::move(failures)};
}

proto::Hello local_capabilities(const rtc::RtcFactory& factory, const SessionConfig& config) {
  proto::Hello h;
  h.app = "qev";
  h.ver = config.app_version;
  h.os = "linux";
  if (!config.contact_chat) h.caps.dec = decodable_codecs(factory.sender_capabilities(rtc::MediaKind::Video));
  h.caps.hwEnc = std::vector<proto::VideoCodec>{};
  // hardware_concurrency() may return 0 when the count is unknown; at least one core is announced.
  h.caps.cores = std::max(1u, std::thread::hardware_concurrency());
  h.caps.files = true;
  h.caps.maxFile = config.max_file_bytes;
  h.caps.control = config.control && !config.contact_chat;
  h.caps.controlHeldSyncV1 = !config.contact_chat;
  h.caps.ovidraProofV2 = true;
  h.caps.recordingConsentV2 = true;
  return h;
}

namespace {

// Settings store "not set" as an empty string, while the parser expects an absent value. The view
// borrows from `s`, which must outlive it.
std::optional<std::string_view> opt_text(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
}

}  // namespace

namespace impl {

// Needs a factory even for a contact chat, as local_capabilities dereferences it. `prepare` may be
// empty; otherwise it sees the finished session before its first step runs.
StartResult start_with(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory, SessionModules modules,
                       SessionRuntime runtime, const std::function<void(EngineSession&)>& prepare) {
  // A reference into `config`: the parts moved out of `config` below must not include its
  // settings, which are read until the end.
  const core::Settings& settings = config.settings;
  // TURN and ICE first: nothing is made for a configuration that cannot run.
  auto turn = core::TurnUrl::parse(opt_text(settings.ice.turn.url), opt_text(settings.ice.turn.username),
                                   config.turn_credential ? std::optional<std::string_view>(*config.turn_credential)
                                                          : std::nullopt,
                                   settings.ice.force_relay);
  auto ice = session::ice_servers_from_settings(settings.ice.stun, turn, settings.ice.force_relay);
  if (!ice) return err(ConfigError::of_ice(ice.error()));
  // A TURN problem alone does not stop the start. It travels to the session as a byte, with 255
  // for no problem.
  const std::uint8_t turn_issue = ice->turn_problem ? static_cast<std::uint8_t>(*ice->turn_problem) : 255;

  std::optional<std::string> ovidra;
  const auto& profile = settings.profile.ovidra;
  // The stored identity is used only when the signer's public key matches the handle it was saved
  // with. On a mismatch the session starts without it.
  if (config.contact_signer && profile.identity && profile.contact_identity_handle &&
      profile.contact_identity_handle->str() == config.contact_signer->public_key().str())
    ovidra = profile.identity->str();

  // A new key for each start, so the participant id differs between sessions even in the same
  // room.
  impl::SessionIdentity identity =
      impl::prepare_identity(config.room_secret, crypto::IdentityKey::generate(), std::move(ovidra));
  identity.contact_chat = config.contact_chat;
  // Taken before `identity` is moved into the parts; the context and the participant use these
  // handles.
  IdentityHandles handles = identity.clone_handles();

  if (!runtime.clock) runtime.clock = real_clock(runtime.executor);
  if (!runtime.random) runtime.random = system_random();
  const MonotonicInstant started_at = runtime.clock->now();
  auto counters = std::make_shared<Counters>();
  for (auto& c : *counters) c.store(0);

  std::shared_ptr<LocalMedia> media;
  std::vector<LocalMediaFailure> failures;
  bool muted = true, camera = false;
  if (config.contact_chat) {
    // A contact chat gets a media object too, without tracks and stopped at once, so the code
    // below can use `media` in both cases.
    media = std::make_shared<LocalMedia>(LocalMedia::new_shared(true), nullptr);
    media->stop();
  } else {
    std::tie(media, failures) = create_local_tracks(*factory, std::move(config.audio_track), config.camera_size,
                                                    config.start_muted, config.camera_on);
    muted = config.start_muted;
    camera = config.camera_on;
  }

  const std::string display_name = core::normalize_display_name(config.display_name);
  auto participant = build_local_participant(handles, display_name, muted, camera, handles.ovidra_identity);
  if (!participant) {
    // From here on the local tracks may exist, so each early return stops them first.
    media->stop();
    return err(ConfigError::display_name());
  }

  auto connected = config.connector->connect(settings.signaling.url, handles.room_keys->room_id.str(), *participant);
  if (!connected) {
    media->stop();
    return err(ConfigError::of_signaling(connected.error()));
  }

  auto context = std::make_shared<SessionContext>();
  context->participant_id = identity.participant_id;
  context->ice = ice->config;
  context->local_hello = local_capabilities(*factory, config);
  context->identity_handles = handles;
  context->started_at = started_at;
  context->timing = config.timing;
  context->factory = factory;
  context->local_media = media;
  context->counters = counters;
  context->contact_signer = std::move(config.contact_signer);
  context->set_signaling_client(connected->client);
  // A contact chat carries no media.
  context->remote_video_sinks = config.contact_chat ? nullptr : std::move(config.remote_video_sinks);
  context->remote_audio_sinks = config.contact_chat ? nullptr : std::move(config.remote_audio_sinks);
  context->peer_connection_budget = config.peer_connection_budget;
  context->contact_chat = config.contact_chat;
  context->clock = runtime.clock;

  auto [commands_tx, commands_rx] = signal::make_queue<EngineCommand>();
  auto [events_tx, events_rx] = signal::make_queue<SessionEvent>();
  // The session applies a changed local video once it has the command; a
  // session that has ended lets the notice go.
  media->video_notice = [notices = commands_tx.weak()](std::uint64_t revision) {
    static_cast<void>(notices.push(cmd::CameraChanged{revision}));
  };
  media->video_released = [notices = commands_tx.weak()] {
    // A release uses the same command as a change, told apart by its second value, with 0 for the
    // revision.
    static_cast<void>(notices.push(cmd::CameraChanged{0, true}));
  };

  impl::SessionParts parts;
  for (const auto& f : failures) {
    const std::string error = rtc::text(f.error);
    QEV_WARN(impl::kTarget).text("kind", text(f.area)).text("error", error).msg("a local media source could not be made");
    // Handed over with the parts, so the session starts without the missing source and the failure
    // is still known to it.
    parts.events.push_back(ev::FeatureFailed{f.area, FeatureFailureReason::Unavailable});
  }
  auto wake = std::make_shared<WakeSignal>(runtime.executor);
  auto connect_lock = std::make_shared<ConnectLock>(kConnectFree);
  // The inbox and the session share one wake signal, and the handle returned below holds the same
  // inbox, so input from outside can wake the session.
  auto inbox = std::make_shared<InputQueue>(wake);
  // Contact names go through the same normalizing as the user's own name, so both are held in one
  // form.
  for (auto& [id, name] : config.contacts) parts.contact_book.emplace_back(id, core::normalize_display_name(name));

  parts.context = context;
  parts.identity = std::move(identity);
  parts.display_name = display_name;
  parts.muted = muted;
  parts.camera = camera;
  parts.signaling_url = settings.signaling.url;
  parts.connector = config.connector;
  parts.peer_links = config.peer_links;
  parts.notices = std::move(connected->notices);
  // Only a freshly made ad hoc room is retried when full, up to 12 times; in other rooms there is
  // no retry.
  parts.room_full_retries = config.fresh_adhoc_room ? 12 : 0;
  parts.turn_issue = turn_issue;
  parts.modules = std::move(modules);
  parts.commands_rx = std::move(commands_rx);
  parts.inbox = inbox;
  parts.events_tx = std::move(events_tx);
  parts.connect_lock = connect_lock;
  parts.wake = wake;
  parts.random = std::move(runtime.random);

  auto session = std::make_unique<impl::EngineSession>(std::move(parts));
  // Last chance to reach the session here: the coroutine takes sole ownership on the spawn below.
  if (prepare) prepare(*session);
  TaskHandle task;
  // The handler holds a copy of `task` and the returned handle another, which is how the caller
  // learns of the end. It ignores the exception pointer, so a run that ended by throwing is marked
  // finished as well.
  boost::asio::co_spawn(runtime.executor, impl::EngineSession::run(std::move(session)),
                        [task](std::exception_ptr) { task.mark_finished(); });
  return StartedSession{EngineHandle(context->participant_id, std::move(commands_tx), inbox, media, counters,
                                     connect_lock, task),
                        std::move(events_rx)};
}

}  // namespace impl

StartResult start_call_session(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory,
                               SessionModules modules, SessionRuntime runtime) {
  return impl::start_with(std::move(config), std::move(factory), std::move(modules), std::move(runtime), {});
}

StartResult start_session(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory, SessionRuntime runtime) {
  // Made before the return statement, since `config` is moved there and its `files` would no
  // longer be readable.
  SessionModules modules = feature_modules(config.files);
  return impl::start_with(std::move(config), std::move(factory), std::move(modules), std::move(runtime), {});
}

}  // namespace qev::engine
