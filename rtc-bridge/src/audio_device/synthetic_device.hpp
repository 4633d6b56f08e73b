#pragma once
// The hardware-free device: while it plays, it pulls one 10 ms block of mixed
// playout audio every 10 ms on its own thread and throws it away, which keeps
// remote audio flowing to its sinks without a sound card. It never records.
#include <mutex>
#include <vector>

#include "audio_device/adm.hpp"
#include "media/paced_thread.hpp"

namespace rtc_bridge::impl {

class SyntheticAudioDevice : public AudioDeviceModule {
 public:
  SyntheticAudioDevice();
  ~SyntheticAudioDevice() override;
  std::int32_t RegisterAudioCallback(AudioTransport* transport) override;
  std::int32_t Init() override;
  std::int32_t Terminate() override;
  bool Initialized() const override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override;
  std::int32_t StereoRecordingIsAvailable(bool*) const override { return 0; }

  // One 10 ms step (its thread calls this).
  bool tick();

 private:
  mutable std::mutex mu_;
  std::vector<std::int16_t> buffer_ = std::vector<std::int16_t>(960, 0);
  AudioTransport* transport_ = nullptr;
  bool playing_ = false;
  bool initialized_ = false;
  std::unique_ptr<PacedThread> thread_;
};

}  // namespace rtc_bridge::impl
