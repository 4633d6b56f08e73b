/*
 * Forwards audio device calls to a shared proxy and turns its C-style results into C++ ones:
 * status codes become bools, and fixed character buffers become strings. The class keeps no device
 * state here, so order of calls, locking and failure behaviour are whatever the proxy provides.
 */
#include <cstring>

#include "audio_device/adm_proxy.hpp"
#include "rtc_bridge/audio_device.hpp"

namespace rtc_bridge {
namespace {

// Both buffers start zeroed, so a lookup that fails without writing to them reads back as empty
// strings.
struct Names {
  char name[impl::kAdmMaxDeviceNameSize] = {};
  char guid[impl::kAdmMaxDeviceNameSize] = {};
};

// The scan stops at the buffer's size, so a name that fills it without a terminating zero is cut
// there, not read past its end.
std::string text_of(const char* buffer) {
  return std::string(buffer, strnlen(buffer, impl::kAdmMaxDeviceNameSize));
}

}  // namespace

// The proxy must not be null: every method below dereferences it unchecked.
AudioDeviceController::AudioDeviceController(std::shared_ptr<RtcRuntime> runtime,
                                             std::shared_ptr<impl::AdmProxy> proxy)
    : runtime_(std::move(runtime)), proxy_(std::move(proxy)) {}

bool AudioDeviceController::acquire_platform_adm() { return proxy_->AcquirePlatformAdm(); }
void AudioDeviceController::release_platform_adm() { proxy_->ReleasePlatformAdm(); }
void AudioDeviceController::set_playout_enabled(bool on) { proxy_->SetPlayoutEnabled(on); }
void AudioDeviceController::set_recording_enabled(bool on) { proxy_->SetRecordingEnabled(on); }
bool AudioDeviceController::recording_enabled() { return proxy_->RecordingEnabled(); }
bool AudioDeviceController::platform_adm_active() { return proxy_->IsPlatformAdmActive(); }
std::int32_t AudioDeviceController::platform_adm_ref_count() { return proxy_->PlatformAdmRefCount(); }
// The count is signed but indexes are unsigned: test for a negative value before using it as a
// bound, since -1 converted to uint16_t is 65535.
std::int16_t AudioDeviceController::playout_devices() { return proxy_->PlayoutDevices(); }
std::int16_t AudioDeviceController::recording_devices() { return proxy_->RecordingDevices(); }

// The lookup's status is dropped, so an empty result can mean a bad index or a device without a
// name.
std::string AudioDeviceController::playout_device_name(std::uint16_t index) {
  Names n;
  proxy_->PlayoutDeviceName(index, n.name, n.guid);
  return text_of(n.name);
}
std::string AudioDeviceController::recording_device_name(std::uint16_t index) {
  Names n;
  proxy_->RecordingDeviceName(index, n.name, n.guid);
  return text_of(n.name);
}
// One proxy call fills name and guid together; this keeps the second.
std::string AudioDeviceController::playout_device_guid(std::uint16_t index) {
  Names n;
  proxy_->PlayoutDeviceName(index, n.name, n.guid);
  return text_of(n.guid);
}
std::string AudioDeviceController::recording_device_guid(std::uint16_t index) {
  Names n;
  proxy_->RecordingDeviceName(index, n.name, n.guid);
  return text_of(n.guid);
}
// Zero is the proxy's success code, so it maps to true and any other value, such as -1, to false.
bool AudioDeviceController::set_playout_device(std::uint16_t index) { return proxy_->SetPlayoutDevice(index) == 0; }
bool AudioDeviceController::set_recording_device(std::uint16_t index) {
  return proxy_->SetRecordingDevice(index) == 0;
}
bool AudioDeviceController::init_playout() { return proxy_->InitPlayout() == 0; }
bool AudioDeviceController::init_recording() { return proxy_->InitRecording() == 0; }
bool AudioDeviceController::playout_is_initialized() { return proxy_->PlayoutIsInitialized(); }
bool AudioDeviceController::recording_is_initialized() { return proxy_->RecordingIsInitialized(); }
bool AudioDeviceController::start_playout() { return proxy_->StartPlayout() == 0; }
bool AudioDeviceController::start_recording() { return proxy_->StartRecording() == 0; }
bool AudioDeviceController::stop_playout() { return proxy_->StopPlayout() == 0; }
bool AudioDeviceController::stop_recording() { return proxy_->StopRecording() == 0; }

}  // namespace rtc_bridge
