#pragma once
// The release of a call's audio: the worker is stopped and joined, the
// platform device given back, and both directions logged as released or
// failed; an unclean release raises the audio-unsafe flag.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "qev/app/devices/audio_route_worker.hpp"

namespace qev::app::devices {

// One "audio route state" event of a direction.
void log_route_state_word(AudioDirection direction, std::string_view word);
// Both directions after a release, input first.
void log_release_states(const std::optional<RouteReport>& report, bool released);

// `release_backend` gives the platform device back and answers whether no
// holder remains (none when the call holds no backend). Clean only when the
// worker joined with a report free of route issues and, with a backend, no
// holder remains. Blocking: run it off the asynchronous runtime.
bool release_call_audio(std::unique_ptr<AudioRouteWorker> worker,
                        const std::function<bool()>& release_backend, std::atomic<bool>& unsafe);

}  // namespace qev::app::devices
