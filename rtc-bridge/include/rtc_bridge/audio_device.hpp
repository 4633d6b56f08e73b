#pragma once
// How the backend drives the audio device: take and release the platform
// device (PulseAudio), switch playout and recording onto it, choose devices
// and start or stop playout and recording. Until the platform device is held,
// playout runs on a hardware-free device that keeps remote audio flowing to
// its sinks, and nothing is recorded. Every call runs on the worker thread.
#include <cstdint>
#include <memory>
#include <string>

namespace rtc_bridge {

class RtcRuntime;

namespace impl {
class AdmProxy;
}

class AudioDeviceController {
 public:
  AudioDeviceController(std::shared_ptr<RtcRuntime> runtime, std::shared_ptr<impl::AdmProxy> proxy);

  bool acquire_platform_adm();
  void release_platform_adm();
  void set_playout_enabled(bool on);
  void set_recording_enabled(bool on);
  bool recording_enabled();
  bool platform_adm_active();
  std::int32_t platform_adm_ref_count();

  std::int16_t playout_devices();
  std::int16_t recording_devices();
  // Device names are descriptions; identifiers are the platform's device names.
  std::string playout_device_name(std::uint16_t index);
  std::string recording_device_name(std::uint16_t index);
  std::string playout_device_guid(std::uint16_t index);
  std::string recording_device_guid(std::uint16_t index);
  bool set_playout_device(std::uint16_t index);
  bool set_recording_device(std::uint16_t index);

  bool init_playout();
  bool init_recording();
  bool playout_is_initialized();
  bool recording_is_initialized();
  bool start_playout();
  bool start_recording();
  bool stop_playout();
  bool stop_recording();

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  std::shared_ptr<impl::AdmProxy> proxy_;
};

}  // namespace rtc_bridge
