#pragma once
// The audio endpoint service over the PulseAudio server: sinks are playback
// endpoints, sources other than sink monitors are capture endpoints.
#include <memory>

#include "qev/media/audio_endpoints.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::media {

// Fails with "permission denied" when real devices are switched off, with a
// backend text when the server cannot be reached within three seconds.
tavro::support::Result<std::shared_ptr<AudioEndpointService>, core::DeviceError>
start_audio_endpoint_service(const EnvSource& env = process_env());

}  // namespace qev::media
