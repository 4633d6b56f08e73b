/*
 * Runs a PacedThread with a 10 ms period whose tick pulls audio from the registered transport.
 * Init creates the thread and Terminate takes it away. Playout state and transport are kept apart
 * from it, so they may be set before Init and outlast Terminate. One mutex guards them all.
 */
#include "audio_device/synthetic_device.hpp"

#include "rtc_bridge/runtime.hpp"

namespace rtc_bridge::impl {

SyntheticAudioDevice::SyntheticAudioDevice() = default;

SyntheticAudioDevice::~SyntheticAudioDevice() { Terminate(); }

std::int32_t SyntheticAudioDevice::RegisterAudioCallback(AudioTransport* transport) {
  std::lock_guard lock(mu_);
  transport_ = transport;
  // tick needs both a transport and playout, so whichever comes second must wake the thread.
  if (thread_) thread_->wake();
  return 0;
}

std::int32_t SyntheticAudioDevice::Init() {
  std::lock_guard lock(mu_);
  if (initialized_) return 0;
  thread_ = std::make_unique<PacedThread>(std::string(thread_name("SyntheticAudioDevice")),
                                          std::chrono::milliseconds(10),
                                          std::function<bool()>([this] { return tick(); }));
  initialized_ = true;
  return 0;
}

std::int32_t SyntheticAudioDevice::Terminate() {
  std::unique_ptr<PacedThread> thread;
  {
    std::lock_guard lock(mu_);
    // Repeated calls end here, so the destructor may follow an explicit Terminate.
    if (!initialized_) return 0;
    initialized_ = false;
    thread = std::move(thread_);
  }
  // Outside the lock: stopping waits for a running tick, which needs the lock.
  thread->stop();
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::int32_t SyntheticAudioDevice::StartPlayout() {
  std::lock_guard lock(mu_);
  playing_ = true;
  if (thread_) thread_->wake();
  return 0;
}

std::int32_t SyntheticAudioDevice::StopPlayout() {
  std::lock_guard lock(mu_);
  playing_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

// Not playing, the device sleeps until playout starts or a transport comes.
bool SyntheticAudioDevice::tick() {
  std::lock_guard lock(mu_);
  if (!playing_ || !transport_) return false;
  std::size_t samples_out = 0;
  std::int64_t elapsed = -1, ntp = -1;
  // 480 frames at 48000 Hz are 10 ms; two 16-bit channels make 4 bytes a frame and 960 values,
  // exactly buffer_'s size. The lock is held throughout, so the transport must not call back into
  // this device from here.
  transport_->NeedMorePlayData(480, 4, 2, 48000, buffer_.data(), samples_out, &elapsed, &ntp);
  return true;
}

}  // namespace rtc_bridge::impl
