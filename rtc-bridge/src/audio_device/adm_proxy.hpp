/*
 * Declares an AudioDeviceModule that stands in front of two others, so callers keep one device
 * object while the real one changes. The control operations decide who may use the platform
 * device; the overrides are the ordinary device calls and follow that decision. Private helpers
 * work on the unlocked fields below and expect to be called on the worker.
 */
#pragma once
// The audio device the bridge's audio runs on. Behind it stand the synthetic
// device and the platform device, which is created on first acquisition;
// playout and recording use the platform device only while someone holds it
// and its switch is on. Every operation runs on the worker thread.
#include <functional>
#include <optional>
#include <variant>

#include "audio_device/adm.hpp"
#include "audio_device/synthetic_device.hpp"

namespace rtc_bridge::impl {

// A forward declaration is enough here, since the class only keeps a reference to it.
class LoopThread;

// GetPlayoutDevice and GetRecordingDevice are not overridden, so through the proxy they give the
// base class answer of -1.
class AdmProxy : public AudioDeviceModule {
 public:
  using PlatformFactory = std::function<std::shared_ptr<AudioDeviceModule>()>;
  AdmProxy(LoopThread& worker, PlatformFactory make_platform);
  ~AdmProxy() override;

  // Control operations (through the controller).
  bool AcquirePlatformAdm();
  // Pairs with an AcquirePlatformAdm that returned true; a failed acquisition must not be
  // released.
  void ReleasePlatformAdm();
  void SetPlayoutEnabled(bool on);
  void SetRecordingEnabled(bool on);
  bool RecordingEnabled();
  bool IsPlatformAdmActive();
  std::int32_t PlatformAdmRefCount();

  std::int32_t ActiveAudioLayer(int* layer) const override;
  std::int32_t RegisterAudioCallback(AudioTransport* transport) override;
  // Nothing is left to do: the constructor initialises the synthetic device, and the platform
  // device is initialised when it is created.
  std::int32_t Init() override { return 0; }
  std::int32_t Terminate() override;
  bool Initialized() const override;
  std::int16_t PlayoutDevices() override;
  std::int16_t RecordingDevices() override;
  std::int32_t PlayoutDeviceName(std::uint16_t index, char* name, char* guid) override;
  std::int32_t RecordingDeviceName(std::uint16_t index, char* name, char* guid) override;
  std::int32_t SetPlayoutDevice(std::uint16_t index) override;
  std::int32_t SetPlayoutDevice(WindowsDeviceType type) override;
  std::int32_t SetRecordingDevice(std::uint16_t index) override;
  std::int32_t SetRecordingDevice(WindowsDeviceType type) override;
  std::int32_t PlayoutIsAvailable(bool* available) override;
  std::int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  std::int32_t RecordingIsAvailable(bool* available) override;
  std::int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override;
  std::int32_t StartRecording() override;
  std::int32_t StopRecording() override;
  bool Recording() const override;
  std::int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  std::int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  std::int32_t SpeakerVolumeIsAvailable(bool* a) override;
  std::int32_t SetSpeakerVolume(std::uint32_t v) override;
  std::int32_t SpeakerVolume(std::uint32_t* v) const override;
  std::int32_t MaxSpeakerVolume(std::uint32_t* v) const override;
  std::int32_t MinSpeakerVolume(std::uint32_t* v) const override;
  std::int32_t MicrophoneVolumeIsAvailable(bool* a) override;
  std::int32_t SetMicrophoneVolume(std::uint32_t v) override;
  std::int32_t MicrophoneVolume(std::uint32_t* v) const override;
  std::int32_t MaxMicrophoneVolume(std::uint32_t* v) const override;
  std::int32_t MinMicrophoneVolume(std::uint32_t* v) const override;
  std::int32_t SpeakerMuteIsAvailable(bool* a) override;
  std::int32_t SetSpeakerMute(bool on) override;
  std::int32_t SpeakerMute(bool* on) const override;
  std::int32_t MicrophoneMuteIsAvailable(bool* a) override;
  std::int32_t SetMicrophoneMute(bool on) override;
  std::int32_t MicrophoneMute(bool* on) const override;
  std::int32_t StereoPlayoutIsAvailable(bool* a) const override;
  std::int32_t SetStereoPlayout(bool on) override;
  std::int32_t StereoPlayout(bool* on) const override;
  std::int32_t StereoRecordingIsAvailable(bool* a) const override;
  std::int32_t SetStereoRecording(bool on) override;
  std::int32_t StereoRecording(bool* on) const override;
  std::int32_t PlayoutDelay(std::uint16_t* d) const override;
  // Always false, in line with EnableBuiltInAEC, which refuses to switch the canceller on.
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  std::int32_t EnableBuiltInAEC(bool on) override;
  std::int32_t EnableBuiltInAGC(bool on) override;
  std::int32_t EnableBuiltInNS(bool on) override;
  std::int32_t SetObserver(AudioDeviceObserver* observer) override;

  // Returns the device directly without going through the worker. The reference is valid as long
  // as the proxy lives.
  SyntheticAudioDevice& synthetic() { return *synthetic_; }

 private:
  // Runs `fn` on the worker thread and returns its result.
  template <class F>
  auto on_worker(F fn) const -> decltype(fn());

  // Reads several fields that change on the worker, so it is meant to be called from inside
  // on_worker.
  bool playout_to_platform() const;
  bool recording_to_platform() const;
  bool ensure_platform();
  // Must run after a change to the holder count or the playout switch, since nothing else moves
  // playout that is already running.
  void update_playout();
  void update_recording();

  // Held by reference and used in the destructor, so the thread object must outlive the proxy.
  LoopThread& worker_;
  PlatformFactory make_platform_;
  std::shared_ptr<SyntheticAudioDevice> synthetic_;
  // Null until the first successful acquisition, then kept until destruction even when the count
  // returns to 0.
  std::shared_ptr<AudioDeviceModule> platform_;
  // Number of outstanding acquisitions; never below 0.
  std::int32_t ref_count_ = 0;
  // Not owned. Whoever registers it must keep it alive while a device may still call it.
  AudioTransport* transport_ = nullptr;
  // What the caller asked for, independent of which device is playing. This is how playout
  // survives a change of route.
  bool playout_requested_ = false;
  // Set only while recording is routed to the platform, and cleared as soon as that route ends.
  bool recording_requested_ = false;
  // Both switches start off, so acquiring the platform device alone does not move any audio to it.
  bool playout_switch_ = false;
  bool recording_switch_ = false;
  // Empty means that no choice was made, in which case the platform device keeps its own default.
  std::optional<std::variant<std::uint16_t, WindowsDeviceType>> playout_device_;
  std::optional<std::variant<std::uint16_t, WindowsDeviceType>> recording_device_;
  // Not owned, and kept so that a platform device created later can be given it.
  AudioDeviceObserver* observer_ = nullptr;
  // Unset differs from false: unset is not replayed to a new platform device, and it reads as true
  // for playout and false for recording.
  std::optional<bool> stereo_playout_;
  std::optional<bool> stereo_recording_;
};

}  // namespace rtc_bridge::impl
