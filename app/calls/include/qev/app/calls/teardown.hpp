#pragma once
// The end of a call: `end_call` when the session ended by itself, `leave_call`
// when the user leaves; both hold the Calls lock across the whole teardown,
// raise the generation and publish the idle view. The step operations are
// shared with the clear and the undo of a failed start.
#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/calls.hpp"
#include "qev/app/calls/failures.hpp"

namespace qev::app::calls {

inline constexpr std::string_view kAudioTarget = "qev_app::surface::engine_bridge::audio";
inline constexpr std::string_view kCallTarget = "qev_app::surface::engine_bridge::call";

// Empties the contact records, the door-link requests and the waiting-door challenge.
void clear_call_records(CallState& state);

// Waits for `wait`; when it takes longer than 5 s a warning names `what`,
// and again every 30 s while it goes on.
boost::asio::awaitable<void> logged_wait(engine::EngineClock& clock, std::string_view what,
                                         boost::asio::awaitable<void> wait);

// The transcription capture stopped, waiting at most 5 s; anything but a
// clean stop raises the audio-shutdown flag. True for a clean stop.
boost::asio::awaitable<bool> stop_transcription(Calls& calls, CallState& state);
// The Ovidra capture's camera path, if one holds it.
boost::asio::awaitable<void> stop_camera_path(CallState& state);
// Remote input released, the media sink closed, the file configuration dropped.
void release_call_io(CallState& state);
// The camera's local video off (its control shut down).
void stop_local_video(CallState& state);
// The audio worker joined and judged: an unsafe release raises the flag.
boost::asio::awaitable<void> release_audio_for_call_end(Calls& calls, CallState& state);

// The exit's stop of a meeting recording: under the Calls lock, when a call
// runs, its recording ends (voice capture stopped, screen recordings ended,
// hand-off started); then, without the lock, the wait until no ended
// recording of any call is still being captured. All of it within `limit`
// on the call service's clock; true when nothing was left in capture in time.
boost::asio::awaitable<bool> stop_recording_at_exit(surface::App& app, Calls& calls,
                                                    std::chrono::nanoseconds limit);

// The session of `generation` ended by itself (or its queue closed).
boost::asio::awaitable<void> end_call(std::optional<EndResult> end, std::shared_ptr<Calls> calls,
                                      surface::App& app, std::uint64_t generation);

}  // namespace qev::app::calls
