#pragma once
// Microphone capture over PulseAudio: one capture per process (the lease),
// samples handed to the caller's consumer as interleaved f32 on a thread of
// our own. After stop() returns the consumer is never called again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "tavro/support/result.hpp"

namespace gofa::audio {

enum class MicrophoneOpenError { Disabled, Busy, Unavailable, ThreadFailed, StopUnconfirmed };
std::string_view text(MicrophoneOpenError e);

// Held from a successful open until the capture is confirmed to have ended.
struct MicrophoneLease {
  std::atomic<bool> held{false};
};
// The one lease of the process.
std::shared_ptr<MicrophoneLease> process_microphone_lease();

// (samples interleaved, channels, rate in Hz). A capture that ends by itself
// (device lost, default source changed) sends one NaN sample with channels 1
// and rate 0. Runs with the capture's lock held: it must not call stop().
using MicrophoneConsumer = std::function<void(std::span<const float>, std::uint16_t, std::uint32_t)>;

enum class HardwareGate { Allowed, Hermetic, BuildTool };
// TAVRO_ALLOW_HARDWARE and TAVRO_ALLOW_SYSTEM_EFFECTS both "1" allow; else
// TAVRO_HERMETIC (any value) or a test run (QEV_TEST_TMP) refuse.
HardwareGate hermetic_hardware_gate();
// QEV_NO_REAL_DEVICES, then GOFA_NO_REAL_DEVICES, switch real devices off.
bool real_devices_switched_off();

namespace impl {
struct Control;
struct ThreadState;
}  // namespace impl

class MicrophoneCapture {
 public:
  MicrophoneCapture(MicrophoneCapture&&) noexcept;
  MicrophoneCapture& operator=(MicrophoneCapture&&) = delete;
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  // Hands the confirmation of the end to a background thread.
  ~MicrophoneCapture();

  // Ends the capture and waits up to 5 s for its thread; StopUnconfirmed
  // keeps the lease held for good.
  tavro::support::Result<void, MicrophoneOpenError> stop();

 private:
  friend tavro::support::Result<MicrophoneCapture, MicrophoneOpenError> open_microphone(
      std::shared_ptr<MicrophoneLease>, std::optional<std::string>, MicrophoneConsumer);
  MicrophoneCapture(std::thread thread, std::shared_ptr<impl::Control> control,
                    std::shared_ptr<impl::ThreadState> state, std::shared_ptr<MicrophoneLease> lease);
  void drain_in_background();

  std::optional<std::thread> thread_;
  std::shared_ptr<impl::Control> control_;
  std::shared_ptr<impl::ThreadState> state_;
  std::shared_ptr<MicrophoneLease> lease_;
  std::chrono::milliseconds stop_timeout_{5000};
};

// device_id: a PulseAudio source name; none takes the default source and
// ends the capture when the default changes.
tavro::support::Result<MicrophoneCapture, MicrophoneOpenError> open_microphone(
    std::shared_ptr<MicrophoneLease> lease, std::optional<std::string> device_id, MicrophoneConsumer consumer);

}  // namespace gofa::audio
