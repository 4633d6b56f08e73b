#include "rtc_bridge/factory.hpp"

#include "audio_device/adm_proxy.hpp"
#include "audio_device/pulse_device.hpp"
#include "codecs/encoder_factory.hpp"
#include "factory_core.hpp"
#include "media/codec_table.hpp"
#include "media/media_engine.hpp"
#include "media/track_core.hpp"
#include "media/video_feed.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/audio_device.hpp"
#include "rtc_bridge/peer_connection.hpp"
#include "rtc_bridge/runtime.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtc_bridge/video.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge {
namespace impl {

FactoryCore::FactoryCore() = default;

FactoryCore::~FactoryCore() {
  media.reset();
  adm.reset();
}

}  // namespace impl

namespace {

constexpr std::string_view kFactoryTag = "src/peer_connection_factory.cpp";

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(FactoryTestOptions options) : runtime_(RtcRuntime::create()) {
  core_ = std::make_shared<impl::FactoryCore>();
  core_->ice_local_addresses = std::move(options.ice_local_addresses);
  auto& worker = runtime_->worker_thread();
  auto platform = options.platform_audio ? options.platform_audio : impl::make_pulse_device;
  worker.invoke([&] { core_->adm = std::make_shared<impl::AdmProxy>(worker, platform); });
  core_->media = std::make_shared<impl::MediaEngine>(core_->adm);
  core_->encoders = std::make_unique<VideoEncoderFactory>(VideoEncoderFactory::from_environment());
  core_->decoders = std::make_unique<VideoDecoderFactory>();
  controller_ = std::make_shared<AudioDeviceController>(runtime_, core_->adm);
}

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create() { return create_for_tests({}); }

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create_for_tests(FactoryTestOptions options) {
  return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory(std::move(options)));
}

PeerConnectionFactory::~PeerConnectionFactory() {
  impl::bridge_log(Severity::Verbose, kFactoryTag, "PeerConnectionFactory::~PeerConnectionFactory()");
  controller_.reset();
  core_.reset();
  runtime_.reset();
}

Fallible<std::shared_ptr<PeerConnection>> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(runtime_, core_, std::move(observer)));
  auto core = pc->core();
  // The stack's element is made and started on the connection's own thread.
  bool ok = impl::run_on_owner<bool>(*core, [core] { return core->start(core); }).value_or(false);
  if (ok) ok = pc->set_configuration(configuration).ok();
  if (!ok) {
    pc.reset();  // drops the observer box
    return fail(RtcError::make(RtcErrorType::InternalError, "failed to initialize pc"));
  }
  return pc;
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::create_video_track(const std::string& label,
                                                                      const std::shared_ptr<VideoTrackSource>& source) {
  auto core = std::make_shared<impl::TrackCore>(MediaType::Video, label, false);
  core->video = source->core();
  return std::static_pointer_cast<VideoTrack>(runtime_->get_or_create_track(core));
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::create_audio_track(const std::string& label,
                                                                      const std::shared_ptr<AudioTrackSource>& source) {
  auto core = std::make_shared<impl::TrackCore>(MediaType::Audio, label, false);
  core->audio = source->core();
  return std::static_pointer_cast<AudioTrack>(runtime_->get_or_create_track(core));
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::create_device_audio_source(const std::string& label) {
  if (!core_->media) {
    impl::bridge_log(Severity::Error, kFactoryTag, "Failed to create device audio source");
    return nullptr;
  }
  // Echo cancellation, gain control and noise suppression run on the captured microphone.
  auto core = std::make_shared<impl::TrackCore>(MediaType::Audio, label, false);
  core->audio = core_->media->device_feed();
  core->device = true;
  return std::static_pointer_cast<AudioTrack>(runtime_->get_or_create_track(core));
}

std::shared_ptr<AudioDeviceController> PeerConnectionFactory::audio_device_controller() { return controller_; }

RtpCapabilities PeerConnectionFactory::rtp_capabilities(MediaType kind) const {
  RtpCapabilities caps;
  for (const auto* codec : impl::available_codecs(kind)) {
    if (codec->name == "H264" && !core_->decoders->h264_available()) continue;
    caps.codecs.push_back(impl::capability_of(*codec));
  }
  // Every m-line carries the media id in its packets.
  RtpHeaderExtensionCapability mid;
  mid.uri = impl::kMidExtensionUri;
  mid.has_preferred_id = true;
  mid.preferred_id = impl::kMidExtensionId;
  caps.header_extensions.push_back(std::move(mid));
  RtpHeaderExtensionCapability twcc;
  twcc.uri = impl::kTwccExtensionUri;
  twcc.has_preferred_id = true;
  twcc.preferred_id = impl::kTwccExtensionId;
  caps.header_extensions.push_back(std::move(twcc));
  return caps;
}

}  // namespace rtc_bridge
