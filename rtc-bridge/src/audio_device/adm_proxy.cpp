/*
 * Routes audio calls to either a synthetic or a platform device and moves running playout between
 * them when the routing changes. Public calls hop to the worker thread through on_worker, so the
 * state needs no lock. Acquiring creates the platform device if needed and raises a count; the
 * count and the per-direction switches together decide the route. Settings such as callback,
 * device choice and stereo are stored as well as forwarded, so a platform device created later
 * receives them. Playout falls back to the synthetic device, whereas recording has no fallback and
 * simply ends.
 */
#include "audio_device/adm_proxy.hpp"

#include <type_traits>

#include "webrtc/bridge_log.hpp"
#include "webrtc/loop_thread.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::string_view kAdmProxyTag = "src/adm_proxy.cpp";

// The stored choice is either an index or a default-device type. The generic lambda is
// instantiated for both, so each picks the matching overload. The device's return code is dropped.
template <class Device, class Choice>
void apply_device(Device& d, const Choice& choice, bool playout) {
  std::visit(
      [&](auto v) {
        if (playout) d.SetPlayoutDevice(v);
        else d.SetRecordingDevice(v);
      },
      choice);
}

}  // namespace

// Runs fn inline when already on the worker, otherwise hands it over and waits for the result. fn
// must return a value, because the result is held in an optional; operations with nothing to
// report therefore return 0.
template <class F>
auto AdmProxy::on_worker(F fn) const -> decltype(fn()) {
  using R = decltype(fn());
  // Running inline lets worker code call the proxy's methods without queueing work behind itself
  // and waiting for it.
  if (worker_.on_thread()) return fn();
  std::optional<R> result;
  // The lambda captures locals by reference and the result is read straight afterwards, so this
  // depends on invoke not returning while the lambda can still run.
  if (worker_.invoke([&] { result.emplace(fn()); }) && result) return std::move(*result);
  // The worker is stopping and the operation never ran: report a failure,
  // never the zero that means success for the device calls.
  bridge_log(Severity::Warning, kAdmProxyTag, "AdmProxy: the audio worker is stopping; the operation did not run");
  // bool is itself an integral type, so it has to be tested first: static_cast<bool>(-1) would
  // turn the failure into true.
  if constexpr (std::is_same_v<R, bool>) return false;
  else if constexpr (std::is_integral_v<R>) return static_cast<R>(-1);
  else return R{};
}

// The synthetic device exists from the start and is initialised on the constructing thread. A
// failed Init is logged and construction continues.
AdmProxy::AdmProxy(LoopThread& worker, PlatformFactory make_platform)
    : worker_(worker), make_platform_(std::move(make_platform)), synthetic_(std::make_shared<SyntheticAudioDevice>()) {
  if (synthetic_->Init() != 0) bridge_log(Severity::Error, kAdmProxyTag, "AdmProxy: Failed to initialize synthetic ADM");
}

AdmProxy::~AdmProxy() {
  bridge_log(Severity::Verbose, kAdmProxyTag, "AdmProxy::~AdmProxy()");
  // Both devices are shut down and released on the worker, where their other calls run. Each is
  // terminated before its pointer is dropped, and the platform device may never have been created.
  on_worker([this] {
    synthetic_->Terminate();
    synthetic_.reset();
    if (platform_) platform_->Terminate();
    platform_.reset();
    return 0;
  });
}

// All three conditions are needed: a created device, at least one holder and the switch on.
// Because platform_ is tested here, callers may dereference it whenever this returns true.
bool AdmProxy::playout_to_platform() const { return platform_ && ref_count_ > 0 && playout_switch_; }
bool AdmProxy::recording_to_platform() const { return platform_ && ref_count_ > 0 && recording_switch_; }

// Creates and prepares the platform device once. On failure platform_ stays null, so the next
// acquisition tries again.
bool AdmProxy::ensure_platform() {
  if (platform_) return true;
  // An empty factory is treated like one that returns null.
  auto created = make_platform_ ? make_platform_() : nullptr;
  if (!created) {
    bridge_log(Severity::Error, kAdmProxyTag, "AdmProxy: CreateAudioDeviceModule returned nullptr");
    return false;
  }
  if (const auto code = created->Init(); code != 0) {
    bridge_log(Severity::Error, kAdmProxyTag, "AdmProxy: Platform ADM Init() failed with error=" + std::to_string(code));
    return false;
  }
  // Stored only after Init succeeded, so the rest of the class never sees a device that failed to
  // initialise.
  platform_ = std::move(created);
  // Replays what callers set before the device existed. The optionals are tested for being set, so
  // an explicit false for stereo is still passed on, while an untouched setting keeps the device's
  // own default.
  if (transport_) platform_->RegisterAudioCallback(transport_);
  if (playout_device_) apply_device(*platform_, *playout_device_, true);
  if (recording_device_) apply_device(*platform_, *recording_device_, false);
  if (observer_) platform_->SetObserver(observer_);
  if (stereo_playout_) platform_->SetStereoPlayout(*stereo_playout_);
  if (stereo_recording_) platform_->SetStereoRecording(*stereo_recording_);
  return true;
}

// Brings the devices in line with the current route, but only while playout is requested. Device
// return codes are ignored here.
void AdmProxy::update_playout() {
  if (!playout_requested_) return;
  if (platform_) {
    if (playout_to_platform()) {
      // The synthetic device stops before the platform one starts, so the two do not both pull
      // playout audio from the shared transport.
      synthetic_->StopPlayout();
      platform_->InitPlayout();
      platform_->StartPlayout();
      return;
    }
    // The platform device exists but is not the route, because its switch is off or nobody holds
    // it, so playout goes back to the synthetic one.
    platform_->StopPlayout();
  }
  synthetic_->StartPlayout();
}

void AdmProxy::update_recording() {
  // Recording is only ever requested while it goes to the platform, so this
  // acts only when that routing has just ended; it never starts recording.
  if (!recording_requested_) return;
  // The route is already off at this point, so the platform device is addressed directly and not
  // through recording_to_platform, which would say false.
  if (platform_) platform_->StopRecording();
  recording_requested_ = false;
}

bool AdmProxy::AcquirePlatformAdm() {
  return on_worker([this] {
    // A failed creation returns before the count is touched, so the caller holds nothing and owes
    // no release.
    if (!ensure_platform()) {
      bridge_log(Severity::Error, kAdmProxyTag, "AdmProxy::AcquirePlatformAdm() - Failed to create Platform ADM");
      return false;
    }
    // Rerouting happens on the step from 0 to 1 alone. With two holders, the second acquisition
    // takes the count from 1 to 2 and leaves running audio undisturbed.
    if (ref_count_++ == 0) {
      update_playout();
      update_recording();
    }
    return true;
  });
}

void AdmProxy::ReleasePlatformAdm() {
  on_worker([this] {
    // An unmatched release is logged and ignored, which keeps the count from going negative and
    // cancelling out a later acquisition.
    if (ref_count_ <= 0) {
      bridge_log(Severity::Warning, kAdmProxyTag,
                 "AdmProxy::ReleasePlatformAdm() called with ref_count=" + std::to_string(ref_count_));
      return 0;
    }
    // Two acquisitions and one release leave the count at 1 and the route unchanged. At 0 playout
    // falls back and recording ends, but the platform device is kept, so a later acquisition skips
    // its creation.
    if (--ref_count_ == 0) {
      update_playout();
      update_recording();
    }
    return 0;
  });
}

void AdmProxy::SetPlayoutEnabled(bool on) {
  on_worker([this, on] {
    // Repeating the current value does nothing; otherwise active playout would be initialised and
    // started again.
    if (on == playout_switch_) return 0;
    playout_switch_ = on;
    update_playout();
    return 0;
  });
}

void AdmProxy::SetRecordingEnabled(bool on) {
  on_worker([this, on] {
    if (on == recording_switch_) return 0;
    recording_switch_ = on;
    // Switching off stops a running capture. Switching on starts nothing, so the caller must call
    // StartRecording again.
    update_recording();
    return 0;
  });
}

bool AdmProxy::RecordingEnabled() { return on_worker([this] { return recording_switch_; }); }
bool AdmProxy::IsPlatformAdmActive() { return on_worker([this] { return platform_ && ref_count_ > 0; }); }
// Gives -1 if the worker is stopping, which cannot be confused with a real count.
std::int32_t AdmProxy::PlatformAdmRefCount() { return on_worker([this] { return ref_count_; }); }

std::int32_t AdmProxy::ActiveAudioLayer(int* layer) const {
  return on_worker([&] {
    // The layer follows the platform device's existence, not the route, so it is still the
    // platform's after the last release.
    if (platform_) return platform_->ActiveAudioLayer(layer);
    *layer = kDummyAudioLayer;
    return 0;
  });
}

std::int32_t AdmProxy::RegisterAudioCallback(AudioTransport* transport) {
  return on_worker([&] {
    // The pointer is kept for a platform device created later and given to both current devices,
    // so a change of route needs no new registration. A null transport is stored too and is not
    // replayed.
    transport_ = transport;
    synthetic_->RegisterAudioCallback(transport);
    if (platform_) platform_->RegisterAudioCallback(transport);
    return 0;
  });
}

std::int32_t AdmProxy::Terminate() {
  return on_worker([&] {
    // Both devices are terminated even if the first fails. The synthetic error takes precedence:
    // codes 0 and -1 give -1, and -1 and 0 also give -1. Pointers and the holder count are left
    // alone.
    const auto s = synthetic_->Terminate();
    if (!platform_) return s;
    const auto p = platform_->Terminate();
    return s != 0 ? s : p;
  });
}

bool AdmProxy::Initialized() const {
  return on_worker([&] { return synthetic_->Initialized() || (platform_ && platform_->Initialized()); });
}

std::int16_t AdmProxy::PlayoutDevices() {
  // The explicit return type matters: mixing a 16-bit value with the literal 0 in the conditional
  // would otherwise make the result int.
  return on_worker([&]() -> std::int16_t { return platform_ ? platform_->PlayoutDevices() : 0; });
}
std::int16_t AdmProxy::RecordingDevices() {
  return on_worker([&]() -> std::int16_t { return platform_ ? platform_->RecordingDevices() : 0; });
}
std::int32_t AdmProxy::PlayoutDeviceName(std::uint16_t i, char* name, char* guid) {
  // With no platform device the count above is 0, so no index is valid and the lookup fails.
  return on_worker([&] { return platform_ ? platform_->PlayoutDeviceName(i, name, guid) : -1; });
}
std::int32_t AdmProxy::RecordingDeviceName(std::uint16_t i, char* name, char* guid) {
  return on_worker([&] { return platform_ ? platform_->RecordingDeviceName(i, name, guid) : -1; });
}

std::int32_t AdmProxy::SetPlayoutDevice(std::uint16_t index) {
  return on_worker([&] {
    // Stored before forwarding, whatever the device answers. Index and default type share one
    // variable, so the latest call of either overload wins. Without a platform device the call
    // succeeds and takes effect on creation.
    playout_device_ = index;
    return platform_ ? platform_->SetPlayoutDevice(index) : 0;
  });
}
std::int32_t AdmProxy::SetPlayoutDevice(WindowsDeviceType type) {
  return on_worker([&] {
    playout_device_ = type;
    return platform_ ? platform_->SetPlayoutDevice(type) : 0;
  });
}
std::int32_t AdmProxy::SetRecordingDevice(std::uint16_t index) {
  return on_worker([&] {
    recording_device_ = index;
    return platform_ ? platform_->SetRecordingDevice(index) : 0;
  });
}
std::int32_t AdmProxy::SetRecordingDevice(WindowsDeviceType type) {
  return on_worker([&] {
    recording_device_ = type;
    return platform_ ? platform_->SetRecordingDevice(type) : 0;
  });
}

std::int32_t AdmProxy::PlayoutIsAvailable(bool* available) {
  return on_worker([&] {
    // Without a platform device playout is still possible, because the synthetic device provides
    // it.
    if (platform_) return platform_->PlayoutIsAvailable(available);
    *available = true;
    return 0;
  });
}
std::int32_t AdmProxy::InitPlayout() {
  return on_worker([&] { return playout_to_platform() ? platform_->InitPlayout() : synthetic_->InitPlayout(); });
}
bool AdmProxy::PlayoutIsInitialized() const {
  return on_worker([&] {
    return playout_to_platform() ? platform_->PlayoutIsInitialized() : synthetic_->PlayoutIsInitialized();
  });
}
std::int32_t AdmProxy::RecordingIsAvailable(bool* available) {
  return on_worker([&] {
    if (platform_) return platform_->RecordingIsAvailable(available);
    *available = false;
    return 0;
  });
}
std::int32_t AdmProxy::InitRecording() {
  // Succeeds without doing anything when recording is not routed to the platform, as
  // StartRecording does.
  return on_worker([&] { return recording_to_platform() ? platform_->InitRecording() : 0; });
}
bool AdmProxy::RecordingIsInitialized() const {
  return on_worker([&] { return recording_to_platform() && platform_->RecordingIsInitialized(); });
}
std::int32_t AdmProxy::StartPlayout() {
  return on_worker([&] {
    // Remembered even if the start fails, so a later change of route will start playout on the new
    // device.
    playout_requested_ = true;
    return playout_to_platform() ? platform_->StartPlayout() : synthetic_->StartPlayout();
  });
}
std::int32_t AdmProxy::StopPlayout() {
  return on_worker([&] {
    // The route and both playing states are read first, because the stops below change what
    // Playing returns.
    const bool to_platform = playout_to_platform();
    const bool platform_playing = platform_ && platform_->Playing();
    const bool synthetic_playing = synthetic_->Playing();
    playout_requested_ = false;
    // Both devices are stopped whichever is routed. The code returned belongs to the one that
    // mattered: if just the synthetic device was playing and was routed, its result is returned;
    // if neither was active, the answer is 0.
    const auto s = synthetic_->StopPlayout();
    const auto p = platform_ ? platform_->StopPlayout() : 0;
    if (to_platform || platform_playing) return p;
    if (synthetic_playing) return s;
    return 0;
  });
}
bool AdmProxy::Playing() const {
  return on_worker([&] { return playout_to_platform() ? platform_->Playing() : synthetic_->Playing(); });
}
std::int32_t AdmProxy::StartRecording() {
  return on_worker([&] {
    if (!recording_to_platform()) return 0;  // not routed: succeeds, and is not remembered
    recording_requested_ = true;
    return platform_->StartRecording();
  });
}
std::int32_t AdmProxy::StopRecording() {
  return on_worker([&] {
    // Cleared even when the route is off, so a later routing change finds nothing left to stop.
    recording_requested_ = false;
    return recording_to_platform() ? platform_->StopRecording() : 0;
  });
}
bool AdmProxy::Recording() const {
  return on_worker([&] { return recording_to_platform() && platform_->Recording(); });
}

// Plain forwards: the platform's answer, or that of a device without the feature.
#define QEV_ADM_FORWARD(RET, NAME, PARAMS, ARGS, FALLBACK, CONST) \
  RET AdmProxy::NAME PARAMS CONST {                               \
    return on_worker([&]() -> RET {                               \
      if (platform_) return platform_->NAME ARGS;                 \
      FALLBACK;                                                   \
    });                                                           \
  }
// Each line names the return type, method, parameters, forwarded arguments, fallback statements
// and an optional const. These forwards depend on the platform device existing, not on holders or
// switches. Without one, availability queries mostly report false, while volume and mute calls
// fail with -1. A fallback may contain several statements separated by semicolons, but a bare
// comma would split the macro argument.
QEV_ADM_FORWARD(std::int32_t, InitSpeaker, (), (), return 0, )
QEV_ADM_FORWARD(bool, SpeakerIsInitialized, (), (), return true, const)
QEV_ADM_FORWARD(std::int32_t, InitMicrophone, (), (), return 0, )
QEV_ADM_FORWARD(bool, MicrophoneIsInitialized, (), (), return false, const)
QEV_ADM_FORWARD(std::int32_t, SpeakerVolumeIsAvailable, (bool* a), (a), *a = false; return 0, )
QEV_ADM_FORWARD(std::int32_t, MicrophoneVolumeIsAvailable, (bool* a), (a), *a = false; return 0, )
QEV_ADM_FORWARD(std::int32_t, SpeakerMuteIsAvailable, (bool* a), (a), *a = false; return 0, )
QEV_ADM_FORWARD(std::int32_t, MicrophoneMuteIsAvailable, (bool* a), (a), *a = false; return 0, )
QEV_ADM_FORWARD(std::int32_t, StereoRecordingIsAvailable, (bool* a), (a), *a = false; return 0, const)
QEV_ADM_FORWARD(std::int32_t, SetSpeakerVolume, (std::uint32_t v), (v), return -1, )
QEV_ADM_FORWARD(std::int32_t, SpeakerVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, MaxSpeakerVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, MinSpeakerVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, SetMicrophoneVolume, (std::uint32_t v), (v), return -1, )
QEV_ADM_FORWARD(std::int32_t, MicrophoneVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, MaxMicrophoneVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, MinMicrophoneVolume, (std::uint32_t* v), (v), return -1, const)
QEV_ADM_FORWARD(std::int32_t, SetSpeakerMute, (bool on), (on), return -1, )
QEV_ADM_FORWARD(std::int32_t, SpeakerMute, (bool* on), (on), return -1, const)
QEV_ADM_FORWARD(std::int32_t, SetMicrophoneMute, (bool on), (on), return -1, )
QEV_ADM_FORWARD(std::int32_t, MicrophoneMute, (bool* on), (on), return -1, const)
QEV_ADM_FORWARD(std::int32_t, StereoPlayoutIsAvailable, (bool* a), (a), *a = true; return 0, const)
QEV_ADM_FORWARD(bool, BuiltInAGCIsAvailable, (), (), return false, const)
QEV_ADM_FORWARD(bool, BuiltInNSIsAvailable, (), (), return false, const)
QEV_ADM_FORWARD(std::int32_t, EnableBuiltInAGC, (bool on), (on), return -1, )
QEV_ADM_FORWARD(std::int32_t, EnableBuiltInNS, (bool on), (on), return -1, )
#undef QEV_ADM_FORWARD

std::int32_t AdmProxy::SetStereoPlayout(bool on) {
  return on_worker([&] {
    // Kept as an optional, so that ensure_platform can tell an explicit false from never set.
    stereo_playout_ = on;
    return platform_ ? platform_->SetStereoPlayout(on) : 0;
  });
}
std::int32_t AdmProxy::StereoPlayout(bool* on) const {
  return on_worker([&] {
    // The device's own answer wins once it exists. Before that the stored wish is reported, with
    // stereo assumed if none was set.
    if (platform_) return platform_->StereoPlayout(on);
    *on = stereo_playout_.value_or(true);
    return 0;
  });
}
std::int32_t AdmProxy::SetStereoRecording(bool on) {
  return on_worker([&] {
    stereo_recording_ = on;
    return platform_ ? platform_->SetStereoRecording(on) : 0;
  });
}
std::int32_t AdmProxy::StereoRecording(bool* on) const {
  return on_worker([&] {
    // Same pattern as for playout, but an unset capture wish reads as mono.
    if (platform_) return platform_->StereoRecording(on);
    *on = stereo_recording_.value_or(false);
    return 0;
  });
}
std::int32_t AdmProxy::PlayoutDelay(std::uint16_t* d) const {
  // Follows the playout route, so the delay belongs to the device that is being heard.
  return on_worker([&] { return playout_to_platform() ? platform_->PlayoutDelay(d) : synthetic_->PlayoutDelay(d); });
}
// The platform's own echo canceller is never switched on: echo cancellation is the bridge's.
std::int32_t AdmProxy::EnableBuiltInAEC(bool on) {
  // Refused before any thread hop. Switching it off is still forwarded, and fails with -1 if there
  // is no platform device.
  if (on) return -1;
  return on_worker([&] { return platform_ ? platform_->EnableBuiltInAEC(false) : -1; });
}
std::int32_t AdmProxy::SetObserver(AudioDeviceObserver* observer) {
  return on_worker([&] {
    observer_ = observer;
    return platform_ ? platform_->SetObserver(observer) : 0;
  });
}

}  // namespace rtc_bridge::impl
