/*
 * Builds the factory that hands out peer connections, local tracks and capture readings on top of
 * the stack's own PeerConnectionFactory. Both create functions install the process-wide hooks
 * first, then fill one FactoryState, which the methods read and which is shared with the
 * connections made from it. Each track made here carries that state's id. Camera, screen and idle
 * video go through make_video; placeholders come from a pool filled on demand. An engine that
 * makes no track gives an error result, except for placeholders, where it is fatal.
 */
#include "qev/rtc_native/factory.hpp"

#include <atomic>

#include "factory_state.hpp"
#include "peer.hpp"
#include "qev/core/voice_gate.hpp"
#include "qev/log/log.hpp"
#include "qev/rtc/fatal.hpp"
#include "qev/rtc_native/video.hpp"
#include "qev/rtc_native/stack_log.hpp"
#include "rtc_bridge/runtime.hpp"

namespace qev::rtc::native {
namespace {

// Shared by both create functions. fetch_add returns the value before the addition, so the first
// factory gets 0 and no two factories of one process share an id, even when made on different
// threads.
std::atomic<std::uint64_t> g_next_factory_id{0};

// Lines of the stack reach the log at debug level, without their line end;
// the severity is not used. The bridge has redacted them already, and neither
// formats nor redacts a line while that level of the target is off.
void install_log_sink_once() {
  // A function-local static is initialised once, even under concurrent calls, so later factories
  // add no second sink and no line is logged twice. It lives until the process ends.
  static const auto sink = rtc_bridge::new_log_sink(
      [](std::string line, rtc_bridge::Severity) {
        QEV_DEBUG(kStackLinesTarget).msg("{}", stack_line_text(line));
      },
      [](rtc_bridge::Severity) {
        // Both checks must pass, the general one for the level first and then the one for this
        // target.
        return qev::log::detail::maybe_enabled(qev::log::Level::Debug) &&
               qev::log::enabled(kStackLinesTarget, qev::log::Level::Debug);
      });
  (void)sink;
}

std::optional<std::string> fmtp_line(const std::vector<rtc_bridge::StringKeyValue>& parameters) {
  // No parameters gives no line at all, which a caller can tell apart from an empty string.
  if (parameters.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parameters) {
    // The separator goes before each entry but the first, so the line never ends in a semicolon. A
    // key without a value is written bare: a=1 followed by b with an empty value gives "a=1;b".
    if (!out.empty()) out += ';';
    out += p.key;
    if (!p.value.empty()) out += '=' + p.value;
  }
  return out;
}

// Every captured microphone block passes the background-voice gate before it
// is encoded; the first factory installs it, later ones find it in place.
void install_capture_processing() {
  (void)rtc_bridge::set_capture_post_processing(&core::voice_gate_capture_hook);
}

}  // namespace

std::string_view stack_line_text(std::string_view line) {
  // The two-character ending is tested first, because the plain newline test would also match it
  // and leave the carriage return behind. One line end is removed at most: "a\n\n" becomes "a\n".
  // The result points into the argument, so it must not outlive that text.
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

std::shared_ptr<NativeRtcFactory> NativeRtcFactory::create(boost::asio::any_io_executor executor) {
  // The capture hook and the log sink go in before the stack's factory is made, so both are in
  // place from its start.
  install_capture_processing();
  install_log_sink_once();
  auto state = std::make_shared<impl::FactoryState>();
  state->executor = std::move(executor);
  state->native = rtc_bridge::PeerConnectionFactory::create();
  state->id = g_next_factory_id.fetch_add(1);
  return std::shared_ptr<NativeRtcFactory>(new NativeRtcFactory(std::move(state)));
}

std::shared_ptr<NativeRtcFactory> NativeRtcFactory::create_for_tests(boost::asio::any_io_executor executor,
                                                                     NativeFactoryTestOptions options) {
  install_capture_processing();
  install_log_sink_once();
  auto state = std::make_shared<impl::FactoryState>();
  state->executor = std::move(executor);
  // The same steps as create, but the stack's factory is built from the local addresses and
  // platform audio given in the options.
  state->native = rtc_bridge::PeerConnectionFactory::create_for_tests(
      {std::move(options.ice_local_addresses), std::move(options.platform_audio)});
  state->id = g_next_factory_id.fetch_add(1);
  return std::shared_ptr<NativeRtcFactory>(new NativeRtcFactory(std::move(state)));
}

std::uint64_t NativeRtcFactory::id() const { return state_->id; }

std::shared_ptr<rtc_bridge::AudioDeviceController> NativeRtcFactory::audio_device_controller() const {
  return state_->native->audio_device_controller();
}

bool NativeRtcFactory::platform_audio_owned() const {
  // platform_mu guards the ownership flag, so read it only under this lock.
  std::lock_guard lock(state_->audio.platform_mu);
  return state_->audio.owned;
}

std::optional<AudioReading> NativeRtcFactory::audio_reading() const {
  return impl::audio_reading(state_->audio, impl::Clock::now());
}

std::optional<std::pair<AudioReading, AudioEpoch>> NativeRtcFactory::audio_reading_with_epoch() const {
  return impl::audio_reading_with_epoch(state_->audio, impl::Clock::now());
}

std::optional<CaptureRoute> NativeRtcFactory::capture_route() const {
  // The reading is taken before route_mu is locked, so that call never runs while this lock is
  // held.
  const auto reading = impl::capture_reading(state_->audio, impl::Clock::now());
  std::lock_guard lock(state_->route_mu);
  // The track is held weakly: once its last owner lets go, the lock gives null and there is no
  // route, even if a reading was available.
  auto device = state_->device_track.lock();
  if (!device) return std::nullopt;  // the platform microphone carries no call
  CaptureRoute route;
  route.device = MediaRef{device, nullptr, nullptr, 0};
  // Without a reading the route names only the device. With one, the stats count as fresh for one
  // second after they were taken, not after this call.
  if (reading) {
    route.stats = reading->reading;
    route.fresh_until = reading->taken_at + std::chrono::seconds(1);
    // The remote side is the received-audio sink of the connection the reading came from. It stays
    // unset when that connection has no entry or its sink is already gone; the stats are still
    // returned.
    auto it = state_->played.find(reading->peer);
    if (auto sink = it == state_->played.end() ? nullptr : it->second.lock())
      route.remote = MediaRef{std::move(sink), nullptr, nullptr, 0};
  }
  return route;
}

std::optional<AudioWatch> NativeRtcFactory::audio_watch() const {
  return impl::audio_watch(state_->audio, impl::Clock::now());
}

RtcResult<std::unique_ptr<RtcPeer>> NativeRtcFactory::create_peer_connection(const IceConfig& config,
                                                                             RtcEventSink events) {
  return impl::create_peer(state_, config, std::move(events));
}

RtcResult<AudioTrackPair> NativeRtcFactory::create_audio_track(std::string_view label) {
  // AudioSource::create fills this second handle with the stack's side of the same source. The
  // track is built on it, while the caller gets the other side to feed.
  std::shared_ptr<rtc_bridge::AudioTrackSource> native_source;
  auto source = AudioSource::create(state_->executor, &native_source);
  auto track = state_->native->create_audio_track(std::string(label), native_source);
  if (!track) return tavro::support::err(RtcError::engine("the engine made no audio track"));
  return AudioTrackPair{source, std::make_shared<NativeLocalTrack>(std::string(label), state_->id, track, nullptr, 0,
                                                                   false)};
}

RtcResult<AudioTrackPair> NativeRtcFactory::create_device_audio_source(std::string_view label) {
  // The permission check comes before the engine is asked, so a refusal leaves no track made and
  // device_track unchanged.
  if (auto gate = real_devices_allowed(); !gate) return tavro::support::err(std::move(gate).error());
  auto track = state_->native->create_device_audio_source(std::string(label));
  if (!track) return tavro::support::err(RtcError::engine("the platform microphone is not available"));
  auto local = std::make_shared<NativeLocalTrack>(std::string(label), state_->id, track, nullptr, 0, false);
  {
    std::lock_guard lock(state_->route_mu);
    // A later device track replaces this one as the capture route. Only a weak reference is kept,
    // so the factory does not prolong the track's life.
    state_->device_track = local;
  }
  return AudioTrackPair{std::make_shared<DeviceAudioSource>(), std::move(local)};
}

std::shared_ptr<NativeLocalTrack> NativeRtcFactory::placeholder_track(bool video, std::uint64_t index) {
  return impl::placeholder_track(*state_, video, index);
}

std::shared_ptr<NativeLocalTrack> impl::placeholder_track(FactoryState& factory, bool video, std::uint64_t index) {
  // Held for the whole call: the pool and the lists grow under it, and two connections asking for
  // the same index must get the same object.
  std::lock_guard lock(factory.placeholder_mu);
  // Both sources are made on the first request of either kind, and the tracks of a kind all share
  // one source.
  if (!factory.placeholders) {
    impl::PlaceholderPool pool;
    pool.video_source = feed_source(make_video_feed(factory.executor, {320, 180}, false));
    pool.audio_source = rtc_bridge::new_audio_track_source({}, kSourceRate, 1, 100);
    factory.placeholders = std::move(pool);
  }
  auto& pool = *factory.placeholders;
  auto& list = video ? pool.video : pool.audio;
  // Fills the list up to the index asked for. With an empty list and index 2 it makes tracks 0, 1
  // and 2; a later request for index 1 makes nothing. The label uses the size before the push, so
  // its number equals the track's position.
  while (list.size() <= index) {
    const std::string label =
        std::string(video ? "qev-placeholder-video-" : "qev-placeholder-audio-") + std::to_string(list.size());
    std::shared_ptr<rtc_bridge::MediaStreamTrack> track;
    if (video) track = factory.native->create_video_track(label, pool.video_source);
    else track = factory.native->create_audio_track(label, pool.audio_source);
    // The return type has no room for an error, so a missing track cannot be reported to the
    // caller.
    if (!track) fatal("the engine made no placeholder track");
    list.push_back(std::make_shared<NativeLocalTrack>(label, factory.id, std::move(track),
                                                      video ? pool.video_source : nullptr,
                                                      video ? std::uint8_t{1} : std::uint8_t{0}, video));
  }
  return list[index];
}

namespace {

// The two ends of one video source: the feed goes into the camera or screen source, the track to
// the caller.
struct MadeVideo {
  std::shared_ptr<VideoFeed> feed;
  std::shared_ptr<NativeLocalTrack> track;
};

RtcResult<MadeVideo> make_video(impl::FactoryState& factory, std::string_view label, PixelSize size, bool screencast,
                                bool idle) {
  // Checked before anything is made, so a refused size costs no feed and no engine track.
  if (auto refused = check_source_size(size.width, size.height); !refused)
    return tavro::support::err(std::move(refused).error());
  auto feed = make_video_feed(factory.executor, size, screencast);
  auto source = feed_source(feed);
  // The source is passed here without a move because the local track takes it over below.
  auto native = factory.native->create_video_track(std::string(label), source);
  if (!native) return tavro::support::err(RtcError::engine("the engine made no video track"));
  auto track = std::make_shared<NativeLocalTrack>(std::string(label), factory.id, std::move(native), std::move(source),
                                                  std::uint8_t{1}, idle);
  return MadeVideo{std::move(feed), std::move(track)};
}

}  // namespace

RtcResult<RtcFactory::CameraPair> NativeRtcFactory::create_camera_source(std::string_view label, std::uint32_t width,
                                                                         std::uint32_t height) {
  // The two flags are screencast and idle. A camera sets neither, a screen sets the first, an idle
  // track the second.
  auto made = make_video(*state_, label, {width, height}, false, false);
  if (!made) return tavro::support::err(std::move(made).error());
  return CameraPair{std::make_shared<CameraSource>(made->feed, PixelSize{width, height}), made->track};
}

RtcResult<RtcFactory::ScreenPair> NativeRtcFactory::create_screen_source(std::string_view label, std::uint32_t width,
                                                                         std::uint32_t height) {
  auto made = make_video(*state_, label, {width, height}, true, false);
  if (!made) return tavro::support::err(std::move(made).error());
  // Unlike a camera source, a screen source also holds its track.
  return ScreenPair{std::make_shared<ScreenSource>(made->feed, made->track, PixelSize{width, height}), made->track};
}

RtcResult<std::shared_ptr<LocalTrack>> NativeRtcFactory::create_idle_video_track(std::string_view label,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) {
  auto made = make_video(*state_, label, {width, height}, false, true);
  if (!made) return tavro::support::err(std::move(made).error());
  // Only the track is returned; the feed handle is dropped with the pair, so the caller gets no
  // source object to push frames into.
  return std::shared_ptr<LocalTrack>(made->track);
}

std::uint64_t NativeRtcFactory::kept_connection_count() const {
  // A snapshot: the count can change as soon as it has been read.
  return state_->live_connections.load();
}

std::vector<CodecCapability> NativeRtcFactory::sender_capabilities(MediaKind kind) const {
  const auto caps = state_->native->rtp_capabilities(kind == MediaKind::Audio ? rtc_bridge::MediaType::Audio
                                                                               : rtc_bridge::MediaType::Video);
  std::vector<CodecCapability> out;
  for (const auto& c : caps.codecs) {
    CodecCapability cap;
    cap.mime_type = c.mime_type;
    cap.sdp_fmtp_line = fmtp_line(c.parameters);
    // A negative rate is left out, since the cast would turn -1 into 4294967295.
    if (c.has_clock_rate && c.clock_rate >= 0) cap.clock_rate = static_cast<std::uint32_t>(c.clock_rate);
    // The upper bound keeps the cast from wrapping: 65537 channels would otherwise be reported as
    // 1.
    if (c.has_num_channels && c.num_channels >= 0 && c.num_channels <= 65535)
      cap.channels = static_cast<std::uint16_t>(c.num_channels);
    out.push_back(std::move(cap));
  }
  return out;
}

}  // namespace qev::rtc::native
