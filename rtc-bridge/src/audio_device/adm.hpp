/*
 * Defines the calls between an audio device and the code that feeds it. A device gets an
 * AudioTransport through RegisterAudioCallback, then hands captured samples to it and asks it for
 * samples to play. AudioDeviceModule supplies a default for each operation, so an implementation
 * overrides what it supports. Results follow one convention: 0 is success and -1 is failure or no
 * answer, while bool queries answer directly.
 */
#pragma once
// The audio device interface the bridge's playout and capture run on: the
// synthetic device, the PulseAudio device and the proxy between them all
// implement it. Members a device does not override answer as a device without
// that feature would.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc_bridge::impl {

// Pulls mixed playout audio and takes captured audio.
class AudioTransport {
 public:
  // Both data calls are pure virtual, so a transport has to handle capture and playout even if a
  // device uses one direction.
  virtual ~AudioTransport() = default;
  virtual std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t samples_per_channel,
                                               std::size_t bytes_per_sample, std::size_t channels,
                                               std::uint32_t sample_rate) = 0;
  // The transport writes the audio into destination and reports the amount through samples_out.
  // That one is a reference and must always be supplied, while the two times are passed as
  // pointers.
  virtual std::int32_t NeedMorePlayData(std::size_t samples_per_channel, std::size_t bytes_per_sample,
                                        std::size_t channels, std::uint32_t sample_rate, void* destination,
                                        std::size_t& samples_out, std::int64_t* elapsed_ms, std::int64_t* ntp_ms) = 0;
};

// Declares no events; it exists so that an observer can be passed around and destroyed through a
// base pointer.
class AudioDeviceObserver {
 public:
  virtual ~AudioDeviceObserver() = default;
};

// A separate enum type lets overload resolution tell a default-device request from a numeric
// index. The values are negative, so they also lie outside the range of the unsigned 16-bit
// indices.
enum class WindowsDeviceType { DefaultCommunicationDevice = -1, DefaultDevice = -2 };
inline constexpr int kDummyAudioLayer = 10;
inline constexpr std::size_t kAdmMaxDeviceNameSize = 128;

// Defaults fall into groups: setup and control calls succeed without doing anything, state queries
// say false, and enabling a built-in effect fails. Success from a default therefore does not mean
// that anything started.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  // Writes through the pointer unconditionally, so the caller must pass a valid one.
  virtual std::int32_t ActiveAudioLayer(int* layer) const { *layer = kDummyAudioLayer; return 0; }
  virtual std::int32_t RegisterAudioCallback(AudioTransport*) { return 0; }
  virtual std::int32_t Init() { return 0; }
  virtual std::int32_t Terminate() { return 0; }
  // Stays false even after the default Init returned 0. A device that overrides Init should
  // override this as well, or callers will see it as uninitialised.
  virtual bool Initialized() const { return false; }
  virtual std::int16_t PlayoutDevices() { return 0; }
  virtual std::int16_t RecordingDevices() { return 0; }
  virtual std::int32_t PlayoutDeviceName(std::uint16_t, char*, char*) { return 0; }
  virtual std::int32_t RecordingDeviceName(std::uint16_t, char*, char*) { return 0; }
  virtual std::int32_t SetPlayoutDevice(std::uint16_t) { return 0; }
  // The two overloads need overriding together: a derived class that declares just one hides the
  // other from calls made through the derived type.
  virtual std::int32_t SetPlayoutDevice(WindowsDeviceType) { return 0; }
  virtual std::int32_t SetRecordingDevice(std::uint16_t) { return 0; }
  virtual std::int32_t SetRecordingDevice(WindowsDeviceType) { return 0; }
  // The unnamed parameter is left unwritten although 0 is returned. Callers should set the
  // variable beforehand; the same holds for the volume, mute and delay queries below that ignore
  // their pointer.
  virtual std::int32_t PlayoutIsAvailable(bool*) { return 0; }
  virtual std::int32_t InitPlayout() { return 0; }
  virtual bool PlayoutIsInitialized() const { return false; }
  virtual std::int32_t RecordingIsAvailable(bool*) { return 0; }
  virtual std::int32_t InitRecording() { return 0; }
  virtual bool RecordingIsInitialized() const { return false; }
  // Starting succeeds while Playing stays false, which is consistent for a device that has no
  // output.
  virtual std::int32_t StartPlayout() { return 0; }
  virtual std::int32_t StopPlayout() { return 0; }
  virtual bool Playing() const { return false; }
  virtual std::int32_t StartRecording() { return 0; }
  virtual std::int32_t StopRecording() { return 0; }
  virtual bool Recording() const { return false; }
  virtual std::int32_t InitSpeaker() { return 0; }
  virtual bool SpeakerIsInitialized() const { return false; }
  virtual std::int32_t InitMicrophone() { return 0; }
  virtual bool MicrophoneIsInitialized() const { return false; }
  virtual std::int32_t SpeakerVolumeIsAvailable(bool*) { return 0; }
  virtual std::int32_t SetSpeakerVolume(std::uint32_t) { return 0; }
  virtual std::int32_t SpeakerVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t MaxSpeakerVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t MinSpeakerVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t MicrophoneVolumeIsAvailable(bool*) { return 0; }
  virtual std::int32_t SetMicrophoneVolume(std::uint32_t) { return 0; }
  virtual std::int32_t MicrophoneVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t MaxMicrophoneVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t MinMicrophoneVolume(std::uint32_t*) const { return 0; }
  virtual std::int32_t SpeakerMuteIsAvailable(bool*) { return 0; }
  virtual std::int32_t SetSpeakerMute(bool) { return 0; }
  virtual std::int32_t SpeakerMute(bool*) const { return 0; }
  virtual std::int32_t MicrophoneMuteIsAvailable(bool*) { return 0; }
  virtual std::int32_t SetMicrophoneMute(bool) { return 0; }
  virtual std::int32_t MicrophoneMute(bool*) const { return 0; }
  // Stereo playout is one of the few queries whose default does fill in its result.
  virtual std::int32_t StereoPlayoutIsAvailable(bool* available) const { *available = true; return 0; }
  virtual std::int32_t SetStereoPlayout(bool) { return 0; }
  virtual std::int32_t StereoPlayout(bool*) const { return 0; }
  virtual std::int32_t StereoRecordingIsAvailable(bool*) const { return 0; }
  virtual std::int32_t SetStereoRecording(bool) { return 0; }
  // Reports stereo capture as enabled, although the availability query above leaves its argument
  // alone.
  virtual std::int32_t StereoRecording(bool* enabled) const { *enabled = true; return 0; }
  virtual std::int32_t PlayoutDelay(std::uint16_t*) const { return 0; }
  virtual bool BuiltInAECIsAvailable() const { return false; }
  virtual bool BuiltInAGCIsAvailable() const { return false; }
  virtual bool BuiltInNSIsAvailable() const { return false; }
  // Refusing here matches the availability queries, which say that no built-in effect exists.
  virtual std::int32_t EnableBuiltInAEC(bool) { return -1; }
  virtual std::int32_t EnableBuiltInAGC(bool) { return -1; }
  virtual std::int32_t EnableBuiltInNS(bool) { return -1; }
  // -1 stands for no selected device, since valid indices start at 0.
  virtual std::int32_t GetPlayoutDevice() const { return -1; }
  virtual std::int32_t GetRecordingDevice() const { return -1; }
  virtual std::int32_t SetObserver(AudioDeviceObserver*) { return 0; }
};

}  // namespace rtc_bridge::impl
