#pragma once
// The platform audio device on PulseAudio. Playout pulls 10 ms of mixed audio
// every 10 ms into an echo probe and a stream to the chosen output; recording
// runs the chosen input (GStreamer's pulse source) through echo cancellation,
// gain control and noise suppression and hands 10 ms mono blocks on.
// Devices are listed by GStreamer's device monitor: the name is the device's
// description, its identifier PulseAudio's device name.
#include <memory>

#include "audio_device/adm.hpp"

namespace rtc_bridge::impl {

std::shared_ptr<AudioDeviceModule> make_pulse_device();

}  // namespace rtc_bridge::impl
